"""Hostile text at the Python boundary: lone surrogates, embedded NUL
characters, newlines, quotes, shell and Python metacharacters and very long
names, in every text parameter.

Each gets the encoder's own UnicodeEncodeError, a RuntimeError or the
specified result -- never a crash -- and a path is never cut short or
rewritten: the programs the system starts (fakes on a PATH of their own)
log exactly what they were given, and a path whose first part names a real
file must not reach that file.
"""

from __future__ import annotations

import json
import os
import shlex
import sys
from pathlib import Path

import pytest

import _halvorn
import halvorn
from gguf_fixtures import gguf_bytes

REPO = Path(__file__).resolve().parents[2]
LLAMA = {"general.architecture": "llama", "llama.context_length": 2048,
         "llama.block_count": 2, "llama.embedding_length": 64}
LIMIT = 1.0  # ms: below every estimate, so optimize measures through the fakes
EINVAL, ENAMETOOLONG = os.strerror(22), os.strerror(36)
TIMING = ("llama_perf_context_print:        eval time =     30.50 ms /    49 runs   "
          "(    0.61 ms per token,  1639.34 tokens per second)\n")

# File names that are legal on Linux but hostile to anything that quotes,
# splits or interpolates them.  None contains "/" or NUL.
AWKWARD_NAMES = {
    "spaces": "a model with  spaces",
    "newlines": "line\nbreak\r\nand\ttab",
    "quotes": "it's \"quoted\" `tick`",
    "shell": "$(touch INJECTED); ${HOME} * ? [a] | & ; > <",
    "backslashes": "back\\slash\\\\\\\"end\\",
    "leading-dash": "-m --threads 99",
    "python": "x\"); open(\"INJECTED\", \"w\"); (\"",
    "json": "{\"output_path\": \"evil\"}",
    "unicode": "\u00e9\u4e2d\U0001F600\u2028\u2029\u200b\ufeff",
    "long-component": "n" * 240,
}


def python_fake(directory, name, body):
    """A fake program written in Python (run without site packages), for
    fakes that must record their arguments exactly."""
    path = Path(directory) / name
    path.write_text(f"#!{sys.executable} -S\nimport json, os, sys\n{body}\n")
    path.chmod(0o755)
    return path


class Env:
    def __init__(self, root: Path):
        self.bin, self.home, self.work = root / "bin", root / "home", root / "work"
        for d in (self.bin, self.home, self.work):
            d.mkdir()
        self.log = root / "argv.log"

    def logged(self):
        """The argument lists the fakes logged, one per run."""
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def logging_fake(self, name, then=""):
        """A program that logs its arguments, then runs `then`."""
        return python_fake(self.bin, name, "\n".join([
            f"with open({str(self.log)!r}, 'a') as f: f.write(json.dumps(sys.argv[1:]) + '\\n')",
            then]))

    def llama_cli(self):
        return self.logging_fake("llama-cli", "\n".join([
            "if sys.argv[1:] == ['--version']: print('version: 1 (fake)'); sys.exit(0)",
            f"sys.stdout.write({TIMING!r})"]))

    def model(self, name, data=None):
        path = self.work / name
        path.write_bytes(gguf_bytes(LLAMA) if data is None else data)
        return path


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(tmp_path)
    monkeypatch.setenv("PATH", str(e.bin))
    monkeypatch.setenv("HOME", str(e.home))
    monkeypatch.setenv("HALVORN_BENCH_TIMEOUT_S", "60")  # a broken fake fails, never hangs
    monkeypatch.delenv("HALVORN_DEV_DIR", raising=False)
    monkeypatch.chdir(e.work)
    return e


@pytest.fixture
def result(env):
    """A result of a plain estimate run: export_ollama's first argument."""
    return halvorn.optimize(str(env.model("plain.gguf")), "gguf", gpu="cpu", use_cache=False)


# --- lone surrogates: the encoder's own error, before any work -------------------------


SURROGATES = ["\ud800", "m\udcff.gguf", "\udc00\ud800", "ok/\udfff/x.onnx"]

# (function, keyword arguments with "{}" where the hostile text goes)
TEXT_PARAMETERS = {
    "analyze_model.model_path": ("analyze_model", {"model_path": "{}"}),
    "optimize.model_path": ("optimize", {"model_path": "{}", "format": "gguf"}),
    "optimize.format": ("optimize", {"model_path": "m.gguf", "format": "{}"}),
    "optimize.gpu": ("optimize", {"model_path": "m.gguf", "format": "gguf", "gpu": "{}"}),
    "optimize.output_path": ("optimize", {"model_path": "m.gguf", "format": "gguf",
                                          "output_path": "{}"}),
    "export_ollama.output_dir": ("export_ollama", {"result": None, "output_dir": "{}"}),
    "convert_gguf_to_onnx.input_path": ("convert_gguf_to_onnx",
                                        {"input_path": "{}", "output_path": "o.onnx"}),
    "convert_gguf_to_onnx.output_path": ("convert_gguf_to_onnx",
                                         {"input_path": "i.gguf", "output_path": "{}"}),
    "convert_onnx_to_gguf.input_path": ("convert_onnx_to_gguf",
                                        {"input_path": "{}", "output_path": "o.gguf"}),
    "convert_onnx_to_gguf.output_path": ("convert_onnx_to_gguf",
                                         {"input_path": "i.onnx", "output_path": "{}"}),
}


def fill(kwargs, text, result):
    return {key: (result if key == "result" else text if value == "{}" else value)
            for key, value in kwargs.items()}


@pytest.mark.parametrize("text", SURROGATES, ids=ascii)
@pytest.mark.parametrize("function, kwargs", TEXT_PARAMETERS.values(), ids=TEXT_PARAMETERS.keys())
def test_lone_surrogates_raise_the_encoders_error(env, result, capfd, function, kwargs, text):
    env.logging_fake("python3")
    env.llama_cli()
    capfd.readouterr()
    with pytest.raises(UnicodeEncodeError) as caught:
        getattr(_halvorn, function)(**fill(kwargs, text, result))
    assert caught.value.encoding == "utf-8"
    assert caught.value.object == text
    # Raised while converting: nothing ran, nothing was written or printed.
    assert env.logged() == []
    assert sorted(os.listdir(env.work)) == ["plain.gguf"]
    assert capfd.readouterr().err == ""


# --- embedded NUL: the whole text or an error, never the part before the NUL -------------


def test_nul_in_a_model_path_never_reads_the_file_before_it(env):
    env.model("m.gguf")
    with pytest.raises(RuntimeError) as caught:
        _halvorn.analyze_model("m.gguf\0.gguf")
    assert str(caught.value) == f"open GGUF file: m.gguf\0.gguf: {EINVAL}"
    assert _halvorn.analyze_model("m.gguf")["architecture"] == "llama"


def test_nul_in_a_model_path_plans_without_the_file_or_its_cache_entry(env, capfd):
    model = env.model("m.gguf")
    halvorn.optimize(str(model), "gguf", gpu="cpu")  # stores an entry for m.gguf
    capfd.readouterr()
    halvorn.optimize(str(model) + "\0x.gguf", "gguf", gpu="cpu")
    err = capfd.readouterr().err
    assert "Cache hit" not in err
    assert "[halvorn] Warning: could not write cache: could not compute cache key\n" in err
    assert len(os.listdir(env.home / ".cindrel" / "cache")) == 1


@pytest.mark.parametrize("kwargs, message", [
    ({"format": "gguf\0"}, "unknown model format 'gguf\0'; expected 'onnx' or 'gguf'"),
    ({"format": "gguf", "gpu": "cpu\0"}, "Unknown GPU model: 'cpu\0'. Try: "),
    ({"format": "gguf", "gpu": "4090\0"}, "Unknown GPU model: '4090\0'. Try: "),
], ids=["format", "gpu-cpu", "gpu-4090"])
def test_nul_in_a_choice_is_no_match(env, kwargs, message):
    with pytest.raises(RuntimeError) as caught:
        _halvorn.optimize(str(env.model("m.gguf")), **kwargs)
    assert str(caught.value).startswith(message)


def test_nul_in_the_output_path_never_reaches_llama_quantize(env, capfd):
    env.logging_fake("llama-quantize")
    model = env.model("m.gguf")
    done = halvorn.optimize(str(model), "gguf", gpu="cpu", use_cache=False,
                            output_path="out.gguf\0.sh")
    assert done.output_path is None
    assert (f"[halvorn] Warning: quantization failed: failed to launch llama-quantize: "
            f"{EINVAL}\n") in capfd.readouterr().err
    assert env.logged() == []
    assert sorted(os.listdir(env.work)) == ["m.gguf"]


def test_nul_in_the_export_directory_creates_nothing(env, result):
    (env.work / "out").mkdir()
    with pytest.raises(RuntimeError) as caught:
        _halvorn.export_ollama(result, "out\0side")
    assert str(caught.value) == EINVAL
    assert os.listdir(env.work / "out") == []


def test_nul_in_the_model_path_is_not_the_bundles_own_model(env):
    # The part before the NUL is exactly where the bundle's model goes: a
    # comparison on the shortened path would call them one file and skip
    # the copy, reporting success for a model that was never there.
    (env.work / "out").mkdir()
    env.model("out/model.gguf")
    done = halvorn.optimize("out/model.gguf\0other.gguf", "gguf", gpu="cpu", use_cache=False)
    with pytest.raises(RuntimeError) as caught:
        _halvorn.export_ollama(done, "out")
    assert str(caught.value) == EINVAL
    assert sorted(os.listdir(env.work / "out")) == ["model.gguf"]


def test_nul_in_an_onnx_model_path_reaches_no_converter(env):
    env.logging_fake("convert_hf_to_gguf.py")
    env.logging_fake("python3")
    done = halvorn.optimize("m\0.onnx", "onnx", gpu="cpu", use_cache=False)
    with pytest.raises(RuntimeError) as caught:
        _halvorn.export_ollama(done, "out")
    assert str(caught.value) == EINVAL
    assert env.logged() == []


# --- awkward names reach programs and requests exactly -------------------------------------


@pytest.fixture(params=AWKWARD_NAMES.values(), ids=AWKWARD_NAMES.keys())
def awkward(request):
    return request.param


def test_awkward_names_are_read_and_reported_exactly(env, awkward):
    env.model(awkward + ".gguf")
    assert _halvorn.analyze_model(awkward + ".gguf")["architecture"] == "llama"
    with pytest.raises(RuntimeError) as caught:
        _halvorn.analyze_model(awkward + "-missing.gguf")
    assert str(caught.value) == f"open GGUF file: {awkward}-missing.gguf: {os.strerror(2)}"
    assert not (env.work / "INJECTED").exists()


def test_awkward_model_paths_reach_llama_cli_and_llama_quantize_unchanged(env, capfd, awkward):
    env.llama_cli()
    env.logging_fake("llama-quantize")
    model = str(env.model(awkward + ".gguf"))
    output = str(env.work / (awkward + " out.gguf"))
    done = halvorn.optimize(model, "gguf", gpu="cpu", max_latency_ms=LIMIT, use_cache=False,
                            output_path=output)
    assert done.runtime == "LlamaCpp"
    assert done.output_path == output
    runs = env.logged()
    measured = [argv for argv in runs if argv[:1] == ["-m"]]
    assert measured and all(argv[1] == model for argv in measured)
    assert runs[-1] == ["--allow-requantize", model, output, done.quantization.lower()]
    assert "[halvorn-optimizer]" not in capfd.readouterr().err
    assert not (env.work / "INJECTED").exists()


def test_awkward_onnx_paths_reach_the_converter_unchanged(env, awkward):
    converter = env.logging_fake("convert_hf_to_gguf.py")
    env.logging_fake("python3", "open(sys.argv[4], 'wb').write(b'GGUF converted')")
    model = env.work / (awkward + ".onnx")
    model.write_bytes(b"not really onnx")
    done = halvorn.optimize(str(model), "onnx", gpu="cpu", use_cache=False)
    out_dir = awkward + " bundle"
    manifest = json.loads(_halvorn.export_ollama(done, out_dir))
    assert env.logged() == [[str(converter), str(model), "--outfile", f"{out_dir}/model.gguf"]]
    assert manifest["ollama_commands"][0] == f"ollama create mymodel -f {out_dir}/Modelfile"
    assert (env.work / out_dir / "model.gguf").read_bytes() == b"GGUF converted"
    assert not (env.work / "INJECTED").exists()


REQUEST_TEXTS = {
    **AWKWARD_NAMES,
    "nul": "in\0side",
    "controls": "".join(map(chr, range(1, 32))) + "\x7f\x80\x9f",
    "one-mebibyte": "p" * (1 << 20),  # far more than a pipe holds
}


@pytest.mark.parametrize("function, script", [
    ("convert_gguf_to_onnx", "gguf_to_onnx_runner.py"),
    ("convert_onnx_to_gguf", "onnx_to_gguf_runner.py"),
])
@pytest.mark.parametrize("text", REQUEST_TEXTS.values(), ids=REQUEST_TEXTS.keys())
def test_conversion_requests_carry_the_paths_exactly(env, monkeypatch, function, script, text):
    # The runner answers with the request it read: the answer must be the
    # output path the caller gave, whatever it holds.
    env.logging_fake("python3", "\n".join([
        "request = json.loads(sys.stdin.buffer.read())",
        "assert list(request) == ['input_path', 'output_path']",
        "print(json.dumps({'output_path': request['input_path'] + '|' + request['output_path']}))",
    ]))
    runner = env.home / "dev" / "python" / "halvorn" / script
    runner.parent.mkdir(parents=True)
    runner.write_text("# found, never run: python3 is a fake\n")
    monkeypatch.setenv("HALVORN_DEV_DIR", str(env.home / "dev"))
    assert getattr(_halvorn, function)(text, text + ".out") == f"{text}|{text}.out"
    assert env.logged() == [[str(runner)]]


@pytest.mark.parametrize("function", ["convert_gguf_to_onnx", "convert_onnx_to_gguf"])
@pytest.mark.parametrize("key, request_paths", [
    ("input_path", ("m.gguf\0.txt", "out")),
    ("output_path", ("m.gguf", "out\0.txt")),
])
def test_the_real_runners_refuse_a_nul(env, monkeypatch, function, key, request_paths):
    python_fake(env.bin, "python3", f"os.execv({sys.executable!r}, [{sys.executable!r}] + "
                                    "sys.argv[1:])")
    monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    env.model("m.gguf")
    with pytest.raises(RuntimeError) as caught:
        getattr(_halvorn, function)(*request_paths)
    assert str(caught.value) == f"invalid request: '{key}' contains a NUL byte"
    assert sorted(os.listdir(env.work)) == ["m.gguf"]


def test_python_metacharacters_stay_inside_the_vllm_model_string(env, capfd):
    """The measurement program for vLLM quotes the model path inside a
    Python string: the fake python3 runs that program for real, against a
    stand-in vllm package that logs the model it was given."""
    pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    package = env.home / "fake-vllm" / "vllm"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("\n".join([
        "import json, time",
        "class SamplingParams:",
        "    def __init__(self, **kwargs): pass",
        "class _Output:",
        "    token_ids = list(range(50))",
        "class _Result:",
        "    outputs = [_Output()]",
        "class LLM:",
        "    def __init__(self, model, dtype, max_model_len):",
        f"        with open({str(env.log)!r}, 'a') as f:",
        "            f.write(json.dumps(['LLM', model, dtype]) + '\\n')",
        "    def generate(self, prompts, params):",
        "        time.sleep(0.002)",
        "        return [_Result()]",
    ]) + "\n")
    python_fake(env.bin, "python3", "\n".join([
        "if sys.argv[1:] == ['-c', 'import vllm']: sys.exit(0)",
        "if len(sys.argv) == 3 and sys.argv[1] == '-c':",
        f"    os.environ['PYTHONPATH'] = {str(package.parent)!r}",
        f"    os.execv({sys.executable!r}, [{sys.executable!r}, '-S', '-c', sys.argv[2]])",
        "sys.exit(3)  # anything else (the ONNX runner's check) fails",
    ]))
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
        [TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[1000])])
    data = helper.make_model(graph).SerializeToString()

    # Every character the string needs escaped, and an attempt to close it.
    name = "".join(AWKWARD_NAMES[n] for n in ("python", "quotes", "backslashes", "unicode"))
    path = env.work / (name + ".onnx")
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match="no configuration meets the latency constraint"):
        # A whole generation takes longer than the ceiling: measured, then refused.
        halvorn.optimize(str(path), "onnx", gpu="4090", max_latency_ms=LIMIT, use_cache=False)
    made = [entry for entry in env.logged() if entry[0] == "LLM"]
    assert made, capfd.readouterr().err
    assert {entry[1] for entry in made} == {str(path)}
    assert not (env.work / "INJECTED").exists()
    # A line break cannot be written inside that string: the program does
    # not compile, so nothing of it runs, the path's text included.
    path = env.work / "x\nopen('INJECTED', 'w')\n#.onnx"
    path.write_bytes(data)
    env.log.unlink(missing_ok=True)
    with pytest.raises(RuntimeError, match="SyntaxError"):
        halvorn.optimize(str(path), "onnx", gpu="4090", max_latency_ms=LIMIT, use_cache=False)
    assert env.logged() == []
    assert not (env.work / "INJECTED").exists()


# --- very long names: the system's own error text --------------------------------------------


LONG_COMPONENT = "c" * 300  # over NAME_MAX
LONG_PATH = "/".join(["d" * 200] * 25)  # over PATH_MAX, each part allowed


@pytest.mark.parametrize("path", [LONG_COMPONENT + ".gguf", LONG_PATH + ".gguf"],
                         ids=["component", "path"])
def test_long_names_are_the_systems_error(env, result, capfd, path):
    with pytest.raises(RuntimeError) as caught:
        _halvorn.analyze_model(path)
    assert str(caught.value) == f"open GGUF file: {path}: {ENAMETOOLONG}"
    capfd.readouterr()
    done = halvorn.optimize(path, "gguf", gpu="cpu")  # plans without the file
    assert ("[halvorn] Warning: could not write cache: could not compute cache key\n"
            in capfd.readouterr().err)
    with pytest.raises(RuntimeError) as caught:
        _halvorn.export_ollama(done, "out")
    assert str(caught.value) == ENAMETOOLONG
    with pytest.raises(RuntimeError) as caught:
        _halvorn.export_ollama(result, path)
    assert str(caught.value) == ENAMETOOLONG


def test_long_gpu_and_format_texts_are_quoted_whole(env):
    long = "x" * 100_000
    for kwargs, start in (({"format": long}, "unknown model format '"),
                          ({"format": "gguf", "gpu": long}, "Unknown GPU model: '")):
        with pytest.raises(RuntimeError) as caught:
            _halvorn.optimize("m.gguf", **kwargs)
        assert str(caught.value).startswith(start + long + "'")

"""optimize, export_ollama and the converters with the real llama.cpp
programs on the tiny model: what the fakes of test_optimize.py cannot show
is whether llama-quantize accepts what we pass it, whether the llama.cpp
adapter can read what llama-cli really prints, and whether what we write
loads in llama-cli.

As in test_optimize.py, PATH holds a temporary bin directory (here with a
python3 that runs this virtual environment's interpreter) and HOME is a
temporary directory; the real programs' directory comes after the bin
directory, and nothing else is on PATH, so no ollama is found.  Every direct
llama-cli run gives one answer (-st) with standard input at end of file, so
it cannot wait for a second chat turn.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import pytest

import halvorn
import plan_oracle as oracle
from fake_programs import write_script as write_program
from optimize_runs import optimize as optimize_run
from tiny_model import write_tiny_llama

gguf = pytest.importorskip("gguf")

REPO = Path(__file__).resolve().parents[2]
DASH = "\u2014"
PROMPT = "Summarize the following text in one sentence:"
# llama-cli's one figure line after an answer, on standard output.
TIMINGS = re.compile(r"^\[ Prompt: (\d+\.\d) t/s \| Generation: (\d+\.\d) t/s \]$", re.M)
# What the file says (general.file_type) and what llama-cli calls it.
FILE_TYPE = {"F16": (1, "F16"), "Q8_0": (7, "Q8_0"), "Q4_K_M": (15, "Q4_K - Medium"),
             "Q4_0": (2, "Q4_0"), "Int8": (7, "Q8_0"), "Int4": (2, "Q4_0")}
EXIT_1 = ("[halvorn] Warning: quantization failed: llama-quantize exited with code Some(1) "
          "(if the source model is already quantized, ensure llama.cpp >= b2606 is installed)")


def optimize(capfd, *args, **kwargs):
    """optimize_runs.optimize; llama-quantize's own output on standard error
    need not end in a line feed."""
    return optimize_run(capfd, *args, complete_lines=False, **kwargs)


@dataclass
class Env:
    bin: Path
    home: Path
    work: Path
    llama: Path  # the real programs


@pytest.fixture
def env(tmp_path, monkeypatch, real_llama):
    e = Env(tmp_path / "bin", tmp_path / "home", tmp_path / "work", real_llama)
    for d in (e.bin, e.home, e.work):
        d.mkdir()
    # A link would start the base interpreter, without this environment's
    # packages, which the conversion scripts need.
    write_program(e.bin, "python3", f'exec "{sys.executable}" "$@"')
    monkeypatch.setenv("PATH", f"{e.bin}:{real_llama}")
    monkeypatch.setenv("HOME", str(e.home))
    monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    monkeypatch.chdir(e.work)
    return e


def generate(llama: Path, model, *, threads=2, gpu_layers=0, ctx=512) -> str:
    """One greedy answer of the real llama-cli on `model`; checks that it
    loaded the model and generated, and returns its standard output."""
    proc = subprocess.run(
        [str(llama / "llama-cli"), "-m", str(model), "--threads", str(threads),
         "--n-gpu-layers", str(gpu_layers), "--ctx-size", str(ctx), "-p", PROMPT,
         "--n-predict", "8", "--temp", "0", "-st"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
    out = proc.stdout.decode(errors="replace")
    figures = TIMINGS.findall(out)
    assert len(figures) == 1, out[-1000:]
    assert float(figures[0][1]) > 0, "no token generated"
    return out


def answer(cli_out: str) -> str:
    """The text llama-cli generated: between the echoed prompt and its
    figure line."""
    start = cli_out.index(f"> {PROMPT}\n") + len(PROMPT) + 3
    return cli_out[start:TIMINGS.search(cli_out).start()]


def ftype(cli_out: str) -> str:
    """The file type llama-cli reports for the model it loaded."""
    found = re.findall(r"^ftype\s*:\s*(.+?)\s*$", cli_out, re.M)
    assert len(found) == 1, cli_out[-1000:]
    return found[0]


def file_type(path) -> int:
    return int(gguf.GGUFReader(str(path)).fields["general.file_type"].contents())


# --- re-quantization ---------------------------------------------------------------


@pytest.mark.parametrize("model, expected", [
    ("my models/tiny.gguf", "my models/tiny-optimized.gguf"),  # one argument, no shell
    ("tiny.gguf", "tiny-optimized.gguf"),                      # lands in the working directory
])
def test_optimize_writes_the_chosen_quantization(env, capfd, model, expected):
    (env.work / model).parent.mkdir(exist_ok=True)
    source = write_tiny_llama(env.work / model)
    before = source.read_bytes()
    run = optimize(capfd, model, "gguf", use_cache=False)
    assert run.error is None, run.error
    result = run.result
    assert result.output_path == expected
    assert not [line for line in run.lines if "Warning" in line], run.lines
    # The quantizer's own report reaches the caller's terminal.
    assert run.out.count("quantize time") == 1 and "total time" in run.out
    assert source.read_bytes() == before

    written = env.work / expected
    code, name = FILE_TYPE[result.quantization]
    assert file_type(written) == code
    # Our reader understands what llama-quantize wrote: the same model.
    assert halvorn.analyze_model(str(written)) == halvorn.analyze_model(str(source))
    assert ftype(generate(env.llama, written)) == name


@pytest.fixture
def tiny_onnx(env):
    """The tiny model as our converter writes it to ONNX."""
    source = write_tiny_llama(env.work / "tiny.gguf")
    return Path(halvorn.convert_gguf_to_onnx(str(source), str(env.work / "tiny.onnx")))


@pytest.mark.parametrize("case", ["onnx input", "garbage input", "output is the input",
                                  "output is a link to the input"])
def test_a_refused_quantization_is_a_warning_and_changes_nothing(env, capfd, case, request):
    kwargs = {}
    if case == "onnx input":
        model, declared = request.getfixturevalue("tiny_onnx"), "onnx"
    elif case == "garbage input":
        model, declared = env.work / "garbage.gguf", "gguf"
        model.write_bytes(os.urandom(1 << 16))
    else:
        model, declared = write_tiny_llama(env.work / "tiny.gguf"), "gguf"
        target = model
        if case == "output is a link to the input":
            target = env.work / "link.gguf"
            target.symlink_to(model.name)
        kwargs["output_path"] = str(target)
    before = sorted((p.name, p.read_bytes()) for p in env.work.iterdir() if p.is_file())

    run = optimize(capfd, str(model), declared, use_cache=False, **kwargs)
    assert run.error is None, run.error
    assert run.result.output_path is None
    assert run.lines[-1] == EXIT_1
    assert [line for line in run.lines if "Warning" in line] == [EXIT_1]
    after = sorted((p.name, p.read_bytes()) for p in env.work.iterdir() if p.is_file())
    assert after == before, "no output written, the input untouched"


# --- the fallback measures llama-cli for real --------------------------------------


def logging_llama_cli(env) -> Path:
    """Puts a llama-cli on PATH ahead of the real one that runs it and keeps
    each run's arguments and standard output; returns the log directory."""
    logs = env.work / "llama-cli runs"
    logs.mkdir()
    cat = shutil.which("cat", path=os.defpath)
    write_program(env.bin, "llama-cli", "\n".join([
        f'log="{logs}/$$"',
        'for a in "$@"; do printf "%s\\n" "$a"; done >"$log.args"',
        f'"{env.llama}/llama-cli" "$@" >"$log.out"',
        "status=$?",
        f'"{cat}" "$log.out"',
        'exit "$status"',
    ]))
    return logs


def logged_runs(logs: Path):
    """(arguments, standard output) of every logged llama-cli run."""
    runs = []
    for args in sorted(logs.glob("*.args")):
        out = args.with_suffix(".out").read_bytes().decode(errors="replace")
        runs.append((args.read_text().split("\n")[:-1], out))
    return runs


def test_fallback_measures_llama_cli_and_returns_the_fastest(env, capfd):
    logs = logging_llama_cli(env)
    model = write_tiny_llama(env.work / "tiny.gguf")
    # Half the latency of the best estimate (which depends on the machine):
    # far above what a real run of the tiny model takes.
    planned = optimize(capfd, str(model), "gguf", use_cache=False,
                       output_path=str(env.work / "planned.gguf"))
    assert planned.error is None, planned.error
    ceiling = planned.result.latency_ms / 2
    run = optimize(capfd, str(model), "gguf", max_latency_ms=ceiling, use_cache=False)
    assert run.error is None, f"{run.error}\n" + "\n".join(run.lines[-20:])

    assert any(line.startswith("[Bayes final] Best config latency ")
               and line.endswith(f"exceeds limit {ceiling:.1f}ms {DASH} falling back to "
                                 "cartesian search") for line in run.lines), run.lines
    assert f"[halvorn] ollama not found {DASH} skipping configs that require it" in run.lines
    assert not [line for line in run.lines if "llama-cli not found" in line]

    # Every llama.cpp candidate was run by the real program: probed, then a
    # warm-up and the measured run, on the model as given, with one of the
    # thread counts (four quantizations each).
    cores = json.loads(halvorn.profile_hardware().to_json())["cpu"]["core_count"]
    threads = oracle.thread_counts(cores)
    candidates = 4 * len(threads)
    runs = logged_runs(logs)
    versions = [args for args, _ in runs if args == ["--version"]]
    generations = [(args, out) for args, out in runs if args != ["--version"]]
    assert len(versions) == candidates
    expected_args = ["-m", str(model), "--threads", None, "--n-gpu-layers", "0",
                     "--ctx-size", "512", "-p", PROMPT, "--n-predict", "50", "--log-disable"]
    figures = []  # (threads, generation rate) of every run
    for args, out in generations:
        assert [a if i != 3 else None for i, a in enumerate(args)] == expected_args, args
        reports = TIMINGS.findall(out)
        assert len(reports) == 1, out[-1000:]
        figures.append((int(args[3]), float(reports[0][1])))

    # A run that generated at most one token reports 0.0, which is no
    # measurement: it fails its candidate (a failed warm-up leaves the
    # measured run out).  Every other run was read.
    zeros = sum(rate == 0 for _, rate in figures)
    failed = [line for line in run.lines if line.startswith("[halvorn-optimizer] benchmark error")]
    assert len(failed) == zeros, (failed, figures)
    assert all("could not parse timing output from llama-cli" in line for line in failed)
    assert 2 * candidates - zeros <= len(figures) <= 2 * candidates
    if not zeros:
        assert Counter(t for t, _ in figures) == {t: 8 for t in threads}

    # The figures are those of one real report of a run with the chosen
    # thread count.  Which run measured which candidate is not known (three
    # run at once), but at most one run per candidate was a discarded
    # warm-up, so the fastest measurement is no slower than the rate ranked
    # just after that many.
    result = run.result
    config = json.loads(result.to_json())["config"]
    assert (config["runtime"], config["gpu_layers"], config["batch_size"]) == ("LlamaCpp", 0, 512)
    assert (result.threads, result.tokens_per_sec) in figures, figures
    assert result.latency_ms == 1000.0 / result.tokens_per_sec
    assert result.tokens_per_sec >= sorted((r for _, r in figures), reverse=True)[candidates]

    # ... and re-quantized for that configuration.
    written = env.work / "tiny-optimized.gguf"
    assert result.output_path == str(written)
    assert file_type(written) == FILE_TYPE[result.quantization][0]
    generate(env.llama, written)
    # For the record (shown with -rP): what was chosen, how long it took and
    # the reports it was chosen from.
    print(f"fallback: {result.to_json()} in {run.seconds:.1f} s")
    for args, out in sorted(generations, key=lambda run: int(run[0][3])):
        print(f"--threads {args[3]}: {TIMINGS.search(out).group(0)}")


# --- the bundle and the converters in llama-cli ------------------------------------


def parse_modelfile(text: str) -> list[tuple[str, list[str]]]:
    """The instructions of a Modelfile as the importing program reads them:
    one per line, a case-insensitive keyword and its arguments, '#' lines
    being comments.  Only the instructions a bundle may hold are accepted."""
    instructions = []
    for line in text.split("\n"):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        keyword, _, rest = line.strip().partition(" ")
        keyword = keyword.upper()
        assert keyword in {"FROM", "PARAMETER"}, line
        arguments = rest.split()
        assert len(arguments) == (1 if keyword == "FROM" else 2), line
        instructions.append((keyword, arguments))
    return instructions


INTEGER_PARAMETERS = {"num_thread", "num_gpu", "num_ctx"}


def test_the_bundle_model_loads_in_llama_cli_with_its_parameters(env, capfd):
    model = write_tiny_llama(env.work / "tiny.gguf")
    run = optimize(capfd, str(model), "gguf", use_cache=False)
    assert run.error is None, run.error
    manifest = json.loads(halvorn.export_ollama(run.result, "bundle"))
    modelfile = env.work / manifest["modelfile_path"]
    text = modelfile.read_text()
    assert text.endswith("\n")

    instructions = parse_modelfile(text)
    assert [k for k, _ in instructions].count("FROM") == 1 and instructions[0][0] == "FROM"
    source = modelfile.parent / instructions[0][1][0]  # relative to the Modelfile
    assert source.resolve() == (env.work / manifest["model_gguf_path"]).resolve()
    parameters = {}
    for keyword, (name, *value) in instructions[1:]:
        assert keyword == "PARAMETER" and name in INTEGER_PARAMETERS and name not in parameters
        parameters[name] = int(value[0])
    assert parameters == {"num_thread": run.result.threads, "num_gpu": run.result.gpu_layers,
                          "num_ctx": 4096}
    assert json.loads((modelfile.parent / "metadata.json").read_text()) == \
        json.loads(run.result.to_json())

    # The bundle holds the model as given, and llama-cli runs it with the
    # bundle's own settings (a context beyond the model's 512 is allowed).
    assert source.read_bytes() == model.read_bytes()
    generate(env.llama, source, threads=parameters["num_thread"],
             gpu_layers=parameters["num_gpu"], ctx=parameters["num_ctx"])


@pytest.mark.parametrize("variant", [
    {}, {"dtype": "f16", "seed": 2}, {"tied": True, "seed": 1}, {"arch": "qwen2", "seed": 3},
], ids=["llama", "llama-f16", "llama-tied", "qwen2"])
def test_a_model_converted_to_onnx_and_back_runs_in_llama_cli(env, variant):
    source = write_tiny_llama(env.work / "tiny.gguf", **variant)
    onnx_path = halvorn.convert_gguf_to_onnx(str(source), "tiny.onnx")
    back = halvorn.convert_onnx_to_gguf(onnx_path, "back.gguf")
    assert Path(back) == env.work / "back.gguf"
    # Greedy answers: the round trip gives the same model to llama-cli.
    out = generate(env.llama, back)
    assert ftype(out) == ("F16" if variant.get("dtype") == "f16" else "all F32")
    assert answer(out) == answer(generate(env.llama, source))

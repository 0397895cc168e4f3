"""The ``halvorn`` command line, run as a user runs it: a separate process
(``python -m halvorn``) with PATH holding only a temporary bin directory of
fake programs (plus the real llama.cpp build where a test asks for it) and
HOME in a temporary directory.

What standard output carries, the exit statuses, the one-line error format,
the JSON answers, the closed pipe and the full disk, the help texts, and
`verify` against fake and real benchmark programs.
"""

from __future__ import annotations

import errno
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

import _halvorn
import halvorn
import plan_oracle as oracle
from gguf_fixtures import gguf_bytes
from halvorn import cli
from real_llama import real_llama_bin

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "samples" / "llama-3.1-8b.gguf"
DASH = "\u2014"
NOT_FOUND = f"llama-quantize not found {DASH} install llama.cpp to enable model quantization"
ERROR_LINE = re.compile(r"halvorn: error: [^\n]+\n")
PLAN_ROWS = ["runtime", "quantization", "threads", "batch size", "GPU layers", "throughput",
             "latency", "peak memory", "figures", "re-quantized file"]
# What the planner chooses for the tiny real model with a named GPU: the
# oracle confirms it for this machine in `tiny_plan`.
TINY_GPU = "4090"
SLEEP = shutil.which("sleep")  # by full path: PATH holds only the fakes


# --- running the command ----------------------------------------------------------------


@dataclass
class Done:
    status: int
    out: str
    err: str

    def json(self):
        assert self.out.endswith("\n") and self.out.count("\n") == 1, self.out
        return json.loads(self.out)

    @property
    def stage_lines(self):
        return [line for line in self.err.splitlines() if line.startswith("[Stage")]


@dataclass
class Env:
    bin: Path
    home: Path
    work: Path
    extra_path: Optional[Path] = None

    def environ(self, **extra):
        path = str(self.bin) if self.extra_path is None else f"{self.extra_path}:{self.bin}"
        module_dirs = [os.path.dirname(_halvorn.__file__),
                       os.path.dirname(os.path.dirname(halvorn.__file__))]
        return {"PATH": path, "HOME": str(self.home), "LC_ALL": "C.UTF-8",
                "PYTHONPATH": os.pathsep.join(module_dirs), **extra}

    def program(self, name, body):
        path = self.bin / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return path

    def run(self, *args, stdout=subprocess.PIPE, timeout=300, env=None, **kwargs) -> Done:
        proc = subprocess.run([sys.executable, "-m", "halvorn", *map(str, args)],
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                              cwd=self.work, env=self.environ(**(env or {})), timeout=timeout,
                              **kwargs)
        out = proc.stdout.decode() if isinstance(proc.stdout, bytes) else ""
        return Done(proc.returncode, out, proc.stderr.decode())


@pytest.fixture
def env(tmp_path):
    e = Env(tmp_path / "bin", tmp_path / "home", tmp_path / "work")
    for d in (e.bin, e.home, e.work):
        d.mkdir()
    return e


def failed(done: Done, status=1):
    """A failure: the status, nothing on standard output, and the error line
    last on standard error; returns the message."""
    assert done.status == status, (done.status, done.err)
    assert done.out == ""
    last = done.err.splitlines()[-1] + "\n"
    assert ERROR_LINE.fullmatch(last), done.err
    assert "Traceback" not in done.err
    return last[len("halvorn: error: "):-1]


def rows(text):
    """The label -> value pairs of an aligned table."""
    return {m.group(1): m.group(2) for m in re.finditer(r"^(\S.*?)  +(\S.*)$", text, re.M)}


def plan_section(out):
    head, _, command = out.partition("\nRun it:\n  ")
    return rows(head), command.rstrip("\n")


def write_gguf(path, metadata):
    path = Path(path)
    path.write_bytes(gguf_bytes(metadata))
    return path


@pytest.fixture(scope="module")
def tiny_gguf(tmp_path_factory):
    from tiny_model import write_tiny_llama

    return write_tiny_llama(tmp_path_factory.mktemp("tiny") / "tiny.gguf")


@pytest.fixture(scope="module")
def tiny_plan(tiny_gguf):
    """The tiny model as the planner sees it, checked to plan llama.cpp with
    TINY_GPU on this machine (the verify tests rely on it)."""
    info = halvorn.analyze_model(str(tiny_gguf))
    profile = json.loads(halvorn.profile_hardware().to_json())
    model = oracle.Model("gguf", info["param_count"], info["feed_forward_length"],
                         info["hidden_size"], info["kv_cache_size_mb"],
                         info["memory_footprint_mb"])
    machine = oracle.Machine(profile["cpu"]["core_count"], profile["cpu"]["simd_level"],
                             profile["ram"]["available_mb"], oracle.lookup_gpu(TINY_GPU))
    plan = oracle.plan(model, machine)
    assert plan.config.runtime == "LlamaCpp", plan.config
    return plan


# --- profile and analyze ------------------------------------------------------------------


def test_profile_table_and_json(env):
    expected = json.loads(halvorn.profile_hardware().to_json())
    as_json = env.run("profile", "--json")
    assert as_json.status == 0 and as_json.err == ""
    profile = as_json.json()
    assert profile["cpu"] == expected["cpu"] and profile["gpu"] == expected["gpu"]

    table = env.run("profile")
    assert table.status == 0
    shown = rows(table.out)
    assert shown["CPU"] == expected["cpu"]["brand"]
    assert shown["cores"] == f"{expected['cpu']['core_count']} logical"
    assert shown["SIMD"] == expected["cpu"]["simd_level"]
    assert re.fullmatch(r"\d+\.\d GiB total, \d+\.\d GiB available", shown["RAM"])
    assert shown["GPU"] == "none"  # PATH holds no GPU tool


def test_analyze_shows_units_and_json_is_the_record(env):
    table = env.run("analyze", SAMPLE)
    assert table.status == 0 and table.err == ""
    assert rows(table.out) == {
        "format": "gguf",
        "architecture": "llama",
        "parameters": "8.03 B (8,030,261,248)",
        "context length": "131,072 tokens",
        "layers": "32",
        "hidden size": "4,096",
        "attention heads": "32 (8 key/value)",
        "feed-forward length": "14,336",
        "weights at FP16": "15.0 GiB",
        "KV cache at full context": "16.0 GiB",
        "compute per token": "16.1 GFLOP",
    }
    as_json = env.run("analyze", SAMPLE, "--json")
    record = as_json.json()
    assert list(record) == list(halvorn.analyze_model(str(SAMPLE)))
    assert record == halvorn.analyze_model(str(SAMPLE))


def test_analyze_of_a_model_without_metadata_says_unknown(env):
    path = write_gguf(env.work / "bare.gguf", {})
    shown = rows(env.run("analyze", path).out)
    assert shown["architecture"] == shown["parameters"] == shown["context length"] == "unknown"
    assert shown["weights at FP16"] == "unknown"


# --- optimize -----------------------------------------------------------------------------


def test_optimize_prints_the_plan_and_a_command_to_run_it(env):
    done = env.run("optimize", SAMPLE, "--no-cache")
    assert done.status == 0, done.err
    table, command = plan_section(done.out)
    assert list(table) == PLAN_ROWS
    assert table["re-quantized file"] == f"none: {NOT_FOUND}"
    assert table["figures"].startswith("estimate")
    assert re.fullmatch(r"\d+\.\d tokens/s", table["throughput"])
    # Progress stays on standard error, the plan on standard output.
    assert len(done.stage_lines) == 4 and "[Stage" not in done.out
    assert f"[halvorn] Warning: quantization failed: {NOT_FOUND}" in done.err

    as_json = env.run("optimize", SAMPLE, "--no-cache", "--json").json()
    config = as_json["config"]
    assert as_json["command"] == command
    assert str(config["threads"]) == table["threads"]
    assert as_json["output_path"] is None and as_json["model_path"] == str(SAMPLE)
    assert as_json["figures"] == "estimate" and as_json["requantize_error"] == NOT_FOUND
    assert set(as_json) == {"config", "metrics", "output_path", "model_path", "command",
                            "figures", "requantize_error"}


@pytest.mark.parametrize("mode", ["text", "json"])
def test_a_quantizer_printing_on_stdout_stays_out_of_the_answer(env, mode):
    log = env.work / "quantize.args"
    env.program("llama-quantize",
                f'printf "%s\\n" "$@" > {shlex.quote(str(log))}\n'
                'echo "main: quantize time =  1.0 ms"\necho "on stderr" >&2\n'
                ': > "$3"')
    model = env.work / "m.gguf"
    model.write_bytes(SAMPLE.read_bytes())
    done = env.run("optimize", "m.gguf", "--no-cache", *(["--json"] if mode == "json" else []))
    assert done.status == 0, done.err
    assert "quantize time" not in done.out and "quantize time" in done.err
    assert "on stderr" in done.err
    args = log.read_text().splitlines()
    assert args[:3] == ["--allow-requantize", "m.gguf", "m-optimized.gguf"]
    if mode == "json":
        answer = done.json()
        assert answer["output_path"] == "m-optimized.gguf"
        assert answer["requantize_error"] is None
        assert "m-optimized.gguf" in answer["command"]
    else:
        table, command = plan_section(done.out)
        assert table["re-quantized file"] == "m-optimized.gguf"
        assert "m-optimized.gguf" in command


def test_a_failing_quantizer_is_reported_as_the_reason(env):
    env.program("llama-quantize", "exit 3")
    table, command = plan_section(env.run("optimize", SAMPLE, "--no-cache").out)
    assert table["re-quantized file"].startswith(
        "none: llama-quantize exited with code Some(3)")
    assert shlex.quote(str(SAMPLE)) in command  # the model itself, as there is no other


def test_a_file_named_without_its_format_is_read_with_format(env):
    log = env.work / "quantize.args"
    env.program("llama-quantize", f'printf "%s\\n" "$@" > {shlex.quote(str(log))}; : > "$3"')
    (env.work / "weights.bin").write_bytes(SAMPLE.read_bytes())
    done = env.run("optimize", "weights.bin", "--format", "GGUF", "--no-cache", "--json")
    answer = done.json()
    assert "[Stage 2/4] Model: workload=Balanced, params=8.0B, FP16=15317MB" in done.err
    assert answer["model_path"] == "weights.bin"
    assert answer["output_path"] == "weights-optimized.gguf"
    assert log.read_text().splitlines()[2] == "weights-optimized.gguf"
    assert (env.work / "weights-optimized.gguf").exists()


def test_measured_figures_are_labelled_as_measurements(env):
    # A llama-cli far faster than any estimate: a ceiling below every
    # estimate sends the planner to measure, and this answer meets it.
    env.program("llama-cli",
                'case "$1" in --version) echo "version: 1"; exit 0;; esac\n'
                'echo "llama_perf_context_print:        eval time =   1.00 ms /    49 runs   '
                '(    0.01 ms per token, 100000.00 tokens per second)"')
    done = env.run("optimize", SAMPLE, "--no-cache", "--latency", "1", "--json")
    answer = done.json()
    assert answer["figures"] == "measurement"
    assert answer["metrics"]["tokens_per_sec"] == 100000.0


# --- usage mistakes and failures ------------------------------------------------------


@pytest.mark.parametrize("args, message", [
    (["optimize", "model"], "cannot tell the format of 'model'"),
    (["optimize", "m.bin"], "cannot tell the format of 'm.bin'"),
    (["optimize", "m.gguf", "--format", "xyz"], "argument --format: invalid choice: 'xyz'"),
    (["optimize", "m.gguf", "--latency", "0"], "argument --latency: must be a positive"),
    (["optimize", "m.gguf", "--latency", "-5"], "argument --latency: must be a positive"),
    (["verify", "m.gguf", "--latency", "nan"], "argument --latency: must be a positive"),
    (["export", "m.gguf", "out", "--latency", "inf"], "argument --latency: must be a positive"),
    (["optimize", "m.gguf", "--latency", "fast"], "'fast' is not a number of milliseconds"),
    (["optimize"], "the following arguments are required: MODEL"),
    (["export", "m.gguf"], "the following arguments are required: OUTPUT_DIR"),
    (["convert", "a.gguf", "b.bin"], "convert goes from .gguf to .onnx or from .onnx to .gguf"),
    (["convert", "a.onnx", "b.onnx"], "convert goes from .gguf to .onnx or from .onnx to .gguf"),
    (["launch", "m.gguf"], "argument COMMAND: invalid choice: 'launch'"),
    ([], "the following arguments are required: COMMAND"),
])
def test_usage_mistakes_exit_2_with_the_usage_line(env, args, message):
    done = env.run(*args)
    assert done.status == 2, done.err
    assert done.out == ""
    assert done.err.startswith("usage: halvorn")
    assert message in done.err.splitlines()[-1]
    assert done.stage_lines == []


@pytest.mark.parametrize("command", [["optimize"], ["verify"], ["export", "{work}/out"],
                                     ["analyze"]])
def test_a_missing_model_fails_before_any_planning(env, command):
    args = [a.format(work=env.work) for a in command]
    done = env.run(args[0], "missing.gguf", *args[1:])
    assert failed(done) == "open GGUF file: missing.gguf: No such file or directory"
    assert done.stage_lines == []
    assert not (env.work / "out").exists()


@pytest.mark.parametrize("args, message", [
    (["optimize", str(SAMPLE), "--gpu", "Titan X"],
     "Unknown GPU model: 'titanx'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, "
     "or 'cpu'"),
    (["optimize", "{work}/damaged.gguf"], "read GGUF magic: "),
    (["optimize", str(SAMPLE), "--latency", "0.001", "--no-cache"],
     "cartesian fallback also failed: "),
    (["convert", "{work}/missing.onnx", "{work}/out.gguf"], "missing.onnx"),
])
def test_failures_are_one_error_line_and_exit_1(env, args, message):
    (env.work / "damaged.gguf").write_bytes(b"GG")
    done = env.run(*[a.format(work=env.work) for a in args])
    assert message in failed(done)


def test_export_checks_the_directory_before_the_search(env):
    (env.work / "file").write_text("")
    done = env.run("export", SAMPLE, "file/bundle")
    assert failed(done).startswith("cannot create 'file/bundle': ")
    assert done.stage_lines == []


def test_export_of_onnx_without_converter_says_how_before_the_search(env):
    pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
    (env.work / "m.onnx").write_bytes(helper.make_model(graph).SerializeToString())
    done = env.run("export", "m.onnx", "bundle")
    message = failed(done)
    assert "convert_hf_to_gguf.py" in message
    assert "halvorn convert m.onnx m.gguf && halvorn export m.gguf bundle" in message
    assert done.stage_lines == []
    assert not (env.work / "bundle").exists()  # made for the check, removed again


# --- standard output that cannot take the answer -----------------------------------


@pytest.mark.parametrize("args", [["analyze", str(SAMPLE)], ["optimize", str(SAMPLE), "--json"]])
def test_a_closed_pipe_ends_quietly_as_sigpipe_does(env, args):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = env.run(*args, stdout=write_end)
    finally:
        os.close(write_end)
    assert done.status == -signal.SIGPIPE
    assert "Traceback" not in done.err and "Error" not in done.err


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_a_full_disk_is_one_error_line(env):
    with open("/dev/full", "wb") as full:
        done = env.run("analyze", SAMPLE, stdout=full)
    assert done.status == 1
    assert done.err == ("halvorn: error: cannot write to standard output: "
                        f"{os.strerror(errno.ENOSPC)}\n")


# --- help -----------------------------------------------------------------------------------


@pytest.mark.parametrize("command", [[], ["profile"], ["analyze"], ["optimize"], ["export"],
                                     ["convert"], ["verify"]])
def test_help_explains_with_an_example(env, command):
    done = env.run(*command, "--help")
    assert done.status == 0 and done.err == ""
    assert done.out.startswith("usage: halvorn")
    assert re.search(r"^examples?:\n  halvorn ", done.out, re.M)
    if command in (["optimize"], ["export"], ["verify"]):
        flat = " ".join(done.out.split())
        assert all(name in flat for name in cli.GPU_NAMES + ("cpu",))


def test_every_gpu_name_in_the_help_is_one_the_module_accepts(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setenv("HOME", str(tmp_path))
    model = str(SAMPLE)
    for name in cli.GPU_NAMES:
        result = halvorn.optimize(model, "gguf", gpu=name, use_cache=False,
                                  output_path=str(tmp_path / "out.gguf"))
        assert result.gpu_layers > 0, name


def test_version(env):
    done = env.run("--version")
    assert done.status == 0 and done.out == f"halvorn {halvorn.__version__}\n"


# --- export and convert ---------------------------------------------------------------------


def test_export_writes_the_bundle_and_shows_the_ollama_commands(env):
    (env.work / "m.gguf").write_bytes(SAMPLE.read_bytes())
    done = env.run("export", "m.gguf", "out/bundle", "--no-cache")
    assert done.status == 0, done.err
    bundle = env.work / "out" / "bundle"
    assert sorted(p.name for p in bundle.iterdir()) == ["Modelfile", "metadata.json", "model.gguf"]
    assert done.out.endswith(
        "\nBundle in out/bundle:\n  out/bundle/model.gguf\n  out/bundle/Modelfile\n"
        "  out/bundle/metadata.json\n\nLoad it into Ollama and run it:\n"
        "  ollama create mymodel -f out/bundle/Modelfile\n  ollama run mymodel\n")
    answer = env.run("export", "m.gguf", "out/bundle", "--json").json()
    assert answer["bundle"]["modelfile_path"] == "out/bundle/Modelfile"
    assert answer["command"] == ("ollama create mymodel -f out/bundle/Modelfile && "
                                 "ollama run mymodel")


def test_convert_both_ways_with_python3_only_as_the_interpreter(env, tiny_gguf):
    # PATH holds no python3: the command line lends the module its own
    # interpreter for the conversion scripts.
    pytest.importorskip("onnx")
    assert shutil.which("python3", path=str(env.bin)) is None
    onnx_path = env.work / "tiny.onnx"
    done = env.run("convert", tiny_gguf, onnx_path)
    assert done.status == 0, done.err
    assert done.out == f"{onnx_path}\n"
    back = env.run("convert", onnx_path, env.work / "back.gguf", "--json").json()
    assert back == {"input_path": str(onnx_path), "output_path": str(env.work / "back.gguf")}
    assert halvorn.analyze_model(back["output_path"])["layer_count"] == 2


# --- verify ---------------------------------------------------------------------------------


def bench_json(generation_tps, prompt_tps=500.0):
    return json.dumps([
        {"n_prompt": 64, "n_gen": 0, "avg_ts": prompt_tps, "stddev_ts": 1.0},
        {"n_prompt": 0, "n_gen": 32, "avg_ts": generation_tps, "stddev_ts": 0.5},
    ])


def test_verify_measures_the_plan_with_llama_bench(env, tiny_gguf, tiny_plan):
    log = env.work / "bench.args"
    env.program("llama-bench", f'printf "%s\\n" "$@" > {shlex.quote(str(log))}\n'
                               f"echo {shlex.quote(bench_json(20.0))}\n"
                               'echo "loading the model" >&2')
    done = env.run("verify", tiny_gguf, "--gpu", TINY_GPU, "--no-cache", "--json")
    answer = done.json()
    config, estimate = tiny_plan.config, tiny_plan.metrics
    args = log.read_text().splitlines()
    assert args == ["-m", str(tiny_gguf), "-t", str(config.threads), "-ngl",
                    str(config.gpu_layers), "-b", str(config.batch_size), "-p", "64",
                    "-n", "32", "-r", "3", "-o", "json"]
    measured = answer["measured"]
    assert measured["tokens_per_sec"] == 20.0 and measured["latency_ms"] == 50.0
    assert measured["prompt_tokens_per_sec"] == 500.0
    assert measured["peak_memory_mb"] > 0  # the program's own peak resident set
    assert answer["ratio"]["tokens_per_sec"] == pytest.approx(20.0 / estimate.tokens_per_sec)
    assert answer["ratio"]["latency_ms"] == pytest.approx(50.0 / estimate.latency_ms)
    assert "loading the model" not in done.err  # the program's chatter is kept back

    text = env.run("verify", tiny_gguf, "--gpu", TINY_GPU, "--no-cache")
    assert text.status == 0, text.err
    comparison = text.out.split("\nEstimate against measurement:\n")[1]
    line = next(l for l in comparison.splitlines() if l.startswith("throughput"))
    assert line.split()[1:] == [f"{estimate.tokens_per_sec:.1f}", "tokens/s", "20.0",
                                "tokens/s", f"{20.0 / estimate.tokens_per_sec:.2f}"]


@pytest.mark.parametrize("body, env_extra, message", [
    ('echo "failed to load model" >&2; printf "[\\n"; exit 1', {},
     "llama-bench failed (exit status 1): failed to load model"),
    ('echo "[]"', {}, "llama-bench printed no generation figures"),
    (f"exec {SLEEP} 30", {"HALVORN_BENCH_TIMEOUT_S": "0.5"},
     "llama-bench did not finish within 0.5 s"),
])
def test_verify_reports_a_failed_measurement(env, tiny_gguf, tiny_plan, body, env_extra, message):
    env.program("llama-bench", body)
    done = env.run("verify", tiny_gguf, "--gpu", TINY_GPU, "--no-cache", env=env_extra)
    assert done.status == 1
    assert done.out.startswith("runtime")  # the plan came first
    last = done.err.splitlines()[-1]
    assert last.startswith(f"halvorn: error: {message}"), done.err


def test_verify_names_the_missing_program_and_how_to_get_it(env, tiny_gguf, tiny_plan):
    done = env.run("verify", tiny_gguf, "--gpu", TINY_GPU, "--no-cache", "--json")
    assert failed(done) == ("verify needs llama-bench, which is not on PATH: build llama.cpp "
                            "(https://github.com/ggml-org/llama.cpp) and put the directory that "
                            "holds its programs on PATH")


def test_ctrl_c_during_verify_exits_130_and_stops_the_program(env, tiny_gguf, tiny_plan):
    pid_file = env.work / "bench.pid"
    env.program("llama-bench", f"echo $$ > {shlex.quote(str(pid_file))}; exec {SLEEP} 60")
    # Started as from a terminal: a test run launched in the background
    # hands its children SIGINT ignored, and the command keeps that choice.
    interactive = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                   "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")
    proc = subprocess.Popen([sys.executable, "-c", interactive, "-m", "halvorn", "verify",
                             str(tiny_gguf), "--gpu", TINY_GPU, "--no-cache"],
                            cwd=env.work, env=env.environ(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        for _ in range(600):
            if pid_file.exists() and pid_file.read_text().strip():
                break
            time.sleep(0.05)
        else:
            pytest.fail("llama-bench never started")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err
    assert b"Traceback" not in err
    bench = int(pid_file.read_text())
    for _ in range(100):
        try:
            os.kill(bench, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        pytest.fail(f"llama-bench outlived the interrupted verify: {err!r}")


def test_verify_with_the_real_llama_cpp_build(env, tiny_gguf, tiny_plan):
    env.extra_path = real_llama_bin()
    shutil.copy(tiny_gguf, env.work / "tiny.gguf")
    answer = env.run("verify", "tiny.gguf", "--gpu", TINY_GPU, "--no-cache", "--json").json()
    # The real llama-quantize wrote the chosen quantization; llama-bench ran on it.
    assert answer["output_path"] == "tiny-optimized.gguf"
    program = answer["measured"]["program"]
    assert Path(program[0]).name == "llama-bench"
    assert program[program.index("-m") + 1] == "tiny-optimized.gguf"
    measured = answer["measured"]
    assert measured["tokens_per_sec"] > 0 and measured["peak_memory_mb"] > 0
    assert answer["ratio"]["tokens_per_sec"] == pytest.approx(
        measured["tokens_per_sec"] / answer["metrics"]["tokens_per_sec"])

    text = env.run("verify", "tiny.gguf", "--gpu", TINY_GPU, "--no-cache")
    assert text.status == 0, text.err
    comparison = text.out.split("\nEstimate against measurement:\n")[1]
    assert [l.split()[0] for l in comparison.splitlines()[1:4]] == ["throughput", "latency",
                                                                    "peak"]
    assert "Measured with: " in comparison and "llama-bench -m tiny-optimized.gguf" in comparison

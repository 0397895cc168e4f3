"""scripts/build-llama-cpp.sh, the real_llama helper over it, and the facts
about the real llama.cpp programs that a driver of them relies on.

The script and helper tests use stand-in programs and a cache in tmp_path,
so they take milliseconds; the tests at the end run the real programs on the
tiny model and skip (or, under HALVORN_REQUIRE_REAL_LLAMA=1, fail) where
those cannot be had.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

import real_llama as helper
from real_llama import PROGRAMS, SCRIPT, real_llama_bin

VERSION = "0.3.36"


# --- the script's cache, with stand-in programs -----------------------------

GOOD = {
    "llama-cli": 'echo "version: 1 (abc)"; echo "built with cc" ; exit 0',
    # Like the real ones: usage text and status 1 for --help.
    "llama-quantize": 'echo "usage: $0 [--help] in out type"; exit 1',
    "llama-bench": 'echo "usage: $0 [options]"; exit 0',
}
# What the dynamic loader does when a library is missing.
NO_LIBRARY = 'echo "$0: error while loading shared libraries: libggml.so" >&2; exit 127'


def install_programs(bin_dir: Path, bodies: dict[str, str]) -> None:
    bin_dir.mkdir(parents=True)
    for name, body in bodies.items():
        path = bin_dir / name
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)


def run_script(cache: Path, *args: str, **env: str) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if not k.startswith("HALVORN_LLAMA_")}
    environment.update(HALVORN_LLAMA_CACHE=str(cache), **env)
    return subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=environment, timeout=120)


def last_line(text: str) -> str:
    return text.strip().splitlines()[-1] if text.strip() else ""


@pytest.mark.parametrize("args", [(), ("--no-build",)])
def test_a_complete_cache_prints_only_its_bin_directory(tmp_path, args):
    bin_dir = tmp_path / f"llama.cpp-{VERSION}" / "bin"
    install_programs(bin_dir, GOOD)
    proc = run_script(tmp_path, *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{bin_dir}\n"
    assert proc.stderr == ""


@pytest.mark.parametrize(
    "layout, reason",
    [
        ("empty", "not built yet"),
        # An interrupted build leaves only its scratch directory, which must
        # not pass for a cache, however complete its programs look.
        ("interrupted", "not built yet"),
        ("missing program", "llama-bench is missing"),
        ("program cannot load", "llama-quantize --help failed"),
    ],
)
def test_no_build_refuses_what_is_not_a_working_cache(tmp_path, layout, reason):
    dest = tmp_path / f"llama.cpp-{VERSION}"
    if layout == "interrupted":
        install_programs(tmp_path / f".build-llama.cpp-{VERSION}.x1y2z3" / "stage" / "bin", GOOD)
    elif layout == "missing program":
        install_programs(dest / "bin", {k: v for k, v in GOOD.items() if k != "llama-bench"})
    elif layout == "program cannot load":
        install_programs(dest / "bin", {**GOOD, "llama-quantize": NO_LIBRARY})
    proc = run_script(tmp_path, "--no-build")
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert last_line(proc.stderr).startswith("build-llama-cpp: error: ")
    assert reason in last_line(proc.stderr)


def test_cache_check_ignores_the_callers_library_path(tmp_path):
    # A program that works only thanks to the caller's environment would
    # break in CI or under another user; the check runs it with none.
    body = '[ -n "$LD_LIBRARY_PATH" ] || { echo "libllama.so: cannot open" >&2; exit 127; }; echo "version: 1"'
    install_programs(tmp_path / f"llama.cpp-{VERSION}" / "bin", {**GOOD, "llama-cli": body})
    proc = run_script(tmp_path, "--no-build", LD_LIBRARY_PATH="/somewhere")
    assert proc.returncode == 1
    assert "llama-cli --version failed" in last_line(proc.stderr)


def test_bad_arguments_are_a_usage_error(tmp_path):
    proc = run_script(tmp_path, "--fast")
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert "unknown argument --fast" in proc.stderr


def test_a_failed_build_leaves_no_cache_and_no_scratch(tmp_path):
    if not (shutil.which("cmake") and (shutil.which("g++") or shutil.which("c++"))
            and (shutil.which("ninja") or shutil.which("make"))):
        pytest.skip("build tools absent; the script would install them first")
    sdist = tmp_path / f"llama_cpp_python-{VERSION}.tar.gz"
    sdist.write_bytes(b"not the sources")
    cache = tmp_path / "cache"
    # What a build killed outright leaves behind; the next one clears it.
    install_programs(cache / f".build-llama.cpp-{VERSION}.killed" / "stage" / "bin", GOOD)
    proc = run_script(cache, HALVORN_LLAMA_SDIST=str(sdist))
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "sha256" in last_line(proc.stderr)
    left = sorted(p.name for p in cache.iterdir() if not p.name.endswith((".log", ".lock")))
    assert left == []


# --- the helper's skip / fail / build choices, over a stand-in script -------

@pytest.fixture
def fake_script(tmp_path, monkeypatch):
    """Writes a stand-in build script; returns (path, file its arguments
    are recorded in).  Clears the helper's memo around the test."""
    helper.locate.cache_clear()
    args_file = tmp_path / "args"

    def make(body: str) -> Path:
        script = tmp_path / "build.sh"
        script.write_text(f'printf "%s\\n" "$@" >"{args_file}"\n{body}\n')
        return script

    yield make, args_file
    helper.locate.cache_clear()


@pytest.fixture
def working_bin(tmp_path):
    bin_dir = tmp_path / "bin"
    install_programs(bin_dir, GOOD)
    return bin_dir


@pytest.mark.parametrize(
    "build, require, expect_args",
    [
        (False, "", ["--no-build"]),
        (True, "", []),
        (None, "", ["--no-build"]),
        (None, "1", []),
        (False, "1", ["--no-build"]),
        (True, "1", []),
    ],
)
def test_build_choice_reaches_the_script(fake_script, working_bin, monkeypatch, build, require,
                                         expect_args):
    make, args_file = fake_script
    monkeypatch.setenv(helper.REQUIRE_ENV, require)
    script = make(f'echo building >&2; echo "{working_bin}"')
    assert real_llama_bin(build, script=script) == working_bin
    assert args_file.read_text().split() == expect_args


@pytest.mark.parametrize(
    "body, reason",
    [
        ('echo "compiled 10%" >&2; echo "build-llama-cpp: error: no C++ compiler" >&2; exit 1',
         "build-llama-cpp: error: no C++ compiler"),
        ("exit 3", "exited with status 3"),
        ('echo /a; echo /b', "printed 2 lines"),
        ('echo /nonexistent/bin', "lacks llama-cli, llama-quantize, llama-bench"),
    ],
)
@pytest.mark.parametrize("require", ["", "1"])
def test_unavailable_programs_skip_or_fail_with_the_reason(fake_script, monkeypatch, body, reason,
                                                           require):
    make, _ = fake_script
    monkeypatch.setenv(helper.REQUIRE_ENV, require)
    outcome = pytest.fail.Exception if require else pytest.skip.Exception
    with pytest.raises(outcome, match=re.escape(reason)):
        real_llama_bin(True, script=make(body))


def test_the_outcome_is_remembered(fake_script, working_bin):
    make, args_file = fake_script
    script = make(f'echo "{working_bin}"')
    assert real_llama_bin(False, script=script) == working_bin
    args_file.unlink()
    assert real_llama_bin(False, script=script) == working_bin
    assert not args_file.exists()



def test_a_stalled_build_is_stopped_with_its_children(fake_script, tmp_path, monkeypatch):
    make, _ = fake_script
    monkeypatch.setattr(helper, "BUILD_TIMEOUT_S", 1)
    monkeypatch.setenv(helper.REQUIRE_ENV, "")
    pid_file = tmp_path / "child.pid"
    script = make(f'sleep 60 & echo $! >"{pid_file}"; wait')
    with pytest.raises(pytest.skip.Exception, match="killed by signal 9"):
        real_llama_bin(True, script=script)
    child = int(pid_file.read_text())
    for _ in range(100):  # the kill is sent; give the child a moment to go
        try:
            os.kill(child, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        pytest.fail(f"the build's child {child} outlived the timeout")

# --- the real programs on the tiny model -------------------------------------

# The one figure line llama-cli prints after each answer (on standard output;
# without -v there is no "eval time ... tokens per second" line anywhere).
TIMINGS = re.compile(r"^\[ Prompt: (\d+\.\d) t/s \| Generation: (\d+\.\d) t/s \]$", re.M)
PROMPT = "Summarize the following text in one sentence:"


@pytest.fixture(scope="module")
def tiny_gguf(tmp_path_factory):
    from tiny_model import write_tiny_llama

    return write_tiny_llama(tmp_path_factory.mktemp("model") / "tiny.gguf")


def run(program: Path, *args, stdin=subprocess.DEVNULL, **kwargs) -> subprocess.CompletedProcess:
    # A run that waits for input would hang here; the timeout turns it into
    # a failure.
    return subprocess.run([str(program), *map(str, args)], stdin=stdin, capture_output=True,
                          timeout=120, **kwargs)


def cli_args(model, *extra):
    return ["-m", model, "--threads", "2", "--n-gpu-layers", "0", "--ctx-size", "512",
            "-p", PROMPT, "--n-predict", "50", *extra]


@pytest.mark.parametrize("stdin", ["devnull", "empty pipe"])
@pytest.mark.parametrize("extra", [["--log-disable"], ["--log-disable", "-st"], []])
def test_cli_answers_once_and_exits_at_end_of_input(real_llama, tiny_gguf, stdin, extra):
    kwargs = {"stdin": subprocess.DEVNULL} if stdin == "devnull" else {"stdin": None, "input": b""}
    proc = run(real_llama / "llama-cli", *cli_args(tiny_gguf, *extra), **kwargs)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    out = proc.stdout.decode(errors="replace")
    figures = TIMINGS.findall(out)
    assert len(figures) == 1, out[-500:]
    prompt_tps, generation_tps = map(float, figures[0])
    assert prompt_tps > 0 and generation_tps > 0
    both = out + proc.stderr.decode(errors="replace")
    assert "eval time" not in both and "tokens per second" not in both


def test_cli_with_an_open_stdin_waits_unless_single_turn(real_llama, tiny_gguf):
    # Without -st the program asks for a second turn and blocks on a pipe
    # that stays open; with -st it never reads standard input.
    args = [str(real_llama / "llama-cli"), *map(str, cli_args(tiny_gguf))]
    waiting = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            waiting.wait(timeout=5)
    finally:
        waiting.stdin.close()
    assert waiting.wait(timeout=60) == 0  # end of input lets it finish
    single = subprocess.Popen(args + ["-st"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    # Read to the end without closing standard input (that would be the end
    # of input this case must do without); the timer stands in for a timeout.
    watchdog = threading.Timer(60, single.kill)
    watchdog.start()
    try:
        out = single.stdout.read()
        status = single.wait()
    finally:
        watchdog.cancel()
        single.stdin.close()
        single.stdout.close()
    assert status == 0
    assert len(TIMINGS.findall(out.decode(errors="replace"))) == 1


@pytest.mark.parametrize("qtype, file_type", [("f16", 1), ("q8_0", 7), ("q4_k_m", 15), ("q4_0", 2)])
def test_quantized_models_load_in_cli(real_llama, tiny_gguf, tmp_path, qtype, file_type):
    import gguf

    out = tmp_path / f"tiny-{qtype}.gguf"
    proc = run(real_llama / "llama-quantize", "--allow-requantize", tiny_gguf, out, qtype)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert gguf.GGUFReader(str(out)).fields["general.file_type"].contents() == file_type
    cli = run(real_llama / "llama-cli", "-m", out, "--threads", "2", "--n-gpu-layers", "0",
              "--ctx-size", "512", "-p", "hi", "--n-predict", "4", "-st")
    assert cli.returncode == 0, cli.stderr.decode(errors="replace")
    assert len(TIMINGS.findall(cli.stdout.decode(errors="replace"))) == 1


@pytest.mark.parametrize("case", ["garbage", "onnx", "same path", "unknown type"])
def test_quantize_refusals_exit_1(real_llama, tiny_gguf, tmp_path, case):
    source = tmp_path / "in.gguf"
    source.write_bytes(tiny_gguf.read_bytes())
    target, qtype = tmp_path / "out.gguf", "q8_0"
    if case == "garbage":
        source.write_bytes(os.urandom(4096))
    elif case == "onnx":
        onnx = pytest.importorskip("onnx")
        from onnx import TensorProto, helper

        node = helper.make_node("Relu", ["x"], ["y"])
        graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
        onnx.save(helper.make_model(graph), str(source))
    elif case == "same path":
        target = source
    else:
        qtype = "q9_9"
    before = source.read_bytes()
    proc = run(real_llama / "llama-quantize", "--allow-requantize", source, target, qtype)
    assert proc.returncode == 1
    assert source.read_bytes() == before


def test_a_failed_quantize_destroys_an_existing_output(real_llama, tiny_gguf, tmp_path):
    # Why a driver must quantize to a fresh name and rename on success: the
    # output is opened (truncated) before the work that fails.
    q8 = tmp_path / "q8.gguf"
    assert run(real_llama / "llama-quantize", tiny_gguf, q8, "q8_0").returncode == 0
    existing = tmp_path / "existing.gguf"
    existing.write_bytes(tiny_gguf.read_bytes())
    proc = run(real_llama / "llama-quantize", q8, existing, "q4_0")  # no --allow-requantize
    assert proc.returncode == 1
    assert existing.read_bytes()[:4] != b"GGUF"


def test_bench_json_gives_one_record_per_test(real_llama, tiny_gguf):
    proc = run(real_llama / "llama-bench", "-m", tiny_gguf, "-t", "2", "-ngl", "0",
               "-p", "16", "-n", "8", "-r", "1", "-o", "json")
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    records = json.loads(proc.stdout)
    assert [(r["n_prompt"], r["n_gen"]) for r in records] == [(16, 0), (0, 8)]
    for record in records:
        assert record["avg_ts"] > 0 and record["n_threads"] == 2 and record["n_gpu_layers"] == 0
        assert len(record["samples_ts"]) == 1


def test_bench_load_failure_leaves_unterminated_json(real_llama, tmp_path):
    bad = tmp_path / "bad.gguf"
    bad.write_bytes(b"not a model")
    proc = run(real_llama / "llama-bench", "-m", bad, "-o", "json", "-p", "16", "-n", "8", "-r", "1")
    assert proc.returncode == 1
    assert proc.stdout == b"[\n"
    assert b"failed to load model" in proc.stderr

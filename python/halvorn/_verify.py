"""`halvorn verify`: runs a planned configuration once for real with the
runtime's own benchmark program and reads back what it measured.

Each external program runs in a session of its own within the time limit of
HALVORN_BENCH_TIMEOUT_S (600 s by default), as the module's own measurements
do; on expiry its whole process group is killed.  Standard output is read
as the program's answer; standard error is kept and its end shown when the
program fails.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Optional

from halvorn._report import TRTEXEC_PRECISION, VLLM_DTYPE, ollama_tag

TIMEOUT_VARIABLE = "HALVORN_BENCH_TIMEOUT_S"
DEFAULT_TIMEOUT_S = 600.0
PROMPT = "Summarize the following text in one sentence:"
# llama-bench: a prompt and a generation of this many tokens, repeated.
BENCH_PROMPT_TOKENS, BENCH_GEN_TOKENS, BENCH_REPETITIONS = 64, 32, 3

LLAMA_CPP_HINT = ("build llama.cpp (https://github.com/ggml-org/llama.cpp) and put the "
                  "directory that holds its programs on PATH")
INSTALL_HINTS = {
    "llama-bench": LLAMA_CPP_HINT,
    "trtexec": "install NVIDIA TensorRT (https://developer.nvidia.com/tensorrt) and put "
               "trtexec on PATH",
    "ollama": "install Ollama (https://ollama.com/download) and start it",
}


# The program that measures each runtime, as the progress note names it.
PROGRAMS = {"LlamaCpp": "llama-bench", "OnnxRuntime": "onnx_runner.py",
            "TensorRT": "trtexec", "Ollama": "ollama run --verbose", "Vllm": "the vllm package"}


class VerifyError(Exception):
    """The measurement could not be made; the message says why."""


@dataclass
class Measured:
    tokens_per_sec: float
    latency_ms: float
    peak_memory_mb: Optional[float]
    program: List[str]
    what: str
    details: Dict[str, Any] = field(default_factory=dict)

    def as_json(self) -> Dict[str, Any]:
        return {"tokens_per_sec": self.tokens_per_sec, "latency_ms": self.latency_ms,
                "peak_memory_mb": self.peak_memory_mb, "program": self.program,
                "what": self.what, **self.details}


@dataclass
class Run:
    status: int
    out: bytes
    err: bytes
    max_rss_mb: float


def time_limit_s(environ: Mapping[str, str] = os.environ) -> float:
    try:
        value = float(environ.get(TIMEOUT_VARIABLE, "").strip())
    except ValueError:
        return DEFAULT_TIMEOUT_S
    return value if math.isfinite(value) and 0.001 <= value < 1e9 else DEFAULT_TIMEOUT_S


def find_program(name: str) -> str:
    found = shutil.which(name)
    if found is None:
        raise VerifyError(f"verify needs {name}, which is not on PATH: {INSTALL_HINTS[name]}")
    return found


def _kill_group(proc: "subprocess.Popen[bytes]", fired: threading.Event) -> None:
    fired.set()
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


@contextlib.contextmanager
def _interrupts_held() -> Iterator[None]:
    """Holds Ctrl-C back while a child is being started and hands it on
    after: an interrupt that lands between the fork and Popen's return
    would lose the Popen object, and with it the only way to stop a child
    that leads its own session and would outlive us."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held: List[int] = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: held.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if held:
            # Raised again under the caller's own disposition, now that
            # the child can be stopped.
            signal.raise_signal(signal.SIGINT)


def run_program(argv: List[str], stdin: Optional[bytes] = None) -> Run:
    """Runs `argv` to its end and returns its status, outputs and peak
    resident memory (MiB)."""
    limit = time_limit_s()
    name = os.path.basename(argv[0])
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc: Optional["subprocess.Popen[bytes]"] = None
        timer: Optional[threading.Timer] = None
        fired = threading.Event()
        try:
            with _interrupts_held():
                try:
                    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin is not None
                                            else subprocess.DEVNULL, stdout=out, stderr=err,
                                            start_new_session=True)
                except OSError as error:
                    raise VerifyError(f"cannot start {name}: {error.strerror or error}") \
                        from None
            # Everything from here to the reaping is inside the try: even
            # starting the timer waits for its thread, and an interrupt
            # anywhere must stop the child.
            timer = threading.Timer(limit, _kill_group, (proc, fired))
            timer.daemon = True
            timer.start()
            if stdin is not None:
                assert proc.stdin is not None
                try:
                    proc.stdin.write(stdin)
                    proc.stdin.close()
                except BrokenPipeError:
                    pass
            # wait4, not Popen.wait: it also tells the program's peak memory.
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
        except BaseException:
            if proc is not None and proc.returncode is None:
                _kill_group(proc, threading.Event())
                proc.wait()
            raise
        finally:
            if timer is not None:
                timer.cancel()
        if fired.is_set():
            raise VerifyError(f"{name} did not finish within {limit:g} s "
                              f"(set {TIMEOUT_VARIABLE} to allow longer)")
        out.seek(0)
        err.seek(0)
        return Run(proc.returncode, out.read(), err.read(), usage.ru_maxrss / 1024.0)


def _tail(data: bytes, lines: int = 5) -> str:
    text = data.decode("utf-8", errors="replace").strip()
    return " | ".join(text.splitlines()[-lines:]) if text else "(nothing on standard error)"


def _failed(name: str, run: Run) -> VerifyError:
    how = f"exit status {run.status}" if run.status >= 0 else f"signal {-run.status}"
    return VerifyError(f"{name} failed ({how}): {_tail(run.err)}")


def _program_text(argv: List[str]) -> str:
    return " ".join(shlex.quote(a) for a in argv)


# --- one function per runtime -----------------------------------------------------------


def llama_cpp(model: str, config: Mapping[str, Any]) -> Measured:
    program = find_program("llama-bench")
    argv = [program, "-m", model, "-t", str(config["threads"]), "-ngl",
            str(config["gpu_layers"]), "-b", str(config["batch_size"]),
            "-p", str(BENCH_PROMPT_TOKENS), "-n", str(BENCH_GEN_TOKENS),
            "-r", str(BENCH_REPETITIONS), "-o", "json"]
    run = run_program(argv)
    if run.status != 0:
        raise _failed("llama-bench", run)
    try:
        records = json.loads(run.out)
        generation = next(r for r in records if r["n_prompt"] == 0 and r["n_gen"] > 0)
        prompt = next((r for r in records if r["n_prompt"] > 0 and r["n_gen"] == 0), None)
        tps = float(generation["avg_ts"])
    except (ValueError, TypeError, KeyError, StopIteration):
        raise VerifyError("llama-bench printed no generation figures: "
                          + run.out.decode("utf-8", errors="replace")[:200]) from None
    details: Dict[str, Any] = {"tokens_per_sec_stddev": generation.get("stddev_ts")}
    if prompt is not None:
        details["prompt_tokens_per_sec"] = prompt.get("avg_ts")
    return Measured(tps, 1000.0 / tps if tps > 0 else math.inf, run.max_rss_mb, argv,
                    f"llama-bench: {BENCH_GEN_TOKENS} generated tokens, "
                    f"{BENCH_REPETITIONS} repetitions; memory is the program's peak resident set",
                    details)


def onnx_runtime(model: str, config: Mapping[str, Any]) -> Measured:
    runner = Path(__file__).resolve().parent / "onnx_runner.py"
    if not runner.is_file():
        raise VerifyError(f"{runner} is missing: reinstall halvorn")
    request = {"batch_size": config["batch_size"],
               "execution_provider": "CUDAExecutionProvider" if config["gpu_layers"]
               else "CPUExecutionProvider",
               "model_path": model, "prompt_tokens": 50, "threads": config["threads"]}
    argv = [sys.executable, str(runner)]
    check = run_program(argv + ["--check"])
    if check.status != 0:
        raise VerifyError(f"verify needs the onnxruntime Python package in {sys.executable}: "
                          f"{sys.executable} -m pip install onnxruntime")
    run = run_program(argv, json.dumps(request, sort_keys=True,
                                       separators=(",", ":")).encode())
    if run.status != 0:
        raise _failed("onnx_runner.py", run)
    try:
        answer = json.loads(run.out)
    except ValueError:
        raise VerifyError("onnx_runner.py answered: "
                          + run.out.decode("utf-8", errors="replace")[:200]) from None
    if "error" in answer:
        raise VerifyError(f"onnx_runner.py: {answer['error']}")
    return Measured(float(answer["tokens_per_sec"]), float(answer["latency_ms"]),
                    float(answer["peak_memory_mb"]), argv,
                    "onnx_runner.py: one run of the whole batch of 50-token inputs, which is "
                    "what its latency covers; memory as the runner reports it")


_TRT_THROUGHPUT = re.compile(r"Throughput:\s*([0-9.eE+-]+)")
_TRT_LATENCY = re.compile(r"Latency:.*?mean\s*=\s*([0-9.eE+-]+)")
_TRT_MEMORY = re.compile(r"GPU Memory:\s*([0-9]+)")


def tensorrt(model: str, config: Mapping[str, Any]) -> Measured:
    program = find_program("trtexec")
    argv = [program, f"--onnx={model}", TRTEXEC_PRECISION[config["quantization"]],
            f"--batch={config['batch_size']}", "--workspace=4096", "--iterations=10",
            "--warmUp=2000", "--duration=0"]
    run = run_program(argv)
    if run.status != 0:
        raise _failed("trtexec", run)
    text = run.out.decode("utf-8", errors="replace")
    throughput, latency = _TRT_THROUGHPUT.search(text), _TRT_LATENCY.search(text)
    if throughput is None or latency is None:
        raise VerifyError("trtexec printed no throughput or mean latency")
    memory = _TRT_MEMORY.search(text)
    return Measured(float(throughput.group(1)), float(latency.group(1).rstrip(",")),
                    float(memory.group(1)) if memory else None, argv,
                    "trtexec: 10 timed inferences (throughput in inferences per second)")


_EVAL_RATE = re.compile(r"^\s*eval rate:\s*([0-9.]+)\s*tokens/s", re.M)


def ollama(model_path: str, config: Mapping[str, Any]) -> Measured:
    program = find_program("ollama")
    tag = ollama_tag(model_path)
    argv = [program, "run", tag, PROMPT, "--verbose"]
    run = run_program(argv)
    if run.status != 0:
        raise VerifyError(f"{_failed('ollama', run)} (Ollama must know the model as '{tag}'; "
                          "the command that `halvorn optimize` prints creates it)")
    found = _EVAL_RATE.search(run.err.decode("utf-8", errors="replace"))
    if found is None:
        raise VerifyError("ollama printed no eval rate")
    tps = float(found.group(1))
    return Measured(tps, 1000.0 / tps if tps > 0 else math.inf, None, argv,
                    "ollama run --verbose: one answer to a short prompt "
                    "(the server's memory is not seen)")


def vllm(model: str, config: Mapping[str, Any]) -> Measured:
    program = (
        "import json, time\n"
        "from vllm import LLM, SamplingParams\n"
        f"llm = LLM(model={model!r}, dtype={VLLM_DTYPE[config['quantization']]!r}, "
        "max_model_len=512)\n"
        "t0 = time.perf_counter()\n"
        f"out = llm.generate([{PROMPT!r}], SamplingParams(max_tokens=50))\n"
        "elapsed = time.perf_counter() - t0\n"
        "tokens = sum(len(o.outputs[0].token_ids) for o in out)\n"
        "print(json.dumps({'tokens': tokens, 'elapsed_s': elapsed}))\n"
    )
    check = run_program([sys.executable, "-c", "import vllm"])
    if check.status != 0:
        raise VerifyError(f"verify needs the vllm Python package in {sys.executable}: "
                          f"{sys.executable} -m pip install vllm")
    argv = [sys.executable, "-c", program]
    run = run_program(argv)
    if run.status != 0:
        raise _failed("vLLM", run)
    try:
        answer = json.loads(run.out.decode("utf-8", errors="replace").strip().splitlines()[-1])
        tokens, elapsed = int(answer["tokens"]), float(answer["elapsed_s"])
    except (ValueError, KeyError, IndexError, TypeError):
        raise VerifyError("the vLLM program printed no result") from None
    if tokens <= 0 or elapsed <= 0:
        raise VerifyError("vLLM generated nothing")
    return Measured(tokens / elapsed, elapsed * 1000.0 / tokens, run.max_rss_mb,
                    [sys.executable, "-c", "<vLLM generation of 50 tokens>"],
                    "vLLM: one generation of up to 50 tokens; memory is the process's peak "
                    "resident set")


def measure(result: Mapping[str, Any], model_path: str, output_path: Optional[str]) -> Measured:
    """Measures the planned configuration of `result` (the result's JSON)."""
    config = result["config"]
    runtime = config["runtime"]
    if runtime == "LlamaCpp":
        return llama_cpp(output_path if output_path is not None else model_path, config)
    if runtime == "OnnxRuntime":
        return onnx_runtime(model_path, config)
    if runtime == "TensorRT":
        return tensorrt(model_path, config)
    if runtime == "Ollama":
        return ollama(model_path, config)
    if runtime == "Vllm":
        return vllm(model_path, config)
    raise VerifyError(f"verify cannot measure the runtime {runtime}")


def program_text(measured: Measured) -> str:
    return _program_text(measured.program)

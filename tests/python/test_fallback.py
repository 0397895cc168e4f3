"""optimize()'s measured fallback end to end, checked against plan_oracle.

Every test sets a latency ceiling below every estimate, so the planner
falls back to the cartesian grid and measures it for real through the
runtimes' programs.  Those are fakes (fake_programs.py) written into a
temporary bin directory that is all of PATH; the oracle is given the same
description of them and predicts every measurement, every line printed
after the plan and the answer or the error text.  Where no fake can stand
in, the real onnx_runner.py measures a small model with onnxruntime.

As in test_optimize.py, the machine the planner saw is the profile's CPU
with the available memory printed on its "[Stage 1/4]" line.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import fake_programs as fakes
import halvorn
import plan_oracle as oracle
from fake_programs import Reply
from gguf_fixtures import gguf_bytes

REPO = Path(__file__).resolve().parents[2]
DASH = "\u2014"
NO_QUANTIZER = ("[halvorn] Warning: quantization failed: llama-quantize not found "
                f"{DASH} install llama.cpp to enable model quantization")
CACHE_HIT = (f"[halvorn] Cache hit {DASH} returning stored result "
             "(use --no-cache to force re-run)")
LIMIT = 1.0  # ms: far below any estimate, above what the fakes report
CPU_PROVIDER, GPU_PROVIDER = "CPUExecutionProvider", "CUDAExecutionProvider"
ROCM_ARGS = "--showproductname --showmeminfo vram --csv"


# --- fixtures ----------------------------------------------------------------------------


@dataclass
class Env:
    bin: Path
    home: Path
    work: Path
    monkeypatch: pytest.MonkeyPatch

    def log(self):
        return fakes.Log(self.work / "runs.log", self.work / "pids.log")


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(tmp_path / "bin", tmp_path / "home", tmp_path / "work", monkeypatch)
    for d in (e.bin, e.home, e.work):
        d.mkdir()
    monkeypatch.setenv("PATH", str(e.bin))
    monkeypatch.setenv("HOME", str(e.home))
    monkeypatch.delenv("HALVORN_DEV_DIR", raising=False)
    monkeypatch.delenv("HALVORN_BENCH_TIMEOUT_S", raising=False)
    monkeypatch.chdir(e.work)
    return e


def write_gguf(path, metadata):
    path = Path(path)
    path.write_bytes(gguf_bytes(metadata))
    return path


def shaped(ffn, params):
    return {"general.architecture": "llama", "general.parameter_count": params,
            "llama.embedding_length": 4096, "llama.feed_forward_length": ffn}


def write_onnx(path, elements=1_000_000):
    """A model whose one initializer holds `elements` elements by its shape
    alone (only shapes are read while planning; the fakes never open it)."""
    pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    init = TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[elements])
    io = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [io],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
                              [init])
    path = Path(path)
    path.write_bytes(helper.make_model(graph).SerializeToString())
    return path


def detected_profile():
    return json.loads(halvorn.profile_hardware().to_json())


def thread_counts():
    return oracle.thread_counts(detected_profile()["cpu"]["core_count"])


# --- running optimize ----------------------------------------------------------------------


@dataclass
class Run:
    result: object
    error: RuntimeError | None
    lines: list[str]
    out: str


def optimize(capfd, *args, **kwargs):
    capfd.readouterr()
    try:
        result, error = halvorn.optimize(*args, **kwargs), None
    except RuntimeError as exc:
        result, error = None, exc
    out, err = capfd.readouterr()
    assert err == "" or err.endswith("\n"), "every line is complete"
    return Run(result, error, err.split("\n")[:-1] if err else [], out)


def machine_seen(run, profile, gpu):
    found = [m for m in map(re.compile(r"\[Stage 1/4\] .*, RAM=(\d+)MB").fullmatch, run.lines)
             if m]
    assert len(found) == 1, run.lines
    ram = int(found[0].group(1))
    assert abs(ram - profile["ram"]["available_mb"]) <= max(512, profile["ram"]["total_mb"] // 8)
    return oracle.Machine(profile["cpu"]["core_count"], profile["cpu"]["simd_level"], ram, gpu)


def result_json(config, metrics):
    return {"config": {"runtime": config.runtime, "quantization": config.quantization,
                       "threads": config.threads, "batch_size": config.batch_size,
                       "gpu_layers": config.gpu_layers},
            "metrics": {"tokens_per_sec": metrics.tokens_per_sec,
                        "latency_ms": metrics.latency_ms,
                        "peak_memory_mb": metrics.peak_memory_mb}}


def assert_text(actual, expected):
    """`expected` may hold oracle.ADDRESS where an adapter names its web address."""
    if not oracle.pattern(expected).fullmatch(actual):
        assert actual == expected


def as_written(lines):
    """Lines as they read back from standard error: a message that quotes a
    program's multi-line output spans several."""
    return "".join(line + "\n" for line in lines).split("\n")[:-1]


def assert_fallback(run, plan, fb, quantizer=(NO_QUANTIZER,)):
    n, k = len(plan.lines), len(fb.printed)
    assert run.lines[:n] == plan.lines
    # Inherited checks write while measurements overlap: in no fixed order.
    assert sorted(run.lines[n:n + k]) == sorted(fb.printed)
    rest = run.lines[n + k:]
    if fb.error is not None:
        assert run.result is None
        assert rest == as_written(fb.lines)
        assert_text(str(run.error), fb.error)
    else:
        assert run.error is None, run.error
        assert rest == as_written(fb.lines + list(quantizer))
        assert json.loads(run.result.to_json()) == result_json(fb.config, fb.metrics)
    assert run.out == ""


def run_fallback(env, capfd, model_path, declared, model, programs, gpu_arg="cpu", gpu=None,
                 limit=LIMIT, log=None, runner_script=False, time_limit=None, **kwargs):
    """Writes the fakes, runs optimize with a ceiling that forces the
    fallback and checks everything against the oracle; returns the run and
    the oracle's account of the fallback."""
    for program in programs:
        program.write(env.bin, log)
    if time_limit is not None:
        env.monkeypatch.setenv("HALVORN_BENCH_TIMEOUT_S", time_limit)
    profile = detected_profile()
    run = optimize(capfd, str(model_path), declared, gpu=gpu_arg, max_latency_ms=limit,
                   use_cache=kwargs.pop("use_cache", False), **kwargs)
    machine = machine_seen(run, profile, gpu)
    plan = oracle.plan(model, machine, limit)
    assert plan.falls_back, "the ceiling must be below every estimate"
    world = fakes.world(model_path, programs, runner_script=runner_script,
                        time_limit=time_limit)
    fb = oracle.fallback(model, machine, limit, world)
    assert_fallback(run, plan, fb)
    return run, fb


# --- program outputs ------------------------------------------------------------------------


def llama_report(tps, ms_per_token, prompt=None):
    """What llama-cli prints on standard output: the prompt line (when
    given as (tps, ms)) comes first, as in real reports."""
    out = "The sentence.\n\n"
    if prompt:
        out += ("llama_perf_context_print: prompt eval time =      61.91 ms /    10 tokens "
                f"( {prompt[1]} ms per token, {prompt[0]} tokens per second)\n")
    out += ("llama_perf_context_print:        eval time =     789.01 ms /    49 runs   "
            f"( {ms_per_token} ms per token, {tps} tokens per second)\n")
    return out


def ollama_statistics(rate, duration, prompt=False):
    out = "total duration:       1.2s\nload duration:        12ms\n"
    if prompt:
        out += ("prompt eval count:    10 token(s)\nprompt eval duration: 45.6ms\n"
                "prompt eval rate:     219.30 tokens/s\n")
    return out + (f"eval count:           50 token(s)\neval duration:        {duration}\n"
                  f"eval rate:            {rate} tokens/s\n")


def trtexec_report(qps, mean, memory=None):
    out = ("&&&& RUNNING TensorRT.trtexec\n[I] === Performance summary ===\n"
           f"[I] Throughput: {qps} qps\n"
           f"[I] Latency: min = 0.05 ms, max = 0.9 ms, mean = {mean} ms, median = {mean} ms\n")
    if memory is not None:
        out += f"[I] GPU Memory: {memory} MiB\n"
    return out


def vllm_line(tps, elapsed_s):
    return json.dumps({"tokens": 50, "elapsed_s": elapsed_s, "tps": tps}) + "\n"


def onnx_line(tps, latency, peak):
    return json.dumps({"tokens_per_sec": tps, "latency_ms": latency, "peak_memory_mb": peak})


# --- 1. GGUF: llama-cli and ollama -----------------------------------------------------------


def gguf_model(env, ram, shape="compute-bound"):
    """A compute-bound model (F16 first in the grid) too large for F16 in
    90 % of the memory but not for Q8_0, or a small balanced one."""
    if shape == "compute-bound":
        meta = shaped(32768, int(0.7 * ram * 1e6))
    else:
        meta = shaped(14336, 1_000_000)
    path = write_gguf(env.work / "m.gguf", meta)
    return path, oracle.model_from_gguf(meta)


def llama_by_threads(path, threads, replies, default=Reply(stdout="no timing\n")):
    """A fake llama-cli whose reply for the i-th thread count is replies[i]."""
    return fakes.LlamaCli(path, {(t, 0): r for t, r in zip(threads, replies)}, default)


def measured_both(path, threads):
    return [llama_by_threads(path, threads, [
        Reply(stdout=llama_report("30.5", "0.5")),
        Reply(stdout=llama_report("60.25", "0.9")),
        Reply(stdout=llama_report("90.0", "5.0"))]),  # the fastest breaks the ceiling
        fakes.Ollama(path, Reply(stderr=ollama_statistics("41.67", "0.0004s")))]


def ollama_only(path, threads):
    return [fakes.Ollama(path, Reply(stderr=ollama_statistics("41.67", "0.0004s")))]


def llama_partly_failing(path, threads):
    return [llama_by_threads(path, threads, [
        Reply(status=1, stderr="\n  error: out of memory at 1 thread  \n"),
        Reply(stdout=llama_report("60.25", "0.9")),
        Reply(stdout=llama_report("75.0", "0.2"))])]


def all_failing(path, threads):
    return [fakes.LlamaCli(path, default=Reply(stdout="generated text only\n")),
            fakes.Ollama(path, Reply(status=1, stderr="Error: model 'm' not found\n"))]


def ollama_failing(path, threads):
    return [fakes.Ollama(path, Reply(status=1, stderr="Error: model 'm' not found\n"))]


def too_slow(path, threads):
    # The prompt lines come first and decide: their figures break the ceiling.
    return [fakes.LlamaCli(path, default=Reply(stdout=llama_report(
                "900.0", "0.1", prompt=("161.52", "6.19")))),
            fakes.Ollama(path, Reply(stderr=ollama_statistics("500.0", "0.0001s", prompt=True)))]


def broken_version(path, threads):
    # --version failing or silent does not stop a measurement.
    program = llama_by_threads(path, threads, [Reply(stdout=llama_report("30.5", "0.5"))] * 3)
    program.version = Reply(status=3, stderr="unknown option\n")
    return [program]


GGUF_CASES = [
    pytest.param(measured_both, "compute-bound",
                 lambda fb: (fb.config.runtime, fb.config.quantization) == ("LlamaCpp", "Q8_0"),
                 id="both-measured-memory-and-ceiling-filter"),
    pytest.param(ollama_only, "compute-bound",
                 lambda fb: fb.config.runtime == "Ollama" and fb.lines[0].startswith(
                     "[halvorn] llama-cli not found"),
                 id="llama-cli-missing-estimates-lose-to-ollama"),
    pytest.param(llama_partly_failing, "balanced",
                 lambda fb: fb.config.runtime == "LlamaCpp" and not any(
                     "using hardware-aware estimates" in line for line in fb.lines),
                 id="llama-cli-partly-failing-ollama-missing"),
    pytest.param(all_failing, "balanced", lambda fb: "all benchmark attempts failed" in fb.error,
                 id="every-measurement-fails"),
    pytest.param(ollama_failing, "balanced",
                 lambda fb: "binaries are missing: llama-cli\n" in fb.error,
                 id="llama-cli-missing-ollama-failing"),
    pytest.param(lambda path, threads: [], "balanced",
                 lambda fb: "missing: llama-cli, ollama\n" in fb.error, id="both-missing"),
    pytest.param(too_slow, "balanced",
                 lambda fb: fb.error.startswith("cartesian fallback also failed: no valid "
                                                "configuration found"),
                 id="measured-but-slower-than-the-ceiling"),
    pytest.param(broken_version, "balanced", lambda fb: fb.config.runtime == "LlamaCpp",
                 id="version-probe-failing"),
]


@pytest.mark.parametrize("programs, shape, shows", GGUF_CASES)
def test_gguf_fallback(env, capfd, programs, shape, shows):
    threads = thread_counts()
    path, model = gguf_model(env, detected_profile()["ram"]["available_mb"], shape)
    _, fb = run_fallback(env, capfd, path, "gguf", model, programs(str(path), threads))
    assert shows(fb)


def test_each_measurement_probes_warms_up_and_measures(env, capfd):
    path, model = gguf_model(env, detected_profile()["ram"]["available_mb"])
    log = env.log()
    _, fb = run_fallback(env, capfd, path, "gguf", model,
                         measured_both(str(path), thread_counts()), log=log)
    runs = [(program, key) for what, _, _, _, program, key in log.entries() if what == "start"]
    llama = [c for c in fb.candidates if c.runtime == "LlamaCpp"]
    # Per candidate: the version probe, a warm-up run and the measured run.
    assert sorted(runs) == sorted(
        [("llama-cli", "--version")] * len(llama) +
        [("llama-cli", f"{c.threads}/0") for c in llama] * 2 +
        [("ollama", "run")] * 2 * len(llama))


# The timing report: the classic "eval time" line, or the bracketed line of
# newer builds when no classic line qualifies.
CLASSIC = ("llama_perf_context_print:        eval time =     30.50 ms /    49 runs   "
           "(    0.61 ms per token,  1639.34 tokens per second)\n")
PROMPT_FIRST = ("llama_perf_context_print: prompt eval time =   1.90 ms /    10 tokens "
                "(    0.19 ms per token,  5263.16 tokens per second)\n" + CLASSIC)
BRACKETED = "[ Prompt: 1045.1 t/s | Generation: 4645.9 t/s ]\n"


@pytest.mark.parametrize("stdout, timing", [
    (CLASSIC, (1639.34, 0.61)),
    (PROMPT_FIRST, (5263.16, 0.19)),
    (CLASSIC.replace("\n", "\r\n"), (1639.34, 0.61)),
    ("> Summarize\nThe sentence.\n\n" + BRACKETED + "Exiting...\n", (4645.9, 1000 / 4645.9)),
    (BRACKETED + CLASSIC, (1639.34, 0.61)),
    (CLASSIC.replace("1639.34 tokens", "1639.34, tokens") + BRACKETED, None),
    (CLASSIC.replace("0.61 ms per token", "0.61 ms each") + BRACKETED, None),
    ("llama_perf_context_print: eval time = 30.50 ms / 49 runs\n" + BRACKETED,
     (4645.9, 1000 / 4645.9)),
    ("[ Prompt: 1045.1 t/s | Generation: n/a t/s ]\n", None),
    ("", None),
], ids=["classic", "prompt-line-first", "crlf", "bracketed", "classic-before-bracketed-wins",
        "classic-unparseable-hides-bracketed", "classic-without-ms-per-token",
        "eval-line-without-rate-is-skipped", "bracketed-without-number", "empty"])
def test_llama_timing_report(env, capfd, stdout, timing):
    assert oracle.llama_timing(stdout) == timing
    path, model = gguf_model(env, 0, "balanced")
    _, fb = run_fallback(env, capfd, path, "gguf", model,
                         [fakes.LlamaCli(str(path), default=Reply(stdout=stdout))])
    assert (fb.error is None) == (timing is not None)


def test_timing_on_standard_error_is_not_read(env, capfd):
    path, model = gguf_model(env, 0, "balanced")
    _, fb = run_fallback(env, capfd, path, "gguf", model,
                         [fakes.LlamaCli(str(path), default=Reply(stderr=CLASSIC))])
    assert "could not parse timing output from llama-cli" in fb.error


@pytest.mark.parametrize("content, shows", [
    (b"PK\x03\x04rest of a zip", "file does not start with GGUF magic bytes (got [80, 75, 3, 4])"),
], ids=["zip-file"])
def test_model_that_is_not_gguf(env, capfd, content, shows):
    # The planner reads nothing from it; llama-cli is found and probed, then
    # the model check fails every llama.cpp configuration.
    path = env.work / "m.gguf"
    path.write_bytes(content)
    _, fb = run_fallback(env, capfd, path, "gguf", oracle.Model("gguf"),
                         [fakes.LlamaCli(str(path), default=Reply(stdout=CLASSIC))])
    assert shows in fb.error


# --- 2. ONNX: onnx_runner.py, trtexec and vLLM -------------------------------------------------


def onnx_replies(path, threads, cpu, gpu):
    """Fake onnx_runner answers for every request the grid can send."""
    replies = {}
    for t in threads:
        for layers, reply in ((0, cpu), (1, gpu)):
            config = oracle.Config("OnnxRuntime", "F16", t, 512, layers)
            replies[oracle.onnx_request(path, config)] = reply
    return replies


def onnx_all_measured(path, threads):
    return [
        fakes.NvidiaSmi(compute_cap=Reply(stdout="8.9\n")),
        fakes.Trtexec(path, {"--fp16": Reply(stdout=trtexec_report("523.1", "0.2", 2048)),
                             # faster, but its memory breaks the budget
                             "--int8": Reply(stdout=trtexec_report("900.0", "0.1", 10**12))}),
        fakes.Python3(path, vllm_check=Reply(),
                      vllm={"float16": Reply(stdout=vllm_line(700.0, 0.0005)),
                            # fastest of all, but a whole generation breaks the ceiling
                            "float8_e4m3fn": Reply(stdout=vllm_line(5000.0, 0.002))},
                      onnx_check=Reply(),
                      onnx=onnx_replies(path, threads, Reply(stdout=onnx_line(100.0, 0.5, 64)),
                                        Reply(stdout=onnx_line(300.0, 0.25, 80)))),
    ]


def onnx_old_gpu_no_vllm(path, threads):
    return [
        fakes.NvidiaSmi(compute_cap=Reply(stdout="6.1\n8.9\n")),
        fakes.Trtexec(path, {"--fp16": Reply(stdout=trtexec_report("523.1", "0.2"))}),
        fakes.Python3(path, onnx_check=Reply(),
                      onnx=onnx_replies(path, threads, Reply(stdout=onnx_line(100.0, 0.5, 64)),
                                        Reply(stdout="[120.5, 0.75, 96]"))),
    ]


def onnx_runner_unusable(path, threads):
    return [
        fakes.Python3(path, vllm_check=Reply(), vllm={"float16": Reply(stdout=vllm_line(
                          42.0, 0.0008)), "float8_e4m3fn": Reply(stdout="not json\n")},
                      onnx_check=Reply(status=1, stderr="onnx_runner.py: onnxruntime is not "
                                                        "usable: ImportError: no onnxruntime\n"),
                      onnx={}),
    ]


def onnx_everything_fails(path, threads):
    return [
        fakes.NvidiaSmi(compute_cap=Reply(stdout="N/A\n")),
        fakes.Trtexec(path, {"--fp16": Reply(stdout=trtexec_report("523.1", "0.2").replace(
                                 "mean = 0.2 ms", "mean: 0.2 ms")),
                             "--int8": Reply(status=2, stderr="[E] Engine build failed\n")}),
        fakes.Python3(path, vllm_check=Reply(),
                      vllm={"float16": Reply(stdout=vllm_line(0.0, 0.0)),
                            "float8_e4m3fn": Reply(status=1, stderr='INFO start\n'
                                                   '{"error": "CUDA out of memory"}\n')},
                      onnx_check=Reply(),
                      onnx=onnx_replies(path, threads,
                                        Reply(stdout='{"error": "cannot load model"}'),
                                        Reply(stdout=onnx_line(100.0, 0.5, 64.5)))),
    ]


def onnx_nothing_installed(path, threads):
    return [fakes.NvidiaSmi(compute_cap=Reply(stdout="8.9\n"))]


def onnx_script_not_found(path, threads):
    return [fakes.Python3(path, vllm_check=Reply(status=1, stderr="Traceback (most recent call "
                                                 "last):\nImportError: libcudart.so.12\n"))]


FAKE_4070 = oracle.Gpu("NVIDIA GeForce RTX 4070", 12282, (8, 9))
MI210 = oracle.Gpu("AMD Instinct MI210", 16368, None, "Amd")

ONNX_CASES = [
    pytest.param(onnx_all_measured, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: fb.config.runtime == "Vllm", id="all-measured"),
    pytest.param(onnx_old_gpu_no_vllm, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: fb.config.runtime == "OnnxRuntime" and fb.config.gpu_layers > 0,
                 id="old-gpu-and-no-vllm"),
    pytest.param(onnx_runner_unusable, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: fb.config.runtime == "Vllm" and len(fb.printed) > 0,
                 id="runner-check-fails"),
    pytest.param(onnx_everything_fails, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: "all benchmark attempts failed" in fb.error, id="everything-fails"),
    pytest.param(onnx_nothing_installed, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: "missing: python3, trtexec\n" in fb.error, id="nothing-installed"),
    pytest.param(onnx_script_not_found, "4090", oracle.GPU_CATALOGUE["4090"], False,
                 lambda fb: "missing: onnx_runner.py, trtexec, vllm\n" in fb.error,
                 id="runner-script-not-found"),
    pytest.param(onnx_all_measured, None, FAKE_4070, True,
                 lambda fb: fb.config.runtime == "Vllm", id="detected-nvidia"),
    pytest.param(onnx_all_measured, None, MI210, True,
                 lambda fb: not any(c.runtime == "TensorRT" for c in fb.candidates),
                 id="detected-amd-has-no-tensorrt"),
    pytest.param(onnx_all_measured, "cpu", None, True,
                 lambda fb: {c.runtime for c in fb.candidates} == {"OnnxRuntime"},
                 id="no-gpu"),
]


@pytest.mark.parametrize("programs, gpu_arg, gpu, runner_script, shows", ONNX_CASES)
def test_onnx_fallback(env, capfd, programs, gpu_arg, gpu, runner_script, shows):
    if gpu is FAKE_4070:
        fakes.write_script(env.bin, "nvidia-smi", "printf 'NVIDIA GeForce RTX 4070, 12282, 8.9\\n'")
    if gpu is MI210:
        fakes.write_script(env.bin, "rocm-smi",
                           f'[ "$*" = "{ROCM_ARGS}" ] || exit 64\n'
                           "printf 'device,Card series,VRAM Total Memory (B)\\n"
                           "card0,AMD Instinct MI210,17163091968\\n'")
    if runner_script:
        env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    path = write_onnx(env.work / "m.onnx")
    fake_list = programs(str(path), thread_counts())
    if gpu is FAKE_4070:  # the detection answer must survive the fake's own
        for p in fake_list:
            if isinstance(p, fakes.NvidiaSmi):
                p.detect_line = "NVIDIA GeForce RTX 4070, 12282, 8.9"
    _, fb = run_fallback(env, capfd, path, "onnx", oracle.model_from_onnx(1_000_000),
                         fake_list, gpu_arg=gpu_arg, gpu=gpu, runner_script=runner_script)
    assert shows(fb)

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
import math
import os
import re
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import fake_programs as fakes
import halvorn
import plan_oracle as oracle
from fake_programs import Reply
from gguf_fixtures import gguf_bytes
from optimize_runs import optimize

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


def machine_now(gpu=None):
    """The machine as detected now, for planning before a call."""
    profile = detected_profile()
    return oracle.Machine(profile["cpu"]["core_count"], profile["cpu"]["simd_level"],
                          profile["ram"]["available_mb"], gpu)


# --- running optimize ----------------------------------------------------------------------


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
                 limit=LIMIT, log=None, runner_script=False, time_limit=None,
                 quantizer=(NO_QUANTIZER,), **kwargs):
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
    assert_fallback(run, plan, fb, quantizer)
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
    # Dots and underscores become dashes in the Ollama tag.
    path = write_gguf(env.work / "Llama-3.2-1B.Q4_K_M.gguf", meta)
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


def not_a_number(path, threads):
    # What llama-cli prints after dividing by a zero time or token count.
    return [llama_by_threads(path, threads, [
        Reply(stdout=llama_report("nan", "0.5")),
        Reply(stdout=llama_report("inf", "0.00")),
        Reply(stdout=llama_report("30.5", "0.5"))]),
        fakes.Ollama(path, Reply(stderr="eval duration: 0s\neval rate: +Inf tokens/s\n"))]


def unstartable(path, threads):
    return [fakes.Unstartable("llama-cli"), fakes.Unstartable("ollama")]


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
    pytest.param(not_a_number, "balanced",
                 lambda fb: fb.config.threads == thread_counts()[-1],
                 id="inf-and-nan-are-no-measurement"),
    pytest.param(unstartable, "balanced",
                 lambda fb: "all benchmark attempts failed" in fb.error, id="unstartable"),
]


@pytest.mark.parametrize("programs, shape, shows", GGUF_CASES)
def test_gguf_fallback(env, capfd, programs, shape, shows):
    threads = thread_counts()
    path, model = gguf_model(env, detected_profile()["ram"]["available_mb"], shape)
    _, fb = run_fallback(env, capfd, path, "gguf", model, programs(str(path), threads))
    assert shows(fb)


def test_gpu_layers_reach_llama_cli(env, capfd):
    # A 7B model on an 8 GiB card: F16 does not fit the VRAM budget, and
    # the layer ladder runs 0, 4, 9, 14, 19; llama-cli is fastest with most.
    meta = shaped(11008, 7_000_000_000)
    path = write_gguf(env.work / "m.gguf", meta)
    gpu = oracle.GPU_CATALOGUE["3070"]
    threads = thread_counts()
    llama = fakes.LlamaCli(str(path), {
        (t, layers): Reply(stdout=llama_report(f"{100 + layers}.5", "0.5"))
        for t in threads for layers in (0, 4, 9, 14, 19)})
    _, fb = run_fallback(env, capfd, path, "gguf", oracle.model_from_gguf(meta), [llama],
                         gpu_arg="3070", gpu=gpu)
    assert {c.gpu_layers for c in fb.candidates} == {0, 4, 9, 14, 19}
    assert "F16" not in {c.quantization for c in fb.candidates}
    assert (fb.config.gpu_layers, fb.metrics.tokens_per_sec) == (19, 119.5)


def test_no_pair_fits_the_vram_budget(env, capfd):
    # 20 x 10^9 parameters: even Q4 weights (10000 MB) exceed 90 % of 8 GiB.
    meta = shaped(14336, 20_000_000_000)
    path = write_gguf(env.work / "m.gguf", meta)
    log = env.log()
    _, fb = run_fallback(env, capfd, path, "gguf", oracle.model_from_gguf(meta),
                         [fakes.LlamaCli(str(path), default=Reply(stdout=CLASSIC))],
                         gpu_arg="3070", gpu=oracle.GPU_CATALOGUE["3070"], log=log)
    assert fb.candidates == []
    assert fb.error.startswith("cartesian fallback also failed: no candidate configurations "
                               "generated for this hardware / model combination: ")
    assert log.entries() == [], "nothing is started"


def test_estimates_compete_with_measurements(env, capfd):
    # With a GPU the grid holds layer counts the Bayesian stage did not try;
    # a ceiling between its best estimate and the grid's best lets the
    # llama.cpp estimates (llama-cli missing) meet it, and the selection
    # weighs them against Ollama's measurements.
    gpu = oracle.GPU_CATALOGUE["4090"]
    path, model = gguf_model(env, 0, "balanced")
    machine = machine_now(gpu)
    bayes = oracle.plan(model, machine).metrics.latency_ms
    grid = min(oracle.estimate(c, model, machine).latency_ms
               for c in oracle.fallback_candidates(model, machine))
    if not grid < bayes:
        pytest.skip("the Bayesian stage found the grid's best estimate on this machine")
    slow_ollama = fakes.Ollama(str(path), Reply(stderr=ollama_statistics("10.5", "0.0004s")))
    _, fb = run_fallback(env, capfd, path, "gguf", model, [slow_ollama], gpu_arg="4090",
                         gpu=gpu, limit=(grid + bayes) / 2)
    assert fb.config.runtime == "LlamaCpp"
    assert fb.metrics == oracle.estimate(fb.config, model, machine_now(gpu))


def test_measured_answer_is_requantized(env, capfd):
    path, model = gguf_model(env, detected_profile()["ram"]["available_mb"])
    log = env.work / "quantize.log"
    fakes.write_script(env.bin, "llama-quantize",
                       f'for a in "$@"; do printf \'%s\\n\' "$a"; done > {fakes.q(log)}')
    run, fb = run_fallback(env, capfd, path, "gguf", model, measured_both(str(path),
                                                                          thread_counts()),
                           quantizer=())
    expected = str(env.work / "Llama-3.2-1B.Q4_K_M-optimized.gguf")
    assert fb.config.quantization == "Q8_0"
    assert log.read_text().split("\n")[:-1] == ["--allow-requantize", str(path), expected, "q8_0"]
    assert run.result.output_path == expected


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


@pytest.mark.parametrize("stderr, stats", [
    ("eval count: 50 token(s)\neval duration: 0.0004s\neval rate: 41.67 tokens/s\n",
     (41.67, 0.4)),
    ("eval duration: 0.0005ss\neval rate: 41.67 tokens/s\n", (41.67, 0.5)),
    ("eval duration: 0.4ms\neval rate: 5000 tokens/s\n", (5000.0, 0.2)),  # "0.4m": no number
    ("eval rate: 2500 tokens/s\r\n", (2500.0, 0.4)),
    ("eval rate: 2500 tokens/s\neval rate: 10 tokens/s\n", (2500.0, 0.4)),
    ("eval duration: 0.0004s\neval rate: fast tokens/s\n", None),
    ("eval duration: 0.0004s\neval rate: 41.67 tok/s\n", None),
    ("eval duration: +Infs\neval rate: 2500 tokens/s\n", (2500.0, 0.4)),
], ids=["seconds", "trailing-s-letters", "milliseconds-unread", "crlf-no-duration",
        "first-rate-line-decides", "rate-not-a-number", "no-rate-line",
        "infinite-duration-unread"])
def test_ollama_statistics(env, capfd, stderr, stats):
    assert oracle.ollama_stats(stderr) == (None if stats is None else pytest.approx(stats))
    path, model = gguf_model(env, 0, "balanced")
    _, fb = run_fallback(env, capfd, path, "gguf", model,
                         [fakes.Ollama(str(path), Reply(stdout="An answer.\n", stderr=stderr))])
    assert (fb.error is None) == (stats is not None)


def test_timing_on_standard_error_is_not_read(env, capfd):
    path, model = gguf_model(env, 0, "balanced")
    _, fb = run_fallback(env, capfd, path, "gguf", model,
                         [fakes.LlamaCli(str(path), default=Reply(stderr=CLASSIC))])
    assert "could not parse timing output from llama-cli" in fb.error


def zip_file(env):
    path = env.work / "m.gguf"
    path.write_bytes(b"PK\x03\x04rest of a zip")
    return path, oracle.Model("gguf")


def missing_file(env):
    return env.work / "missing.gguf", oracle.Model("gguf")


def onnx_declared_gguf(env):
    return write_onnx(env.work / "m.onnx"), oracle.model_from_onnx(1_000_000, declared="gguf")


@pytest.mark.parametrize("model_file, shows", [
    (zip_file, "file does not start with GGUF magic bytes (got [80, 75, 3, 4])"),
    (missing_file, "model load failed for '{path}': file not found"),
    (onnx_declared_gguf, "file does not start with GGUF magic bytes (got [8, "),
])
def test_model_the_adapters_refuse(env, capfd, model_file, shows):
    # The programs are found (llama-cli is probed) before the model is checked.
    path, model = model_file(env)
    _, fb = run_fallback(env, capfd, path, "gguf", model,
                         [fakes.LlamaCli(str(path), default=Reply(stdout=CLASSIC)),
                          fakes.Ollama(str(path), Reply(stderr=ollama_statistics("41.6", "1s")))])
    assert shows.format(path=path) in fb.error


# --- 2. ONNX: onnx_runner.py, trtexec and vLLM -------------------------------------------------


def onnx_replies(path, threads, cpu, gpu, batch=512):
    """Fake onnx_runner answers for every request the grid can send."""
    replies = {}
    for t in threads:
        for layers, reply in ((0, cpu), (1, gpu)):
            config = oracle.Config("OnnxRuntime", "F16", t, batch, layers)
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


def onnx_unstartable(path, threads):
    return [fakes.Unstartable("python3"), fakes.Unstartable("trtexec"),
            fakes.Unstartable("nvidia-smi")]


def onnx_small_batch(path, threads):
    # The key/value cache is over 30 % of the VRAM: every candidate asks
    # for batch 256, and only that is answered.
    return [fakes.Trtexec(path, {"--int8": Reply(stdout=trtexec_report("210.5", "0.5", 4096))},
                          batch=256),
            fakes.Python3(path, onnx_check=Reply(), onnx=onnx_replies(
                path, threads, Reply(stdout=onnx_line(100.0, 0.5, 64)),
                Reply(stdout=onnx_line(250.0, 0.5, 64)), batch=256))]


LLAMA_7B_LONG = {  # a 4 GiB key/value cache at 32768 tokens of context
    "general.architecture": "llama", "general.parameter_count": 7_000_000_000,
    "llama.context_length": 32768, "llama.block_count": 32, "llama.embedding_length": 4096,
    "llama.attention.head_count": 32, "llama.attention.head_count_kv": 8,
    "llama.feed_forward_length": 11008,
}


def gguf_declared_onnx(env):
    path = write_gguf(env.work / "m.gguf", LLAMA_7B_LONG)
    return path, oracle.model_from_gguf(LLAMA_7B_LONG, declared="onnx")


def small_onnx(env):
    return write_onnx(env.work / "m.onnx"), oracle.model_from_onnx(1_000_000)


FAKE_4070 = oracle.Gpu("NVIDIA GeForce RTX 4070", 12282, (8, 9))
MI210 = oracle.Gpu("AMD Instinct MI210", 16368, None, "Amd")

ONNX_CASES = [
    pytest.param(small_onnx, onnx_all_measured, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: fb.config.runtime == "Vllm", id="all-measured"),
    pytest.param(small_onnx, onnx_old_gpu_no_vllm, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: fb.config.runtime == "OnnxRuntime" and fb.config.gpu_layers > 0,
                 id="old-gpu-and-no-vllm"),
    pytest.param(small_onnx, onnx_runner_unusable, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: fb.config.runtime == "Vllm" and len(fb.printed) > 0,
                 id="runner-check-fails"),
    pytest.param(small_onnx, onnx_everything_fails, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: "all benchmark attempts failed" in fb.error, id="everything-fails"),
    pytest.param(small_onnx, onnx_nothing_installed, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: "missing: python3, trtexec\n" in fb.error, id="nothing-installed"),
    pytest.param(small_onnx, onnx_script_not_found, "4090", oracle.GPU_CATALOGUE["4090"], False,
                 lambda fb: "missing: onnx_runner.py, trtexec, vllm\n" in fb.error,
                 id="runner-script-not-found"),
    pytest.param(small_onnx, onnx_all_measured, None, FAKE_4070, True,
                 lambda fb: fb.config.runtime == "Vllm", id="detected-nvidia"),
    pytest.param(small_onnx, onnx_all_measured, None, MI210, True,
                 lambda fb: not any(c.runtime == "TensorRT" for c in fb.candidates),
                 id="detected-amd-has-no-tensorrt"),
    pytest.param(small_onnx, onnx_all_measured, "cpu", None, True,
                 lambda fb: {c.runtime for c in fb.candidates} == {"OnnxRuntime"},
                 id="no-gpu"),
    pytest.param(small_onnx, onnx_unstartable, "4090", oracle.GPU_CATALOGUE["4090"], True,
                 lambda fb: "could not invoke python3 for vLLM check" in fb.error,
                 id="unstartable"),
    pytest.param(gguf_declared_onnx, onnx_everything_fails, "3070", oracle.GPU_CATALOGUE["3070"],
                 True, lambda fb: [c.quantization for c in fb.candidates[:2]] == ["Int8"] * 2,
                 id="memory-bound-integer-pairs-first"),
    pytest.param(gguf_declared_onnx, onnx_small_batch, "3070", oracle.GPU_CATALOGUE["3070"], True,
                 lambda fb: fb.config.batch_size == 256 and fb.config.quantization == "Int8",
                 id="kv-cache-halves-the-batch"),
]


def runner_beside_installed_module():
    """An installed package carries onnx_runner.py beside the native module,
    where the lookup's last step always finds it."""
    import _halvorn
    return (Path(_halvorn.__file__).parent / "halvorn" / "onnx_runner.py").exists()


def skip_when_runner_is_installed():
    if runner_beside_installed_module():
        pytest.skip("the installed package's runner script is always found beside the module")


@pytest.mark.parametrize("model_file, programs, gpu_arg, gpu, runner_script, shows", ONNX_CASES)
def test_onnx_fallback(env, capfd, model_file, programs, gpu_arg, gpu, runner_script, shows):
    if not runner_script:
        skip_when_runner_is_installed()
    if gpu is FAKE_4070:
        fakes.write_script(env.bin, "nvidia-smi", "printf 'NVIDIA GeForce RTX 4070, 12282, 8.9\\n'")
    if gpu is MI210:
        fakes.write_script(env.bin, "rocm-smi",
                           f'[ "$*" = "{ROCM_ARGS}" ] || exit 64\n'
                           "printf 'device,Card series,VRAM Total Memory (B)\\n"
                           "card0,AMD Instinct MI210,17163091968\\n'")
    if runner_script:
        env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    path, model = model_file(env)
    fake_list = programs(str(path), thread_counts())
    if gpu is FAKE_4070:  # the detection answer must survive the fake's own
        for p in fake_list:
            if isinstance(p, fakes.NvidiaSmi):
                p.detect_line = "NVIDIA GeForce RTX 4070, 12282, 8.9"
    _, fb = run_fallback(env, capfd, path, "onnx", model, fake_list, gpu_arg=gpu_arg, gpu=gpu,
                         runner_script=runner_script)
    assert shows(fb)


@pytest.mark.parametrize("answer, shows", [
    (Reply(stdout='{"tokens_per_sec": 12.5, "latency_ms": 1, "peak_memory_mb": 512}'), None),
    (Reply(stdout='{"peak_memory_mb": 5, "latency_ms": 0.5, "tokens_per_sec": 7, "x": [1]}\n'),
     None),
    (Reply(stdout="[12.5, 0.5, 512]"), None),
    (Reply(stdout='{"tokens_per_sec": 12.5, "latency_ms": 0.5, "peak_memory_mb": 512.5}'),
     "unparseable onnx_runner output"),
    (Reply(stdout='{"tokens_per_sec": true, "latency_ms": 0.5, "peak_memory_mb": 5}'),
     "unparseable onnx_runner output"),
    (Reply(stdout='{"tokens_per_sec": 12.5, "latency_ms": 0.5}'),
     "unparseable onnx_runner output"),
    (Reply(stdout='loading\n{"tokens_per_sec": 12.5, "latency_ms": 0.5, "peak_memory_mb": 5}'),
     "unparseable onnx_runner output"),
    (Reply(stdout='{"tokens_per_sec": 12.5, "latency_ms": 0.5, "peak_memory_mb": 5} {}'),
     "unparseable onnx_runner output"),
    (Reply(stdout='{"error": "no such file"}'), "inference failed: no such file"),
    (Reply(stdout='{"error": "no such file"}', stderr="Traceback\n", status=1),
     "onnx_runner.py exited non-zero: Traceback"),
], ids=["integer-latency-equal-to-the-ceiling", "keys-in-any-order", "array",
        "fractional-memory", "boolean-rate", "missing-key", "log-line-first", "two-values",
        "error-answer", "non-zero-exit"])
def test_onnx_runner_answers(env, capfd, answer, shows):
    env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    path, model = small_onnx(env)
    _, fb = run_fallback(env, capfd, path, "onnx", model, [fakes.Python3(
        str(path), onnx_check=Reply(), onnx={}, onnx_default=answer)], runner_script=True)
    if shows is None:
        assert fb.config.runtime == "OnnxRuntime"
    else:
        assert shows in fb.error


def test_unusual_model_path_reaches_the_programs(env, capfd):
    # The fakes compare their arguments, the runner request (JSON string
    # escaping) and the Ollama tag (letters beyond ASCII stay) exactly.
    env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    directory = env.work / 'a "quoted"\tdir \\ \u00e9t\u00e9'
    directory.mkdir()
    threads = thread_counts()
    onnx_path = write_onnx(directory / "m.onnx")
    _, fb = run_fallback(env, capfd, onnx_path, "onnx", oracle.model_from_onnx(1_000_000),
                         [fakes.Python3(str(onnx_path), onnx_check=Reply(), onnx=onnx_replies(
                             str(onnx_path), threads, Reply(stdout=onnx_line(100.0, 0.5, 64)),
                             Reply()))], runner_script=True)
    assert fb.config.runtime == "OnnxRuntime"

    meta = shaped(14336, 1_000_000)
    gguf_path = write_gguf(directory / "M\u00f6del_v1.gguf", meta)
    assert oracle.ollama_tag(gguf_path) == "M\u00f6del-v1"
    _, fb = run_fallback(env, capfd, gguf_path, "gguf", oracle.model_from_gguf(meta),
                         [fakes.LlamaCli(str(gguf_path), default=Reply(stdout=CLASSIC)),
                          fakes.Ollama(str(gguf_path), Reply(stderr="eval rate: 2500 tokens/s\n"))])
    assert fb.config.runtime == "Ollama"


@pytest.mark.parametrize("path_variable, place", [
    ("~/bin", "home/bin"),
    (":/nonexistent", "work"),  # an empty entry is the current directory
    ("/nonexistent:{skipped}:{bin}", "bin"),
], ids=["tilde-is-home", "empty-entry", "skips-what-cannot-run"])
def test_programs_are_found_along_path(env, capfd, path_variable, place):
    skipped = env.work / "skipped"
    skipped.mkdir()
    (skipped / "llama-cli").write_text("#!/bin/sh\nexit 0\n")  # not executable
    (skipped / "ollama").mkdir()  # a directory
    env.monkeypatch.setenv("PATH", path_variable.format(skipped=skipped, bin=env.bin))
    directory = env.bin.parent / place
    directory.mkdir(exist_ok=True)
    path, model = gguf_model(env, 0, "balanced")
    llama = fakes.LlamaCli(str(path), default=Reply(stdout=CLASSIC))
    llama.write(directory)
    programs = [llama]
    if place == "bin":
        programs.append(fakes.Ollama(str(path), Reply(stderr="eval rate: 2500 tokens/s\n")))
    _, fb = run_fallback(env, capfd, path, "gguf", model, programs)
    assert fb.config.runtime == ("Ollama" if place == "bin" else "LlamaCpp")


@pytest.mark.parametrize("compute_cap, report, shows", [
    (Reply(stdout="7.5\n"), trtexec_report("523.1", "0.2"), None),
    (Reply(stdout="6.1\n"), trtexec_report("523.1", "0.2"),
     "TensorRT requires compute capability \u2265 7.0, found 6.x"),
    (Reply(stdout=" +6.+1 \r\n"), trtexec_report("523.1", "0.2"), "found 6.x"),
    (Reply(stdout="8.6\n6.1\n"), trtexec_report("523.1", "0.2"), None),
    (Reply(stdout="7\n"), trtexec_report("523.1", "0.2"), None),
    (Reply(stdout="N/A\n"), trtexec_report("523.1", "0.2"), None),
    (Reply(status=9, stdout="6.1\n"), trtexec_report("523.1", "0.2"), None),
    (Reply(stdout="8.9\n"), trtexec_report("523.1", "0.2", "2048.5"), None),
    (Reply(stdout="8.9\n"), trtexec_report("523.1", "0.2").replace(" ms, median", ", median"),
     None),
    (Reply(stdout="8.9\n"), "[I] Latency: mean: 0.1 ms\n" + trtexec_report("523.1", "0.2"),
     "could not parse latency from trtexec output"),
    (Reply(stdout="8.9\n"), trtexec_report("fast", "0.2"),
     "could not parse throughput from trtexec output"),
], ids=["7.5", "6.1", "signed-6.1", "first-gpu-counts", "no-dot", "n/a", "probe-fails",
        "fractional-memory", "mean-with-comma", "first-latency-line-decides", "no-throughput"])
def test_tensorrt_probe_and_report(env, capfd, compute_cap, report, shows):
    path, model = small_onnx(env)
    _, fb = run_fallback(env, capfd, path, "onnx", model,
                         [fakes.NvidiaSmi(compute_cap=compute_cap),
                          fakes.Trtexec(str(path), default=Reply(stdout=report))],
                         gpu_arg="4090", gpu=oracle.GPU_CATALOGUE["4090"])
    if shows is None:
        assert fb.config.runtime == "TensorRT"
    else:
        assert shows in fb.error


@pytest.mark.parametrize("dev_dir, found", [
    (".", True), ("tests/python", True), ("a/b/c/d", True), ("a/b/c/d/e", False),
], ids=["repository", "two-below", "four-below", "five-below"])
def test_runner_script_is_looked_up_from_the_development_directory(env, capfd, dev_dir,
                                                                     found):
    if not found:
        skip_when_runner_is_installed()
    env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO / dev_dir))
    path, model = small_onnx(env)
    threads = thread_counts()
    _, fb = run_fallback(env, capfd, path, "onnx", model, [fakes.Python3(
        str(path), onnx_check=Reply(), onnx=onnx_replies(
            str(path), threads, Reply(stdout=onnx_line(100.0, 0.5, 64)), Reply()))],
        runner_script=found)
    assert (fb.error is None) == found


# --- 3. the runner: three at a time, outcomes in candidate order ----------------------------


def most_at_once(entries):
    """The largest number of fake program runs in progress at one moment."""
    events = sorted((ns, 1 if what == "start" else -1) for what, ns, *_ in entries)
    running = peak = 0
    for _, step in events:  # at equal times an end (-1) sorts before a start
        running += step
        peak = max(peak, running)
    return peak


def test_three_measurements_at_once_and_outcomes_in_candidate_order(env, capfd):
    threads = thread_counts()
    if len(threads) < 3:
        pytest.skip("needs three thread counts (two or more CPUs)")
    path, model = gguf_model(env, 0, "balanced")
    # Later candidates sleep less, so they finish first; each failure names
    # its configuration, and the error lines must still come in grid order.
    llama = fakes.LlamaCli(str(path), {
        (t, 0): Reply(status=1, stderr=f"failed at {t} threads\n", delay=delay)
        for t, delay in zip(threads, (0.3, 0.2, 0.1))})
    ollama = fakes.Ollama(str(path), Reply(status=1, stderr="ollama failed\n", delay=0.05))
    log = env.log()
    run, fb = run_fallback(env, capfd, path, "gguf", model, [llama, ollama], log=log)
    assert len(fb.candidates) >= 7

    entries = log.entries()
    assert most_at_once(entries) == 3
    errors = [line for line in run.lines if line.startswith("[halvorn-optimizer]")]
    assert errors == [
        "[halvorn-optimizer] benchmark error: inference failed: " +
        (f"llama-cli exited non-zero: failed at {c.threads} threads"
         if c.runtime == "LlamaCpp" else "ollama exited non-zero: ollama failed")
        for c in fb.candidates]
    ends = [key for what, _, _, _, program, key in sorted(entries, key=lambda e: e[1])
            if what == "end" and program == "llama-cli" and key != "--version"]
    assert ends.index(f"{threads[2]}/0") < ends.index(f"{threads[0]}/0"), \
        "a later candidate finished first"
    # Every program runs in a process group of its own.
    assert all(pid == pgid != os.getpgrp() for _, _, pid, pgid, _, _ in entries)


# --- 4. the time limit ----------------------------------------------------------------------------


@dataclass(frozen=True)
class Proc:
    pid: int
    state: str
    ppid: int
    pgrp: int


def processes():
    out = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        state, ppid, pgrp = stat.rsplit(")", 1)[1].split()[:3]
        out.append(Proc(int(entry.name), state, int(ppid), int(pgrp)))
    return out


def left_behind(log, patience_s=10.0):
    """Processes of the fakes still there: any live one in their groups or
    among the pids they noted, and any of ours that nobody reaped.  A
    killed process can take a moment to go."""
    entries = log.entries()
    groups = {pgid for _, _, _, pgid, _, _ in entries}
    assert os.getpgrp() not in groups
    pids = {pid for _, _, pid, _, _, _ in entries} | set(log.child_pids())
    deadline = time.monotonic() + patience_s
    while True:
        left = [p for p in processes()
                if (p.pid in pids or p.pgrp in groups)
                and (p.state != "Z" or p.ppid == os.getpid())]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


HANGING = [
    pytest.param("llama-cli", "run", Reply(hang=True), "0.5", id="run-never-exits"),
    pytest.param("llama-cli", "version", Reply(hang=True), "0.5",
                 id="version-probe-never-exits"),
    pytest.param("llama-cli", "run", Reply(stdout=CLASSIC, fork="exit"), "0.5",
                 id="exits-leaving-a-child-on-its-pipes"),
    pytest.param("llama-cli", "run", Reply(fork="wait"), "0.5",
                 id="waits-for-a-child-that-never-exits"),
    pytest.param("llama-cli", "run", Reply(fork="wait", ignore_term=True), "0.75",
                 id="child-and-parent-ignore-sigterm"),
    pytest.param("ollama", "run", Reply(hang=True), "0.5", id="ollama-never-exits"),
    pytest.param("onnx_runner.py", "check", Reply(fork="wait"), "0.5",
                 id="inherited-runner-check-never-exits"),
]


@pytest.mark.parametrize("program, where, hang, limit", HANGING)
def test_program_that_does_not_finish_is_killed_at_the_limit(env, capfd, program, where, hang,
                                                             limit):
    threads = thread_counts()
    gpu_arg, gpu, runner_script = "cpu", None, False
    if program == "onnx_runner.py":
        env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
        path, model = small_onnx(env)
        programs = [fakes.Python3(str(path), onnx_check=hang, onnx={})]
        declared, runner_script = "onnx", True
    elif program == "ollama":
        path, model = gguf_model(env, 0, "balanced")
        programs = [fakes.Ollama(str(path), hang)]  # with llama-cli missing
        declared = "gguf"
    else:
        path, model = gguf_model(env, 0, "balanced")
        llama = fakes.LlamaCli(str(path), {(threads[0], 0): hang}, Reply(stdout=CLASSIC))
        if where == "version":
            llama.version = hang
        programs, declared = [llama], "gguf"
    log = env.log()
    run, fb = run_fallback(env, capfd, path, declared, model, programs, gpu_arg=gpu_arg,
                           gpu=gpu, log=log, runner_script=runner_script, time_limit=limit)
    timed_out = f"inference failed: {program} did not finish within {limit} s"
    assert f"[halvorn-optimizer] benchmark error: {timed_out}" in run.lines
    assert (fb.error is None) == (program == "llama-cli" and where == "run")
    assert left_behind(log) == []
    if hang.fork:
        assert log.child_pids(), "the fake started its child"


# --- 5. the result cache -------------------------------------------------------------------


def cache_dir(env):
    return env.home / ".cindrel" / "cache"


def cache_name(model_path, hardware_text):
    st = os.stat(model_path)
    key = f"{max(st.st_mtime_ns // 1_000_000_000, 0)}_{st.st_size}_{hardware_text}"
    return hashlib.sha256(key.encode()).hexdigest() + ".json"


def stage1_ram(lines):
    return int(re.search(r"RAM=(\d+)MB", lines[0]).group(1))


def seed_entries(env, model_path, content, ram, spread=1024):
    """Writes `content` under the key of every available-memory figure near
    `ram` (the figure is part of the key and moves between two calls)."""
    detected = halvorn.profile_hardware().to_json()
    cache_dir(env).mkdir(parents=True, exist_ok=True)
    for r in range(max(ram - spread, 0), ram + spread + 1):
        text = re.sub(r'"available_mb":\d+', f'"available_mb":{r}', detected)
        text = re.sub(r'"gpu":\{[^}]*\}', '"gpu":null', text)  # gpu="cpu" plans without one
        (cache_dir(env) / cache_name(model_path, text)).write_bytes(content)


def stored_result(env, model_path, run):
    text = re.sub(r'"available_mb":\d+', f'"available_mb":{stage1_ram(run.lines)}',
                  halvorn.profile_hardware().to_json())
    text = re.sub(r'"gpu":\{[^}]*\}', '"gpu":null', text)
    return (cache_dir(env) / cache_name(model_path, text)).read_bytes()


def test_fallback_result_is_stored_and_hit_under_the_same_ceiling(env, capfd):
    path, model = gguf_model(env, detected_profile()["ram"]["available_mb"])
    programs = measured_both(str(path), thread_counts())
    run, fb = run_fallback(env, capfd, path, "gguf", model, programs, use_cache=True)
    stored = stored_result(env, path, run)
    assert json.loads(stored)["result"] == result_json(fb.config, fb.metrics)

    seed_entries(env, path, stored, stage1_ram(run.lines))
    hit = optimize(capfd, str(path), "gguf", gpu="cpu", max_latency_ms=LIMIT)
    assert hit.lines == [CACHE_HIT, NO_QUANTIZER]
    assert hit.result.to_json() == run.result.to_json()


@pytest.mark.parametrize("ceiling, hits", [
    (lambda latency: latency, True),
    (lambda latency: latency * 2, True),
    (lambda latency: math.nextafter(latency, 0), False),
    (lambda latency: LIMIT, False),
], ids=["equal", "above", "just-below", "far-below"])
def test_stored_result_slower_than_the_ceiling_is_a_miss(env, capfd, ceiling, hits):
    path, model = gguf_model(env, detected_profile()["ram"]["available_mb"])
    programs = measured_both(str(path), thread_counts())
    first = optimize(capfd, str(path), "gguf", gpu="cpu")  # planned, stored, no ceiling
    assert first.error is None
    stored = stored_result(env, path, first)
    seed_entries(env, path, stored, stage1_ram(first.lines))
    limit = ceiling(first.result.latency_ms)

    if hits:
        for program in programs:
            program.write(env.bin)
        run = optimize(capfd, str(path), "gguf", gpu="cpu", max_latency_ms=limit)
        assert run.lines == [CACHE_HIT, NO_QUANTIZER]
        assert run.result.to_json() == first.result.to_json()
        return
    # A miss plans again, measures and stores the measured answer.
    run, fb = run_fallback(env, capfd, path, "gguf", model, programs, limit=limit,
                           use_cache=True)
    assert json.loads(stored_result(env, path, run))["result"] == result_json(fb.config,
                                                                              fb.metrics)


# --- 6. the real runner, no fakes --------------------------------------------------------------


def write_runnable_onnx(path):
    """input_ids (batch x sequence, int64) -> float logits: Cast, then Add
    of a one-element bias, the model's only parameter."""
    np = pytest.importorskip("numpy")
    pytest.importorskip("onnxruntime")
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper, numpy_helper

    bias = numpy_helper.from_array(np.array([0.5], dtype=np.float32), "bias")
    graph = helper.make_graph(
        [helper.make_node("Cast", ["input_ids"], ["ids"], to=TensorProto.FLOAT),
         helper.make_node("Add", ["ids", "bias"], ["logits"])],
        "tiny",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "sequence"])],
        [bias])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    Path(path).write_bytes(model.SerializeToString())
    return Path(path)


def real_python3(env, record):
    """python3 on PATH is this venv's interpreter; each runner request and
    its answer are kept in `record` on the way through."""
    record.mkdir()
    q = fakes.q
    py, tee, cat = q(sys.executable), q(fakes.TOOLS["tee"]), q(fakes.TOOLS["cat"])
    fakes.write_script(env.bin, "python3", "\n".join([
        'if [ "$#" = 1 ]; then',
        f'  {tee} {q(record)}/request.$$ | {py} "$@" > {q(record)}/answer.$$',
        "  status=$?",
        f"  {cat} {q(record)}/answer.$$",
        "  exit $status",
        "fi",
        f'exec {py} "$@"']))


def test_real_runner_measures_the_fallback(env, capfd):
    path = write_runnable_onnx(env.work / "tiny.onnx")
    model = oracle.model_from_onnx(1)
    record = env.work / "record"
    real_python3(env, record)
    env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    # A ceiling below every estimate, which the real run of a tiny model meets.
    profile = detected_profile()
    best = oracle.plan(model, machine_now()).metrics.latency_ms
    limit = best / 2

    run = optimize(capfd, str(path), "onnx", gpu="cpu", max_latency_ms=limit, use_cache=False)
    machine = machine_seen(run, profile, None)
    plan = oracle.plan(model, machine, limit)
    assert plan.falls_back
    assert run.error is None, run.error
    assert run.lines == plan.lines + [NO_QUANTIZER], "every measurement succeeded"

    candidates = oracle.fallback_candidates(model, machine)
    requests = {p.name.split(".")[1]: p.read_text() for p in record.glob("request.*")}
    answers = {p.name.split(".")[1]: json.loads(p.read_text()) for p in record.glob("answer.*")}
    assert len(answers) == 2 * len(candidates), "a warm-up and a measured run each"
    assert sorted(requests.values()) == sorted(
        oracle.onnx_request(str(path), c) for c in candidates for _ in range(2))

    result = json.loads(run.result.to_json())
    config = oracle.Config(**result["config"])
    assert config in candidates
    figures = result["metrics"]
    assert any(json.loads(requests[k])["threads"] == config.threads and answers[k] == figures
               for k in answers), "the figures are one of the runner's answers"
    # The runner's throughput is batch x prompt tokens over the run's time.
    assert figures["tokens_per_sec"] * figures["latency_ms"] == pytest.approx(
        config.batch_size * 50 * 1000.0, rel=1e-9)
    assert figures["latency_ms"] <= limit < best


def test_real_runner_error_is_a_failed_measurement(env, capfd):
    path = env.work / "broken.onnx"
    path.write_bytes(b"not a model")
    real_python3(env, env.work / "record")
    env.monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    pytest.importorskip("onnxruntime")
    run = optimize(capfd, str(path), "onnx", gpu="cpu", max_latency_ms=LIMIT, use_cache=False)
    errors = [line for line in run.lines if line.startswith("[halvorn-optimizer]")]
    assert len(errors) == len(oracle.fallback_candidates(oracle.Model("onnx"), machine_now()))
    assert all(line.startswith("[halvorn-optimizer] benchmark error: inference failed: "
                               f"cannot load model '{path}': ") for line in errors)
    assert str(run.error).startswith("cartesian fallback also failed: no compatible runtimes "
                                     f"found {DASH} all benchmark attempts failed.\n"
                                     "Failure reasons: inference failed: cannot load model")

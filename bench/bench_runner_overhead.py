#!/usr/bin/env python3
"""What does the measured fallback cost beyond the programs it starts?

optimize() with a latency ceiling below every estimate measures a grid of
configurations for real.  For a GGUF model planned without a GPU that is
8 (runtime, quantization) pairs x 3 thread counts = 24 candidates, each run
twice (a warm-up and the measured run), at most three at a time; the
llama.cpp ones also ask `llama-cli --version` first.  Here both programs
are fakes that answer at once, so what is timed is the runner itself:
starting, draining and reaping processes, the adapters and the permits.

It is set against what a user would otherwise write: the same 48 program
runs, one after another, with Python's subprocess.run capturing their
output (and, for a like-for-like count, those plus the 12 probes).
Printed: the sequential times, the whole optimize() call, the fallback's
own share (the call minus a planning-only call on the same model), and
their ratios.  Target: the fallback in under half the time of the 48.

    python3 bench/bench_runner_overhead.py            # best of 10
    python3 bench/bench_runner_overhead.py --smoke    # best of 2
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

TARGET = 0.5  # the fallback should take under this share of the sequential runs
PROMPT = "Summarize the following text in one sentence:"
LIMIT_MS = 1.0  # below every estimate, above what the fakes report

LLAMA_CLI = """#!/bin/sh
if [ "$1" = --version ]; then printf 'version: 1 (fake)\\n'; exit 0; fi
printf 'llama_perf_context_print:        eval time =  25.00 ms /    49 runs   '
printf '(    0.50 ms per token,  2000.00 tokens per second)\\n'
"""
OLLAMA = """#!/bin/sh
printf 'eval count: 50 token(s)\\neval duration: 0.0004s\\neval rate: 2500.00 tokens/s\\n' >&2
"""


@contextlib.contextmanager
def stderr_to_devnull():
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


def best_of(calls, repeat):
    """The best wall time of each call over `repeat` rounds, the calls taking
    turns within a round so that a change in the machine's load meets all
    of them alike."""
    best = [float("inf")] * len(calls)
    for _ in range(repeat):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def thread_counts(cores):
    def clamp(x):
        return 1 if x == 0 else min(x, 64)
    return sorted({clamp(cores // 2), clamp(cores), clamp(2 * cores)})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="few repeats, for CI")
    parser.add_argument("--repeat", type=int, default=None)
    args = parser.parse_args()
    repeat = args.repeat or (2 if args.smoke else 10)

    import halvorn

    with tempfile.TemporaryDirectory(prefix="halvorn-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        bin_dir = tmp / "bin"
        bin_dir.mkdir()
        for name, text in (("llama-cli", LLAMA_CLI), ("ollama", OLLAMA)):
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        model = tmp / "model.gguf"
        model.write_bytes(b"GGUF" + struct.pack("<IQQ", 3, 0, 0))  # no tensors, no keys
        os.environ["PATH"] = str(bin_dir)  # no GPU tools, no llama-quantize
        os.environ["HOME"] = str(tmp)
        os.environ.pop("HALVORN_BENCH_TIMEOUT_S", None)

        cores = json.loads(halvorn.profile_hardware().to_json())["cpu"]["core_count"]
        threads = thread_counts(cores)
        quantizations = ["Q4_K_M", "Q4_0", "Q8_0", "F16"]
        runs = []
        for _ in quantizations:
            for program in ("llama-cli", "ollama"):
                for t in threads:
                    if program == "llama-cli":
                        argv = [str(bin_dir / program), "-m", str(model), "--threads", str(t),
                                "--n-gpu-layers", "0", "--ctx-size", "512", "-p", PROMPT,
                                "--n-predict", "50", "--log-disable"]
                    else:
                        argv = [str(bin_dir / program), "run", "model", PROMPT, "--verbose"]
                    runs += [argv, argv]  # the warm-up and the measured run
        candidates = len(runs) // 2
        probes = [[str(bin_dir / "llama-cli"), "--version"]] * (candidates // 2)

        def one_after_another(argvs):
            for argv in argvs:
                subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL, check=True)

        def fallback():
            return halvorn.optimize(str(model), "gguf", gpu="cpu", max_latency_ms=LIMIT_MS,
                                    use_cache=False)

        def planning():
            halvorn.optimize(str(model), "gguf", gpu="cpu", use_cache=False)

        with stderr_to_devnull():
            result = fallback()  # warm up, and check that it measured
            if result.runtime != "Ollama" or result.tokens_per_sec != 2500.0:
                print(f"unexpected answer: {result!r}", file=sys.stderr)
                return 1
            t_seq, t_seq_all, t_call, t_plan = best_of(
                [lambda: one_after_another(runs), lambda: one_after_another(runs + probes),
                 fallback, planning], repeat)

    t_fallback = max(t_call - t_plan, 0.0)
    print(f"{candidates} candidates on {cores} CPUs: {len(runs)} program runs, and "
          f"{len(probes)} version probes in the fallback; best of {repeat}")
    rows = [
        (f"subprocess.run, the {len(runs)} runs one after another", t_seq, ""),
        (f"the same with the {len(probes)} probes too", t_seq_all, ""),
        ("optimize() with the fallback", t_call, f"ratio {t_call / t_seq:.2f}"),
        ("optimize() planning only", t_plan, ""),
        ("the fallback's share", t_fallback,
         f"ratio {t_fallback / t_seq:.2f} (target < {TARGET:.2f}), "
         f"{t_fallback / t_seq_all:.2f} against all {len(runs) + len(probes)} runs"),
    ]
    width = max(len(label) for label, _, _ in rows) + 1
    for label, seconds, note in rows:
        print(f"  {(label + ':').ljust(width)} {seconds * 1e3:8.1f} ms   {note}".rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""GGUF -> ONNX -> GGUF at model scale, against a plain copy of the same bytes.

Writes a llama-shaped GGUF file of F16 tensors (3 GiB by default; written
tensor by tensor), converts it to ONNX (the weights land in an external data
file) and back with the package's runner scripts, and copies it with `cp`,
the floor for anything that must move every byte.  For each it prints the
wall time and the peak resident memory of the process doing the work, and the
ratios: conversion time over copy time, and the converter's peak RSS growth
(its peak minus that of an interpreter that merely imported numpy, onnx and
gguf) over the file size.  The round trip must give back the original bytes;
that is checked, not timed.

All three run warm (the source stays in the page cache) and each starts after
a sync, so no step pays for another's write-back.

    python3 bench/bench_conversion_scale.py                # 3 GiB
    python3 bench/bench_conversion_scale.py --size-gib 6
    python3 bench/bench_conversion_scale.py --smoke        # tiny, seconds
"""

from __future__ import annotations

import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
TO_ONNX = ROOT / "python" / "halvorn" / "gguf_to_onnx_runner.py"
TO_GGUF = ROOT / "python" / "halvorn" / "onnx_to_gguf_runner.py"
GIB = 1 << 30


def llama_shape(size_bytes: int, smoke: bool) -> dict:
    """A llama-7B-like layout (smaller matrices for --smoke) with as many
    blocks as it takes to reach the size."""
    if smoke:
        embd, ff, vocab = 256, 688, 2000
    else:
        embd, ff, vocab = 4096, 11008, 32000
    per_block = 2 * (4 * embd * embd + 3 * embd * ff) + 2 * 4 * embd
    fixed = 2 * (2 * vocab * embd) + 4 * embd
    blocks = max(1, -(-(size_bytes - fixed) // per_block))
    return {"embd": embd, "ff": ff, "vocab": vocab, "blocks": blocks}


def write_gguf(path: Path, shape: dict) -> int:
    """Writes the file one tensor at a time (at most one tensor in memory)
    and returns its size."""
    import gguf

    embd, ff, vocab, blocks = shape["embd"], shape["ff"], shape["vocab"], shape["blocks"]
    tensors = [("token_embd.weight", (vocab, embd), np.float16)]
    for i in range(blocks):
        p = f"blk.{i}."
        tensors += [(p + "attn_norm.weight", (embd,), np.float32),
                    (p + "attn_q.weight", (embd, embd), np.float16),
                    (p + "attn_k.weight", (embd, embd), np.float16),
                    (p + "attn_v.weight", (embd, embd), np.float16),
                    (p + "attn_output.weight", (embd, embd), np.float16),
                    (p + "ffn_norm.weight", (embd,), np.float32),
                    (p + "ffn_gate.weight", (ff, embd), np.float16),
                    (p + "ffn_up.weight", (ff, embd), np.float16),
                    (p + "ffn_down.weight", (embd, ff), np.float16)]
    tensors += [("output_norm.weight", (embd,), np.float32), ("output.weight", (vocab, embd), np.float16)]

    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name("bench-llama")
    writer.add_uint64("general.parameter_count", sum(int(np.prod(s)) for _, s, _ in tensors))
    writer.add_file_type(1)
    writer.add_context_length(4096)
    writer.add_embedding_length(embd)
    writer.add_block_count(blocks)
    writer.add_feed_forward_length(ff)
    writer.add_head_count(32 if embd >= 4096 else 4)
    writer.add_head_count_kv(32 if embd >= 4096 else 4)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_rope_freq_base(10000.0)
    for name, shape_, dtype in tensors:
        writer.add_tensor_info(name, shape_, np.dtype(dtype), int(np.prod(shape_)) * np.dtype(dtype).itemsize)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_ti_data_to_file()
    rng = np.random.default_rng(0)
    pool = (rng.standard_normal(16 << 20, dtype=np.float32) * 0.02).astype(np.float16)  # 32 MiB of values
    for index, (name, shape_, dtype) in enumerate(tensors):
        n = int(np.prod(shape_))
        start = (index * 7919) % pool.size
        values = pool[start:start + n] if n <= pool.size - start else np.resize(pool, n)
        values = values.astype(dtype).reshape(shape_)
        writer.write_tensor_data(values)
        del values
    writer.close()
    return path.stat().st_size


def measured(argv, stdin: bytes | None = None, env=None):
    """Runs argv under a helper that reports the child's own peak RSS."""
    helper = (
        "import os, resource, subprocess, sys, time\n"
        "data = sys.stdin.buffer.read()\n"
        "t = time.perf_counter()\n"
        "p = subprocess.run(sys.argv[1:], input=data, stdout=subprocess.PIPE)\n"
        "run = time.perf_counter() - t\n"
        "os.sync()\n"
        "t = (run, time.perf_counter() - t)\n"
        "rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024\n"
        "sys.stderr.flush()\n"
        "sys.stdout.write(repr((t, rss, p.returncode, p.stdout.decode())))\n"
    )
    os.sync()
    proc = subprocess.run([sys.executable, "-c", helper, *argv], input=stdin or b"",
                          stdout=subprocess.PIPE, env=env, check=True)
    seconds, rss, code, out = eval(proc.stdout.decode())  # our own repr() above
    if code != 0:
        raise SystemExit(f"{argv[0]} failed ({code}): {out}")
    return seconds, rss, out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-gib", type=float, default=3.0, help="size of the GGUF file (default 3)")
    parser.add_argument("--smoke", action="store_true", help="a tiny file, to check that the benchmark runs")
    parser.add_argument("--repeat", type=int, default=None, help="runs per step, best taken (default 2; 1 with --smoke)")
    parser.add_argument("--dir", default=None, help="where to put the files (default: the temporary directory)")
    args = parser.parse_args()
    size = int((0.02 if args.smoke else args.size_gib) * GIB)
    args.repeat = args.repeat or (1 if args.smoke else 2)
    env = dict(os.environ)
    if args.smoke:
        env["HALVORN_ONNX_INLINE_MAX_BYTES"] = "0"  # take the external-data path even when small

    base = args.dir or tempfile.gettempdir()
    free = shutil.disk_usage(base).free
    if free < 3.3 * size + GIB // 4:
        print(f"not enough disk space in {base}: {free / GIB:.1f} GiB free, "
              f"{3.3 * size / GIB:.1f} GiB needed", file=sys.stderr)
        return 1

    work = Path(tempfile.mkdtemp(prefix="halvorn-convert-bench-", dir=base))
    try:
        shape = llama_shape(size, args.smoke)
        source = work / "model.gguf"
        start = time.perf_counter()
        file_size = write_gguf(source, shape)
        print(f"GGUF: {file_size / GIB:.2f} GiB of F16 tensors ({shape['blocks']} blocks, embedding "
              f"{shape['embd']}), written in {time.perf_counter() - start:.1f} s", flush=True)

        _, floor_rss, _ = measured([sys.executable, "-c", "import numpy, onnx, gguf"], env=env)

        def request(src, dst):
            return json.dumps({"input_path": str(src), "output_path": str(dst)}).encode()

        rows = []
        for label, script, src, dst in (("GGUF -> ONNX", TO_ONNX, source, work / "model.onnx"),
                                        ("ONNX -> GGUF", TO_GGUF, work / "model.onnx", work / "back.gguf")):
            # the floor: cp of the bytes this direction reads
            copy_input = src if src.suffix == ".gguf" else work / "model.onnx.data"
            copies, convs = [], []
            for _ in range(args.repeat):
                copies.append(measured(["cp", str(copy_input), str(work / "copy")]))
                (work / "copy").unlink()
                convs.append(measured([sys.executable, str(script)], request(src, dst), env=env))
                answer = json.loads(convs[-1][2])
                if "output_path" not in answer:
                    raise SystemExit(f"{label} failed: {answer}")
            to_disk = lambda m: m[0][1]  # noqa: E731
            rows.append((label, min(copies, key=to_disk), min(convs, key=to_disk)))
        onnx_size = (work / "model.onnx").stat().st_size
        data_size = (work / "model.onnx.data").stat().st_size
        identical = filecmp.cmp(source, work / "back.gguf", shallow=False)

        print(f"ONNX: model file {onnx_size / 2**20:.2f} MiB + external data {data_size / GIB:.2f} GiB; "
              f"round trip gives back the same bytes: {identical}")
        print(f"best of {args.repeat}; 'to disk' = the process plus a sync of what it wrote")
        print(f"{'step':<14} {'process s':>9} {'to disk s':>9} {'peak RSS MiB':>12} {'RSS growth MiB':>14} "
              f"{'time / cp':>9} {'growth / file':>13}")
        for label, copy, conv in rows:
            (copy_run, copy_disk), copy_rss, _ = copy
            (run, disk), rss, _ = conv
            growth = max(0, rss - floor_rss)
            print(f"{'  cp (floor)':<14} {copy_run:9.2f} {copy_disk:9.2f} {copy_rss / 2**20:12.1f}")
            print(f"{label:<14} {run:9.2f} {disk:9.2f} {rss / 2**20:12.1f} {growth / 2**20:14.1f} "
                  f"{disk / copy_disk:9.2f} {growth / file_size:13.1%}")
        print(f"(RSS growth: peak minus the {floor_rss / 2**20:.1f} MiB of an interpreter that imported "
              f"numpy, onnx and gguf; targets: growth under 25 % of the file, time within 4x of cp)")
        return 0 if identical else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""What the command line prints: aligned tables with units, the plan's
summary, and the command line that runs the chosen configuration."""

from __future__ import annotations

import json
import math
import os
import shlex
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

Row = Tuple[str, str]

RUNTIME_NAMES = {
    "LlamaCpp": "llama.cpp",
    "OnnxRuntime": "ONNX Runtime",
    "TensorRT": "TensorRT",
    "Ollama": "Ollama",
    "Vllm": "vLLM",
}

# trtexec's precision switch and vLLM's dtype by quantization, as the
# module's own measurements of those runtimes use them.
TRTEXEC_PRECISION = {"F16": "--fp16", "Q8_0": "--fp16", "Q4_K_M": "--fp16", "Q4_0": "--fp16",
                     "Int8": "--int8", "Int4": "--int8"}
VLLM_DTYPE = {"F16": "float16", "Q8_0": "float8_e4m3fn", "Q4_K_M": "float16",
              "Q4_0": "float16", "Int8": "float8_e4m3fn", "Int4": "float16"}


def table(rows: Sequence[Row], indent: str = "") -> str:
    width = max((len(label) for label, _ in rows), default=0)
    return "".join(f"{indent}{label.ljust(width)}  {value}\n" for label, value in rows)


# --- units ---------------------------------------------------------------------------


def count(value: Optional[int]) -> str:
    return "unknown" if value is None else f"{value:,}"


def parameters(value: Optional[int]) -> str:
    if value is None:
        return "unknown"
    if value >= 1_000_000_000:
        return f"{value / 1e9:.2f} B ({value:,})"
    if value >= 1_000_000:
        return f"{value / 1e6:.1f} M ({value:,})"
    return f"{value:,}"


def mib(value: Optional[float]) -> str:
    """A size given in MiB, in MiB or GiB."""
    if value is None or not math.isfinite(value):
        return "unknown"
    if value >= 1024:
        return f"{value / 1024:.1f} GiB"
    return f"{value:.1f} MiB" if value != int(value) else f"{int(value)} MiB"


def flops(value: Optional[float]) -> str:
    if value is None or not math.isfinite(value):
        return "unknown"
    for scale, unit in ((1e12, "T"), (1e9, "G"), (1e6, "M")):
        if value >= scale:
            return f"{value / scale:.1f} {unit}FLOP"
    return f"{value:.0f} FLOP"


def rate(value: Optional[float]) -> str:
    if value is None or not math.isfinite(value):
        return "n/a"
    return f"{value:.1f} tokens/s"


def millis(value: Optional[float]) -> str:
    if value is None or not math.isfinite(value):
        return "n/a"
    return f"{value:.1f} ms"


def megabytes(value: Optional[float]) -> str:
    if value is None:
        return "n/a"
    return f"{value:,.0f} MB"


# --- profile and analyze ------------------------------------------------------------------


def profile_rows(profile: Mapping[str, Any]) -> List[Row]:
    cpu, gpu, ram = profile["cpu"], profile["gpu"], profile["ram"]
    available = ram["available_mb"]
    rows = [
        ("CPU", cpu["brand"]),
        ("cores", f"{cpu['core_count']} logical"),
        ("SIMD", cpu["simd_level"]),
        ("RAM", f"{mib(ram['total_mb'])} total, "
                + (f"{mib(available)} available" if available else "available unknown")),
    ]
    if gpu is None:
        rows.append(("GPU", "none"))
    else:
        capability = gpu["compute_capability"]
        rows += [
            ("GPU", f"{gpu['name']} ({gpu['vendor']})"),
            ("VRAM", mib(gpu["vram_mb"])),
            ("compute capability",
             "unknown" if capability is None else f"{capability[0]}.{capability[1]}"),
        ]
    return rows


def model_rows(info: Mapping[str, Any]) -> List[Row]:
    heads = info["attention_head_count"]
    kv_heads = info["attention_head_count_kv"]
    head_text = count(heads)
    if kv_heads is not None:
        head_text += f" ({kv_heads:,} key/value)"
    context = info["context_length"]
    return [
        ("format", info["format"]),
        ("architecture", info["architecture"] or "unknown"),
        ("parameters", parameters(info["param_count"])),
        ("context length", "unknown" if context is None else f"{context:,} tokens"),
        ("layers" if info["format"] == "gguf" else "graph nodes", count(info["layer_count"])),
        ("hidden size", count(info["hidden_size"])),
        ("attention heads", head_text),
        ("feed-forward length", count(info["feed_forward_length"])),
        ("weights at FP16", mib(info["memory_footprint_mb"])),
        ("KV cache at full context", mib(info["kv_cache_size_mb"])),
        ("compute per token", flops(info["flops_per_token"])),
    ]


# --- the plan -----------------------------------------------------------------------------

SOURCES = {
    "estimate": "estimate from the performance model (nothing was run; "
                "`halvorn verify` measures it)",
    "measurement": "measurement (the estimate broke --latency, so the candidates were run)",
    "cache": "stored result of an earlier run (--no-cache plans again)",
}


def plan_rows(result: Mapping[str, Any], source: str, output_path: Optional[str],
              no_output_reason: Optional[str]) -> List[Row]:
    config, metrics = result["config"], result["metrics"]
    runtime = config["runtime"]
    if output_path is not None:
        written = output_path
    else:
        written = "none: " + (no_output_reason or "llama-quantize wrote nothing")
    return [
        ("runtime", runtime if RUNTIME_NAMES.get(runtime, runtime) == runtime
         else f"{RUNTIME_NAMES[runtime]} ({runtime})"),
        ("quantization", config["quantization"]),
        ("threads", str(config["threads"])),
        ("batch size", str(config["batch_size"])),
        ("GPU layers", str(config["gpu_layers"])),
        ("throughput", rate(metrics["tokens_per_sec"])),
        ("latency", millis(metrics["latency_ms"])
         + (" per token" if source == "estimate" or runtime == "LlamaCpp" else "")),
        ("peak memory", megabytes(metrics["peak_memory_mb"])),
        ("figures", SOURCES[source]),
        ("re-quantized file", written),
    ]


def ollama_tag(model_path: str) -> str:
    """The model name the module's Ollama measurement asks for: the file's
    stem with every character that is not a letter or digit made "-"."""
    name = os.path.basename(model_path.rstrip("/"))
    if name in ("", ".", ".."):
        return "model"
    stem = name if name.rfind(".") <= 0 else name[: name.rfind(".")]
    return "".join(c if c.isalnum() else "-" for c in stem)


def run_command(result: Mapping[str, Any], model_path: str, output_path: Optional[str]) -> str:
    """The command line a user types to run the chosen configuration."""
    config = result["config"]
    runtime, quantization = config["runtime"], config["quantization"]
    threads, batch, layers = config["threads"], config["batch_size"], config["gpu_layers"]
    model = output_path if output_path is not None else model_path
    q = shlex.quote
    if runtime == "LlamaCpp":
        return f"llama-cli -m {q(model)} -t {threads} -ngl {layers} -b {batch}"
    if runtime == "Ollama":
        tag = ollama_tag(model_path)
        source = os.path.abspath(model).replace("%", "%%").replace("\\", "\\\\")
        modelfile = (f"FROM {source}\\nPARAMETER num_thread {threads}\\n"
                     f"PARAMETER num_gpu {layers}\\n")
        return (f"printf {q(modelfile)} > Modelfile && ollama create {tag} -f Modelfile"
                f" && ollama run {tag}")
    if runtime == "TensorRT":
        return (f"trtexec --onnx={q(model_path)} {TRTEXEC_PRECISION[quantization]} "
                f"--batch={batch}")
    if runtime == "Vllm":
        return f"vllm serve {q(model_path)} --dtype {VLLM_DTYPE[quantization]}"
    provider = "CUDAExecutionProvider" if layers else "CPUExecutionProvider"
    program = ("import onnxruntime as ort; o = ort.SessionOptions(); "
               f"o.intra_op_num_threads = {threads}; "
               f"s = ort.InferenceSession({json.dumps(model_path)}, o, "
               f"providers=[{json.dumps(provider)}]); "
               "print([i.name for i in s.get_inputs()])")
    return f"python3 -c {q(program)}"


def plan_text(result: Mapping[str, Any], source: str, model_path: str,
              output_path: Optional[str], no_output_reason: Optional[str],
              command: Optional[str]) -> str:
    text = table(plan_rows(result, source, output_path, no_output_reason))
    if command is not None:
        text += f"\nRun it:\n  {command}\n"
    return text


def plan_json(result: Mapping[str, Any], source: str, model_path: str,
              output_path: Optional[str], no_output_reason: Optional[str],
              command: str) -> Dict[str, Any]:
    return {**result, "output_path": output_path, "model_path": model_path,
            "command": command, "figures": source,
            "requantize_error": None if output_path is not None else no_output_reason}


# --- verify -------------------------------------------------------------------------------


def ratio(measured: Optional[float], estimated: Optional[float]) -> Optional[float]:
    if measured is None or estimated is None:
        return None
    if not (math.isfinite(measured) and math.isfinite(estimated)) or estimated == 0:
        return None
    return measured / estimated


def comparison_text(estimate: Mapping[str, Any], measured: Mapping[str, Any]) -> str:
    rows = [("", "estimate", "measured", "measured/estimate")]
    for key, label, show in (("tokens_per_sec", "throughput", rate),
                             ("latency_ms", "latency", millis),
                             ("peak_memory_mb", "peak memory", megabytes)):
        r = ratio(measured.get(key), estimate.get(key))
        rows.append((label, show(estimate.get(key)), show(measured.get(key)),
                     "n/a" if r is None else f"{r:.2f}"))
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    return "\n".join(lines) + "\n"

"""An independent, pure-Python statement of the planning rules of optimize().

Used only by the tests: given what the model file says and what the machine
looks like, it computes every progress line the planner must print and the
configuration it must choose; when the latency ceiling sends it to the
measured fallback, `fallback` acts out every measurement against a
description of the programs on PATH and the rules applied after them.  It
shares no code with the extension; every
step is written out here from the rules themselves, in IEEE double precision
and in the order the rules give (Python floats are doubles, and the math
functions used are the C library's own), so its numbers agree with the
extension's to the last bit.
"""

from __future__ import annotations

import json
import math
import os
import re
from dataclasses import dataclass

ARROW = "\u2192"
DASH = "\u2014"
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1


# --- records -------------------------------------------------------------------


@dataclass(frozen=True)
class Gpu:
    name: str
    vram_mb: int
    compute_capability: tuple[int, int] | None
    vendor: str = "Nvidia"


@dataclass(frozen=True)
class Machine:
    core_count: int
    simd_level: str
    available_mb: int
    gpu: Gpu | None = None


@dataclass(frozen=True)
class Model:
    """The planner's view of a model: the declared format and its figures."""

    format: str  # "gguf" or "onnx": the format the caller declared
    param_count: int | None = None
    feed_forward_length: int | None = None
    hidden_size: int | None = None
    kv_cache_size_mb: float | None = None
    memory_footprint_mb: float | None = None


@dataclass(frozen=True)
class Config:
    runtime: str
    quantization: str
    threads: int
    batch_size: int
    gpu_layers: int

    def describe(self):
        return (f"{self.runtime}/{self.quantization}/{self.threads} threads/"
                f"{self.gpu_layers} gpu_layers")


@dataclass(frozen=True)
class Metrics:
    tokens_per_sec: float
    latency_ms: float
    peak_memory_mb: int


@dataclass(frozen=True)
class Plan:
    """What one planning run prints and decides.

    `config`/`metrics` hold the answer; when the latency ceiling sends the
    run to the measured fallback they hold the Bayesian best and
    `falls_back` is true (the fallback itself is `fallback` below).
    """

    lines: list[str]
    config: Config | None
    metrics: Metrics | None
    falls_back: bool = False
    error: str | None = None
    space: SearchSpace | None = None


@dataclass(frozen=True)
class SearchSpace:
    runtimes: tuple[str, ...]
    quantizations: tuple[str, ...]
    threads: tuple[int, ...]
    batch_sizes: tuple[int, ...]
    max_gpu_layers: int


# --- constant tables -------------------------------------------------------------

# quantization: (bytes per parameter, memory scale, speed factor)
QUANTIZATION_TABLE = {
    "F16": (2.0, 1.0, 0.28),
    "Q8_0": (1.0, 0.5, 0.55),
    "Q4_K_M": (0.5, 0.25, 1.0),
    "Q4_0": (0.5, 0.25, 0.95),
    "Int8": (1.0, 0.5, 0.55),
    "Int4": (0.5, 0.25, 1.0),
}
SIMD_FACTOR = {"None": 0.8, "AVX": 1.0, "AVX2": 1.2, "AVX512": 1.5}

START_QUANTIZATIONS = {
    ("gguf", "MemoryBound"): ("Q4_K_M", "Q4_0"),
    ("gguf", "ComputeBound"): ("Q8_0", "Q4_K_M", "F16"),
    ("gguf", "Balanced"): ("Q4_K_M", "Q8_0"),
    ("onnx", "MemoryBound"): ("Int8", "F16"),
    ("onnx", "ComputeBound"): ("F16", "Int8"),
    ("onnx", "Balanced"): ("F16", "Int8"),
}

GPU_CATALOGUE = {}
for _keys, _gpu in (
    (("4090", "rtx4090"), Gpu("NVIDIA GeForce RTX 4090", 24576, (8, 9))),
    (("4080", "rtx4080"), Gpu("NVIDIA GeForce RTX 4080", 16384, (8, 9))),
    (("4070ti", "rtx4070ti"), Gpu("NVIDIA GeForce RTX 4070 Ti", 12288, (8, 9))),
    (("4070", "rtx4070"), Gpu("NVIDIA GeForce RTX 4070", 12288, (8, 9))),
    (("3090", "rtx3090"), Gpu("NVIDIA GeForce RTX 3090", 24576, (8, 6))),
    (("3080", "rtx3080"), Gpu("NVIDIA GeForce RTX 3080", 10240, (8, 6))),
    (("3070", "rtx3070"), Gpu("NVIDIA GeForce RTX 3070", 8192, (8, 6))),
    (("3060", "rtx3060"), Gpu("NVIDIA GeForce RTX 3060", 12288, (8, 6))),
    (("2080ti", "rtx2080ti"), Gpu("NVIDIA GeForce RTX 2080 Ti", 11264, (7, 5))),
    (("2080", "rtx2080"), Gpu("NVIDIA GeForce RTX 2080", 8192, (7, 5))),
    (("a100",), Gpu("NVIDIA A100", 81920, (8, 0))),
    (("a10g",), Gpu("NVIDIA A10G", 24576, (8, 6))),
    (("h100",), Gpu("NVIDIA H100", 81920, (9, 0))),
):
    for _key in _keys:
        GPU_CATALOGUE[_key] = _gpu

INITIAL_SAMPLES = 5
REFINEMENTS = 7
CANDIDATES = 24
GAMMA = 0.25


class UnknownGpu(LookupError):
    pass


def lookup_gpu(text):
    """The catalogue entry for a loose GPU name; None means plan without GPU."""
    key = text.lower().replace(" ", "").replace("-", "")
    if key in ("", "cpu"):
        return None
    if key in GPU_CATALOGUE:
        return GPU_CATALOGUE[key]
    raise UnknownGpu(
        f"Unknown GPU model: '{key}'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, "
        "a100, h100, or 'cpu'")


# --- number formatting and conversions -------------------------------------------


def fixed(value, decimals):
    """One or no decimals, rounded half to even on the exact binary value."""
    if math.isnan(value):
        return "NaN"
    return format(value, f".{decimals}f")


def saturate(value, limit):
    """A double converted to an unsigned integer, clamped and truncated."""
    if math.isnan(value) or value <= 0.0:
        return 0
    if value >= limit + 1:
        return limit
    return int(value)  # truncates toward zero


def round_half_away(value):
    floor = math.floor(value)
    return floor + 1 if value - floor >= 0.5 else floor


# --- model figures -----------------------------------------------------------------


def model_from_gguf(metadata, declared="gguf"):
    """The planner's figures for a GGUF file with the given key/values.

    Keys are matched by their ending as the reader does: the first key wins
    for the block count, context and embedding lengths, the last one for
    the others.  Fixtures must state general.parameter_count whenever they
    carry both the block count and the embedding length: the estimate used
    otherwise is the implementation's own choice and not modelled here.
    """
    def find(suffix, first=False):
        values = [v for k, v in metadata.items() if k.endswith(suffix)]
        if not values:
            return None
        return values[0] if first else values[-1]

    params = metadata.get("general.parameter_count")
    blocks = find(".block_count", first=True)
    embedding = find(".embedding_length", first=True)
    heads = find(".attention.head_count")
    kv_heads = find(".attention.head_count_kv")
    context = find(".context_length", first=True)
    if params is None and blocks is not None and embedding is not None:
        raise ValueError("fixture would rely on the implementation's parameter estimate")

    kv_cache = None
    if None not in (blocks, embedding, heads, context) and heads != 0:
        k = kv_heads if kv_heads is not None else heads
        size = float(blocks)
        size = size * 2.0
        size = size * float(k)
        size = size * (float(embedding) / float(heads))
        size = size * float(context)
        size = size * 2.0
        kv_cache = size * 2.0**-20

    return Model(
        format=declared,
        param_count=params,
        feed_forward_length=find(".feed_forward_length"),
        hidden_size=None if embedding is None else embedding & U32_MAX,
        kv_cache_size_mb=kv_cache,
        memory_footprint_mb=footprint(params),
    )


def model_from_onnx(initializer_elements, declared="onnx"):
    params = initializer_elements or None
    return Model(format=declared, param_count=params, memory_footprint_mb=footprint(params))


def footprint(params):
    if params is None:
        return None
    p = float(params)
    return (p + p) * 2.0**-20


# --- analysis, preselection and the search space ----------------------------------------


def workload(model):
    ffn, hidden = model.feed_forward_length, model.hidden_size
    if ffn is None or hidden is None or hidden == 0:
        return "Balanced"
    ratio = ffn // hidden
    if ratio > 7:
        return "ComputeBound"
    if ratio < 3:
        return "MemoryBound"
    return "Balanced"


def weights_mb(model):
    if model.memory_footprint_mb is not None:
        return model.memory_footprint_mb
    if model.param_count is not None:
        return float(model.param_count) * 2.0 / 1000000.0
    return None


def kv_pressure(model, machine):
    if model.kv_cache_size_mb is None:
        return False
    if machine.gpu is not None:
        threshold = 0.3 * float(machine.gpu.vram_mb)
    else:
        threshold = 0.2 * float(machine.available_mb)
    return model.kv_cache_size_mb > threshold


def preselect(model, machine):
    """(kept runtimes best first, elimination lines)."""
    has_gpu = machine.gpu is not None
    nvidia = has_gpu and machine.gpu.vendor == "Nvidia"
    if model.format == "gguf":
        rows = [("LlamaCpp", 10, None), ("Ollama", 8, None)]
    else:
        vllm = None
        if not has_gpu:
            vllm = "vLLM requires a GPU"
        elif kv_pressure(model, machine) and machine.gpu.vram_mb == 0:
            vllm = "vLLM cannot handle KV pressure without VRAM"
        rows = [
            ("OnnxRuntime", 8, None),
            ("TensorRT", 10, None if nvidia else "TensorRT requires NVIDIA GPU"),
            ("Vllm", 7, vllm),
        ]
    lines = [f"[Stage 3/7] Eliminated {name}: {why}" for name, _, why in rows if why]
    kept = sorted((row for row in rows if not row[2]), key=lambda row: -row[1])
    return [name for name, _, _ in kept], lines


def quantizations(model, machine):
    start = START_QUANTIZATIONS[(model.format, workload(model))]
    if model.param_count is None:
        return list(start)
    budget = 0.8 * float(machine.available_mb)
    p = float(model.param_count)
    return [q for q in start if budget >= QUANTIZATION_TABLE[q][0] * p / 1000000.0]


def thread_counts(cores):
    def clamp(x):
        return 1 if x == 0 else min(x, 64)
    return sorted({clamp(cores // 2), clamp(cores), clamp((2 * cores) % 2**32)})


def max_gpu_layers(model, machine):
    if machine.gpu is None:
        return 0
    vram = machine.gpu.vram_mb
    if model.param_count is None:
        return 16 if vram < 4096 else 32 if vram < 12288 else 48
    m = float(model.param_count) * 2.0 * 2.0**-20
    if m <= 0.0:
        return 0
    return saturate(math.floor(min(float(vram) / m, 1.0) * 32.0), U32_MAX)


def search_space(runtimes, model, machine):
    return SearchSpace(
        runtimes=tuple(runtimes),
        quantizations=tuple(quantizations(model, machine) or ["Q4_K_M"]),
        threads=tuple(thread_counts(machine.core_count)),
        batch_sizes=(128, 256, 512),
        max_gpu_layers=max_gpu_layers(model, machine),
    )


# --- the estimator ------------------------------------------------------------------------


def estimate(config, model, machine):
    cores = float(machine.core_count)
    threads = float(config.threads)
    if cores == 0.0:
        share = 1.0  # T/0 is +inf, 0/0 NaN: both count as full use
    else:
        share = min(threads / cores, 1.0)
    efficiency = share * 0.8 + 0.2
    gpu_factor = 1.0
    if machine.gpu is not None and config.gpu_layers != 0:
        gpu_factor = float(config.gpu_layers) / 33.0 * 4.0 + 1.0
    _, scale, speed = QUANTIZATION_TABLE[config.quantization]
    tps = (((2.0 * cores) * speed) * SIMD_FACTOR[machine.simd_level]) * efficiency * gpu_factor
    latency = math.inf if tps == 0.0 else 1000.0 / tps

    if model.memory_footprint_mb is not None:
        weights = model.memory_footprint_mb * scale
    elif model.param_count is not None:
        weights = float(model.param_count) * QUANTIZATION_TABLE[config.quantization][0] / 1000000.0
    else:
        weights = 0.0
    peak = saturate(weights, U64_MAX)
    if model.kv_cache_size_mb is not None:
        peak = min(peak + saturate(model.kv_cache_size_mb, U64_MAX), U64_MAX)
    return Metrics(tps, latency, peak)


# --- the Bayesian search ------------------------------------------------------------------


def halton_point(index):
    point = []
    for base in (2, 3, 5, 7, 11):
        r, f, n = 0.0, 1.0, index
        while True:
            f = f / base
            r = r + (n % base) * f
            if n < base:
                break
            n = n // base
        point.append(r)
    return tuple(point)


def random_point(seed):
    state = seed % 2**64
    point = []
    for _ in range(5):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        point.append((state >> 12) * 2.0**-52)
    return tuple(point)


def decode(point, space):
    def pick(entries, coordinate):
        n = len(entries)
        index = min(saturate(math.floor(n * coordinate), U64_MAX), n - 1)
        return entries[index]

    layers = 0
    if space.max_gpu_layers != 0:
        v = round_half_away(space.max_gpu_layers * point[2])
        layers = min(space.max_gpu_layers, saturate(float(v), U32_MAX))
    return Config(
        runtime=pick(space.runtimes, point[0]),
        quantization=pick(space.quantizations, point[1]),
        threads=pick(space.threads, point[3]),
        batch_size=pick(space.batch_sizes, point[4]),
        gpu_layers=layers,
    )


def gaussian(z, h):
    t = z / h
    return math.exp(-0.5 * (t * t)) / (h * 2.5066282746310002)


def parzen_density(x, group):
    m = len(group)
    if m == 0:
        return 1e-10
    s = math.pow(m, -0.2)
    if m == 1:
        h = max(0.2 * 1.06 * s, 1e-8)
        (v, _), = group
        product = 1.0
        for d in range(5):
            product = product * gaussian(x[d] - v[d], h)
        return product
    widths = []
    for d in range(5):
        total = 0.0
        for v, _ in group:
            total = total + v[d]
        mean = total / m
        squares = 0.0
        for v, _ in group:
            deviation = v[d] - mean
            squares = squares + deviation * deviation
        sigma = math.sqrt(squares / (m - 1))
        widths.append(max(max(sigma, 0.01) * 1.06 * s, 1e-8))
    total = 0.0
    for v, _ in group:
        product = 1.0
        for d in range(5):
            product = product * gaussian(x[d] - v[d], widths[d])
        total = total + product
    return total / m


def suggest_next(observations, iteration):
    n = len(observations)
    if n < 3:
        return random_point(iteration + n)
    # Finite values only reach here, so Python's stable sort is the rule's.
    ranked = sorted(observations, key=lambda obs: -obs[1])
    n_good = max(math.ceil(n * GAMMA), 1)
    good, bad = ranked[:n_good], ranked[n_good:]
    answer, best = random_point(iteration), -math.inf
    for j in range(CANDIDATES):
        candidate = random_point(iteration + 0xDEADBEEF + j)
        good_density = parzen_density(candidate, good)
        bad_density = parzen_density(candidate, bad)
        score = good_density / bad_density if bad_density > 1e-10 else good_density / 1e-10
        if score > best:
            answer, best = candidate, score
    return answer


# --- the whole plan -------------------------------------------------------------------------


def latency_message(limit):
    return ("no valid configuration found: no configuration meets the latency constraint of "
            f"{fixed(limit, 1)} ms. Try relaxing --latency or freeing RAM.")


def plan(model, machine, max_latency_ms=None):
    """Every line the planner prints for a cache miss, and what it chooses."""
    lines = []
    gpu = machine.gpu
    lines.append(
        f"[Stage 1/4] Hardware: {machine.core_count} cores, GPU={'yes' if gpu else 'no'}, "
        f"VRAM={f'{gpu.vram_mb}MB' if gpu else 'none'}, RAM={machine.available_mb}MB")

    params = ("unknown" if model.param_count is None
              else f"{fixed(float(model.param_count) / 1e9, 1)}B")
    weights = weights_mb(model)
    fp16 = "unknown" if weights is None else f"{fixed(weights, 0)}MB"
    lines.append(f"[Stage 2/4] Model: workload={workload(model)}, params={params}, FP16={fp16}")

    runtimes, eliminated = preselect(model, machine)
    lines.extend(eliminated)
    lines.append(f"[Stage 3/4] Preselected runtimes: [{', '.join(runtimes)}]")
    if not runtimes:
        return Plan(lines, None, None,
                    error="no compatible runtimes available for this model format and hardware")

    space = search_space(runtimes, model, machine)
    lines.append("[Stage 4/4] Bayesian optimization (hardware-aware estimation): "
                 f"{INITIAL_SAMPLES} initial samples + {REFINEMENTS} refinement iterations")

    observations = []
    best = None  # (config, metrics)

    def consider(config, metrics):
        nonlocal best
        if best is None or metrics.tokens_per_sec > best[1].tokens_per_sec:
            best = (config, metrics)

    for i in range(1, INITIAL_SAMPLES + 1):
        point = halton_point(i)
        config = decode(point, space)
        metrics = estimate(config, model, machine)
        lines.append(f"[Bayes init {i}/{INITIAL_SAMPLES}] {config.describe()} {ARROW} "
                     f"{fixed(metrics.tokens_per_sec, 1)} tok/s")
        observations.append((point, metrics.tokens_per_sec))
        consider(config, metrics)

    for k in range(1, REFINEMENTS + 1):
        point = suggest_next(observations, k - 1)
        config = decode(point, space)
        lines.append(f"[Bayes iter {k}/{REFINEMENTS}] {config.describe()}")
        metrics = estimate(config, model, machine)
        lines.append(f"[Bayes iter {k}/{REFINEMENTS}] Result: "
                     f"{fixed(metrics.tokens_per_sec, 1)} tok/s")
        observations.append((point, metrics.tokens_per_sec))
        consider(config, metrics)

    config, metrics = best
    lines.append(f"[Bayes final] Best: {config.describe()} {ARROW} "
                 f"{fixed(metrics.tokens_per_sec, 1)} tok/s")
    if max_latency_ms is not None and metrics.latency_ms > max_latency_ms:
        lines.append(f"[Bayes final] Best config latency {fixed(metrics.latency_ms, 1)}ms "
                     f"exceeds limit {fixed(max_latency_ms, 1)}ms {DASH} "
                     "falling back to cartesian search")
        lines.append(f"[Bayes final] No successful evaluations {DASH} falling back to "
                     "cartesian search. Failure reasons: none recorded")
        return Plan(lines, config, metrics, falls_back=True, space=space)
    return Plan(lines, config, metrics, space=space)


# --- the measured fallback ----------------------------------------------------------------
#
# When the Bayesian best breaks the latency ceiling, a fixed grid of
# configurations is measured for real through the runtimes' programs.  The
# oracle acts the adapters out against a `World`: for each program, a
# function from its argument list to what it does (a `Run`, or None for a
# run that never finishes).  Adapter failures are single errors (no chain of
# causes), so a failure's root cause is the failure itself.

PROMPT = "Summarize the following text in one sentence:"
ADDRESS = "<address>"  # a web address each adapter chooses for itself
RUNNER_SCRIPT = "onnx_runner.py"
NVIDIA_COMPUTE_CAP_ARGS = ("--query-gpu=compute_cap", "--format=csv,noheader")

LLAMA_HINT = (f"install llama.cpp from {ADDRESS} or via your package manager "
              "(e.g. brew install llama.cpp)")
OLLAMA_HINT = (f"install Ollama from {ADDRESS} or via your package manager "
               "(e.g. brew install ollama)")
TENSORRT_HINT = f"install NVIDIA TensorRT from {ADDRESS}"
ONNX_HINT = "install Python 3 and onnxruntime (pip install onnxruntime)"
PYTHON_HINT = f"install Python 3 from {ADDRESS} or via your system package manager"

VLLM_DTYPE = {"F16": "float16", "Q8_0": "float8_e4m3fn", "Q4_K_M": "float16",
              "Q4_0": "float16", "Int8": "float8_e4m3fn", "Int4": "float16"}
TENSORRT_FLAG = {"F16": "--fp16", "Q8_0": "--fp16", "Q4_K_M": "--fp16", "Q4_0": "--fp16",
                 "Int8": "--int8", "Int4": "--int8"}


@dataclass(frozen=True)
class Run:
    status: int
    stdout: str = ""
    stderr: str = ""


@dataclass(frozen=True)
class StartFailed:
    """A program that is on PATH but cannot be started (the reason is the
    system's error text)."""

    reason: str


@dataclass(frozen=True)
class World:
    """The programs a measurement can meet.  A program entry is None when
    the program is not on PATH; `onnx_runner` (argv, request) answers for
    `python3 onnx_runner.py ...` and is None when the script is not found.
    An answer is a Run, a StartFailed, or None for a run that never ends."""

    model_path: str
    llama_cli: object = None
    ollama: object = None
    trtexec: object = None
    nvidia_smi: object = None
    python3: object = None
    onnx_runner: object = None
    python3_present: bool = False
    time_limit: str | None = None  # HALVORN_BENCH_TIMEOUT_S as set


@dataclass(frozen=True)
class Failure:
    message: str
    binary: str | None = None  # the program of a not-installed failure


@dataclass(frozen=True)
class Outcome:
    config: Config
    metrics: Metrics | None = None
    failure: Failure | None = None
    printed: tuple[str, ...] = ()  # lines an inherited check wrote to stderr


@dataclass(frozen=True)
class Fallback:
    """What the fallback adds after the plan's lines: the lines inherited
    checks print while the measurements run (in no fixed order), then the
    lines written after measuring, then the answer or the error text (with
    ADDRESS standing for each adapter's own web address)."""

    candidates: list[Config]
    outcomes: list[Outcome]
    printed: list[str]
    lines: list[str]
    config: Config | None = None
    metrics: Metrics | None = None
    error: str | None = None


class _Failed(Exception):
    def __init__(self, failure):
        super().__init__(failure.message)
        self.failure = failure


def not_installed(binary, hint):
    return _Failed(Failure(f"required binary '{binary}' was not found in PATH {DASH} {hint}",
                           binary))


def initialization_failed(reason):
    return _Failed(Failure(f"model initialization failed: {reason}"))


def model_load_failed(path, reason):
    return _Failed(Failure(f"model load failed for '{path}': {reason}"))


def inference_failed(reason):
    return _Failed(Failure(f"inference failed: {reason}"))


def unsupported(detail):
    return _Failed(Failure(f"unsupported configuration: {detail}"))


def pattern(text):
    """A regular expression for an expected text in which every ADDRESS
    stands for some web address."""
    return re.compile(re.escape(text).replace(re.escape(ADDRESS), r"\S+"), re.DOTALL)


# --- text helpers of the adapters ------------------------------------------------------------

# A decimal number: "inf" and "nan" are no figures a run can have measured.
_DECIMAL = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")


def output_text(text):
    return text.strip()


def text_lines(text):
    return [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]


def decimal(word):
    if not _DECIMAL.fullmatch(word):
        return None
    value = float(word)
    return value if math.isfinite(value) else None  # "1e999" overflows


def _last_number_before(line, marker):
    pieces = line[:line.index(marker)].split()
    return decimal(pieces[-1]) if pieces else None


def _first_number_after(line, marker, strip=""):
    pieces = line[line.index(marker) + len(marker):].split()
    return decimal(pieces[0].rstrip(strip)) if pieces else None


def llama_timing(stdout):
    """(tokens per second, ms per token) from llama-cli's report, or None."""
    lines = text_lines(stdout)
    for line in lines:
        if "eval time" in line and "tokens per second" in line:
            if "ms per token" not in line:
                return None
            rate = _last_number_before(line, "tokens per second")
            per_token = _last_number_before(line, "ms per token")
            return None if rate is None or per_token is None else (rate, per_token)
    # Newer builds print "[ Prompt: 1045.1 t/s | Generation: 4645.9 t/s ]".
    for line in lines:
        m = re.search(r"\[ Prompt: \S+ t/s \| Generation: (\S+) t/s \]", line)
        if m:
            rate = decimal(m.group(1))
            if rate is None or not rate > 0:
                return None
            per_token = 1000.0 / rate  # overflows for a rate near zero
            return (rate, per_token) if math.isfinite(per_token) else None
    return None


def ollama_stats(stderr):
    """(rate, latency in ms) from `ollama run --verbose`'s statistics, or None."""
    lines = text_lines(stderr)
    rate = None
    for line in lines:
        if "eval rate" in line and "tokens/s" in line:
            rate = _last_number_before(line, "tokens/s")
            break
    if rate is None:
        return None
    latency = None
    for line in lines:
        if "eval duration" in line:
            pieces = line.split()
            seconds = decimal(pieces[-1].rstrip("s")) if pieces else None
            if seconds is not None and math.isfinite(seconds * 1000.0):
                latency = seconds * 1000.0
            break
    if latency is None:
        # No time per token at a zero (or vanishing) rate: no measurement.
        latency = 1000.0 / rate if rate != 0 else math.inf
        if not math.isfinite(latency):
            return None
    return rate, latency


def trtexec_report(stdout):
    """(throughput, mean latency, GPU memory) or the failure reason."""
    lines = text_lines(stdout)
    throughput = next((_first_number_after(line, "Throughput:") for line in lines
                       if "Throughput:" in line), None)
    if throughput is None:
        return "could not parse throughput from trtexec output"
    latency = None
    for line in lines:
        if "Latency:" in line and "mean" in line:
            if "mean =" in line:
                latency = _first_number_after(line, "mean =", strip=",")
            break
    if latency is None:
        return "could not parse latency from trtexec output"
    memory = 0
    for line in lines:
        if "GPU Memory:" in line:
            pieces = line[line.index("GPU Memory:") + len("GPU Memory:"):].split()
            if pieces and re.fullmatch(r"\+?\d+", pieces[0]) and int(pieces[0]) <= U64_MAX:
                memory = int(pieces[0])
            break
    return throughput, latency, memory


def _json_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def onnx_answer(stdout):
    """Metrics, an error text, or None for an unparseable answer."""
    value = _json_value(output_text(stdout))
    keys = ("tokens_per_sec", "latency_ms", "peak_memory_mb")
    if isinstance(value, list) and len(value) == 3:
        value = dict(zip(keys, value))
    if isinstance(value, dict) and all(k in value for k in keys):
        tps, latency, peak = (value[k] for k in keys)
        if (_is_number(tps) and _is_number(latency) and isinstance(peak, int)
                and not isinstance(peak, bool) and 0 <= peak <= U64_MAX):
            return Metrics(float(tps), float(latency), peak)
    if isinstance(value, list) and len(value) == 1:
        value = {"error": value[0]}
    if isinstance(value, dict) and isinstance(value.get("error"), str):
        return value["error"]
    return None


def vllm_answer(stdout):
    value = _json_value(output_text(stdout))
    if not isinstance(value, dict):
        return None
    tps, elapsed = value.get("tps"), value.get("elapsed_s")
    if not (_is_number(tps) and tps > 0 and _is_number(elapsed) and elapsed * 1000.0 > 0
            and math.isfinite(elapsed * 1000.0)):
        return None
    return float(tps), float(elapsed) * 1000.0


# --- what the adapters send ------------------------------------------------------------------


def llama_arguments(path, threads, gpu_layers):
    return ["-m", str(path), "--threads", str(threads), "--n-gpu-layers", str(gpu_layers),
            "--ctx-size", "512", "-p", PROMPT, "--n-predict", "50", "--log-disable"]


def ollama_tag(path):
    name = os.path.basename(str(path).rstrip("/")) if str(path) not in ("", "..") else ""
    if name in ("", ".", ".."):
        return "model"
    stem = name if name.rfind(".") <= 0 else name[:name.rfind(".")]
    return "".join(c if c.isalnum() else "-" for c in stem)


def ollama_arguments(path):
    return ["run", ollama_tag(path), PROMPT, "--verbose"]


def trtexec_arguments(path, flag, batch):
    return [f"--onnx={path}", flag, f"--batch={batch}", "--workspace=4096",
            "--iterations=10", "--warmUp=2000", "--duration=0"]


def onnx_request(path, config):
    provider = "CUDAExecutionProvider" if config.gpu_layers != 0 else "CPUExecutionProvider"
    return ('{"batch_size":' + str(config.batch_size) + ',"execution_provider":"' + provider +
            '","model_path":' + json.dumps(str(path), ensure_ascii=False) +
            ',"prompt_tokens":50,"threads":' + str(config.threads) + "}")


def vllm_program(path, dtype, prompt=PROMPT):
    escaped = prompt.replace("\\", "\\\\").replace('"', '\\"')
    body = [
        "",
        "import time, json, sys",
        "try:",
        "    from vllm import LLM, SamplingParams",
        f'    llm = LLM(model="{path}", dtype="{dtype}", max_model_len=512)',
        "    params = SamplingParams(max_tokens=50)",
        "    t0 = time.perf_counter()",
        f'    out = llm.generate(["{escaped}"], params)',
        "    elapsed_s = time.perf_counter() - t0",
        "    tokens = sum(len(o.outputs[0].token_ids) for o in out)",
        "    tps = tokens / elapsed_s if elapsed_s > 0 else 0.0",
        '    print(json.dumps({"tokens": tokens, "elapsed_s": elapsed_s, "tps": tps}))',
        "except Exception as e:",
        '    print(json.dumps({"error": str(e)}), file=sys.stderr)',
        "    sys.exit(1)",
    ]
    return "".join(line + "\n" for line in body)  # the empty first line: one newline


def peak_estimate(model, quantization):
    if model.param_count is None:
        return 0
    return saturate(float(model.param_count) * QUANTIZATION_TABLE[quantization][0] / 1000000.0,
                    U64_MAX)


# --- one measurement, adapter by adapter -------------------------------------------------------


def _ran(world, program, name, argv, *extra, unstartable=None):
    """The program's Run; a start failure raises `unstartable(reason)`
    (inference_failed unless given) or, with unstartable=False, is
    returned as it is."""
    run = program(argv, *extra)
    if run is None:
        raise inference_failed(f"{name} did not finish within {world.time_limit} s")
    if isinstance(run, StartFailed) and unstartable is not False:
        raise (unstartable or inference_failed)(run.reason)
    return run


def _examinable(path):
    if not os.path.exists(path):
        raise model_load_failed(path, "file not found")


def _format_name(model):
    return model.format.upper()


def _llama(config, model, world, printed):
    program = world.llama_cli
    if program is None:
        raise not_installed("llama-cli", LLAMA_HINT)
    # Any answer will do, even none: the version is only for information.
    _ran(world, program, "llama-cli", ["--version"], unstartable=False)
    path = world.model_path
    if model.format != "gguf":
        raise unsupported(f"llama.cpp only supports GGUF models, got {_format_name(model)}")
    _examinable(path)
    with open(path, "rb") as f:
        magic = f.read(4)
    assert len(magic) == 4, "short files fail with the system's own text: not modelled"
    if magic != b"GGUF":
        raise unsupported("file does not start with GGUF magic bytes (got "
                          f"[{', '.join(str(b) for b in magic)}])")
    for _ in ("warm-up", "measured"):
        run = _ran(world, program, "llama-cli",
                   llama_arguments(path, config.threads, config.gpu_layers))
        if run.status != 0:
            raise inference_failed(f"llama-cli exited non-zero: {output_text(run.stderr)}")
        timing = llama_timing(run.stdout)
        if timing is None:
            raise inference_failed("could not parse timing output from llama-cli")
    return Metrics(timing[0], timing[1], peak_estimate(model, config.quantization))


def _onnx(config, model, world, printed):
    if not world.python3_present:
        raise not_installed("python3", ONNX_HINT)
    runner = world.onnx_runner
    if runner is None:
        raise not_installed(RUNNER_SCRIPT, ONNX_HINT)
    check = _ran(world, runner, RUNNER_SCRIPT, [RUNNER_SCRIPT, "--check"],
                 unstartable=initialization_failed)
    printed.extend(check.stderr.splitlines())
    if check.status != 0:
        raise not_installed("onnxruntime (python package)", ONNX_HINT)
    path = world.model_path
    if model.format != "onnx":
        raise unsupported(f"OnnxAdapter only supports ONNX models, got {_format_name(model)}")
    _examinable(path)
    for _ in ("warm-up", "measured"):
        run = _ran(world, runner, RUNNER_SCRIPT, [RUNNER_SCRIPT], onnx_request(path, config))
        if run.status != 0:
            raise inference_failed(f"onnx_runner.py exited non-zero: {output_text(run.stderr)}")
        answer = onnx_answer(run.stdout)
        if answer is None:
            raise inference_failed(f"unparseable onnx_runner output: {output_text(run.stdout)}")
        if isinstance(answer, str):
            raise inference_failed(answer)
    return answer


def _tensorrt(config, model, world, printed):
    program = world.trtexec
    if program is None:
        raise not_installed("trtexec", TENSORRT_HINT)
    if world.nvidia_smi is not None:
        probe = _ran(world, world.nvidia_smi, "nvidia-smi", list(NVIDIA_COMPUTE_CAP_ARGS),
                     unstartable=False)
        ok = isinstance(probe, Run) and probe.status == 0
        first = text_lines(probe.stdout)[0].strip() if ok and probe.stdout else None
        if first and "." in first:
            major, minor = first.split(".", 1)
            if all(re.fullmatch(r"\+?\d+", p) and int(p) <= U32_MAX for p in (major, minor)):
                if int(major) < 7:
                    raise unsupported("TensorRT requires compute capability \u2265 7.0, "
                                      f"found {int(major)}.x")
    path = world.model_path
    if model.format != "onnx":
        raise unsupported(f"TensorRT only supports ONNX models, got {_format_name(model)}")
    _examinable(path)
    for _ in ("warm-up", "measured"):
        run = _ran(world, program, "trtexec",
                   trtexec_arguments(path, TENSORRT_FLAG[config.quantization], config.batch_size))
        if run.status != 0:
            raise inference_failed(f"trtexec exited non-zero: {output_text(run.stderr)}")
        report = trtexec_report(run.stdout)
        if isinstance(report, str):
            raise inference_failed(report)
    return Metrics(*report)


def _ollama(config, model, world, printed):
    program = world.ollama
    if program is None:
        raise not_installed("ollama", OLLAMA_HINT)
    path = world.model_path
    _examinable(path)
    for _ in ("warm-up", "measured"):
        run = _ran(world, program, "ollama", ollama_arguments(path))
        if run.status != 0:
            raise inference_failed(f"ollama exited non-zero: {output_text(run.stderr)}")
        stats = ollama_stats(run.stderr)
        if stats is None:
            raise inference_failed("could not parse timing output from ollama")
    return Metrics(stats[0], stats[1], peak_estimate(model, config.quantization))


def _vllm(config, model, world, printed):
    program = world.python3
    if program is None:
        raise not_installed("python3", PYTHON_HINT)
    check = _ran(world, program, "python3", ["-c", "import vllm"],
                 unstartable=lambda reason: initialization_failed(
                     f"could not invoke python3 for vLLM check: {reason}"))
    if check.status != 0:
        raise not_installed("vllm", "install vLLM via `pip install vllm`; python3 said: "
                            f"{output_text(check.stderr)}")
    path = world.model_path
    _examinable(path)
    for _ in ("warm-up", "measured"):
        run = _ran(world, program, "python3",
                   ["-c", vllm_program(path, VLLM_DTYPE[config.quantization])])
        if run.status != 0:
            raise inference_failed(f"vLLM inference failed: {output_text(run.stderr)}")
        answer = vllm_answer(run.stdout)
        if answer is None:
            raise inference_failed(f"could not parse vLLM JSON output: {output_text(run.stdout)}")
    return Metrics(answer[0], answer[1], peak_estimate(model, config.quantization))


_ADAPTERS = {"LlamaCpp": _llama, "OnnxRuntime": _onnx, "TensorRT": _tensorrt,
             "Ollama": _ollama, "Vllm": _vllm}


def measure(config, model, world):
    """One complete measurement: probe, load, a warm-up run and the
    measured run, the first failure ending it."""
    printed = []
    try:
        metrics = _ADAPTERS[config.runtime](config, model, world, printed)
    except _Failed as failed:
        return Outcome(config, failure=failed.failure, printed=tuple(printed))
    return Outcome(config, metrics=metrics, printed=tuple(printed))


# --- the grid ----------------------------------------------------------------------------------


def gguf_quant_order(workload_class):
    if workload_class == "ComputeBound":
        return ["F16", "Q8_0", "Q4_K_M", "Q4_0"]
    return ["Q4_K_M", "Q4_0", "Q8_0", "F16"]


def runtime_quant_pairs(model, machine):
    if model.format == "gguf":
        return [(r, q) for q in gguf_quant_order(workload(model)) for r in ("LlamaCpp", "Ollama")]
    pairs = [("OnnxRuntime", "F16"), ("OnnxRuntime", "Int8")]
    if machine.gpu is not None and machine.gpu.vendor == "Nvidia":
        pairs += [("TensorRT", "F16"), ("TensorRT", "Int8")]
    if machine.gpu is not None:
        pairs += [("Vllm", "F16"), ("Vllm", "Q8_0")]
    if workload(model) == "MemoryBound":
        pairs = ([p for p in pairs if p[1] in ("Int8", "Int4")] +
                 [p for p in pairs if p[1] not in ("Int8", "Int4")])
    return pairs


def gpu_layer_ladder(model, machine):
    if machine.gpu is None:
        return [0]
    most = max_gpu_layers(model, machine)
    if most == 0:
        return [0]
    return sorted({min(most, ((most * i) % 2**32) // 4) for i in range(5)})


def preferred_batch_size(model, machine):
    if (machine.gpu is not None and model.kv_cache_size_mb is not None
            and model.kv_cache_size_mb > 0.3 * float(machine.gpu.vram_mb)):
        return 256
    return 512


def fallback_candidates(model, machine):
    pairs = runtime_quant_pairs(model, machine)
    threads = thread_counts(machine.core_count)
    ladder = gpu_layer_ladder(model, machine)
    batch = preferred_batch_size(model, machine)
    budget = None
    if machine.gpu is not None and model.param_count is not None:
        budget = 0.9 * float(machine.gpu.vram_mb)
    out = []
    for runtime, quantization in pairs:
        weights = (QUANTIZATION_TABLE[quantization][0] * float(model.param_count or 0)
                   / 1000000.0)
        if budget is not None and weights > budget:
            continue
        for t in threads:
            for layers in ladder:
                out.append(Config(runtime, quantization, t, batch, layers))
    return out


# --- after measuring ---------------------------------------------------------------------------


def failure_reasons(outcomes):
    return sorted({o.failure.message for o in outcomes if o.failure},
                  key=lambda text: text.encode())


def missing_programs(outcomes):
    return sorted({o.failure.binary for o in outcomes if o.failure and o.failure.binary},
                  key=lambda text: text.encode())


def substitute_estimates(outcomes, model, machine):
    llama = [o for o in outcomes if o.config.runtime == "LlamaCpp"]
    if not llama or any(o.failure is None or o.failure.binary is None for o in llama):
        return outcomes, []
    replaced = [Outcome(o.config, metrics=estimate(o.config, model, machine))
                if o.config.runtime == "LlamaCpp" and o.failure else o for o in outcomes]
    return replaced, [f"[halvorn] llama-cli not found {DASH} using hardware-aware estimates "
                      "for GGUF configs"]


def skip_not_installed(outcomes):
    kept = [o for o in outcomes if not (o.failure and o.failure.binary)]
    names = sorted({o.failure.binary for o in outcomes if o.failure and o.failure.binary},
                   key=lambda text: text.encode())
    return kept, [f"[halvorn] {name} not found {DASH} skipping configs that require it"
                  for name in names]


def select(outcomes, machine, max_latency_ms):
    budget = saturate(0.9 * float(machine.available_mb), U64_MAX)
    lines, kept = [], []
    for o in outcomes:
        if o.failure:
            lines.append(f"[halvorn-optimizer] benchmark error: {o.failure.message}")
            continue
        if o.metrics.peak_memory_mb > budget:
            continue
        if max_latency_ms is not None and not max_latency_ms >= o.metrics.latency_ms:
            continue
        kept.append(o)
    best = None
    for o in kept:  # the head of a stable sort, fastest first
        if best is None or o.metrics.tokens_per_sec > best.metrics.tokens_per_sec:
            best = o
    return best, lines


def explain_failure(reasons, missing, max_latency_ms):
    if missing:
        text = (f"no compatible runtimes found {DASH} required runtime binaries are missing: "
                f"{', '.join(missing)}\nInstall the missing programs and retry.")
        if reasons:
            text += f"\nAdditional failure reasons: {'; '.join(reasons)}"
        return text
    if reasons:
        return (f"no compatible runtimes found {DASH} all benchmark attempts failed.\n"
                f"Failure reasons: {'; '.join(reasons)}")
    return latency_message(max_latency_ms)


def fallback(model, machine, max_latency_ms, world):
    """Everything the measured fallback prints and decides."""
    candidates = fallback_candidates(model, machine)
    tail = ": " + latency_message(max_latency_ms)
    if not candidates:
        return Fallback([], [], [], [], error="cartesian fallback also failed: no candidate "
                        "configurations generated for this hardware / model combination" + tail)
    measured = [measure(c, model, world) for c in candidates]
    printed = [line for o in measured for line in o.printed]
    reasons, missing = failure_reasons(measured), missing_programs(measured)
    outcomes, substituted = substitute_estimates(measured, model, machine)
    outcomes, skipped = skip_not_installed(outcomes)
    best, errors = select(outcomes, machine, max_latency_ms)
    lines = substituted + skipped + errors
    if best is None:
        return Fallback(candidates, measured, printed, lines,
                        error="cartesian fallback also failed: " +
                        explain_failure(reasons, missing, max_latency_ms) + tail)
    return Fallback(candidates, measured, printed, lines, best.config, best.metrics)

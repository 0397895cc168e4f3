"""Measures one ONNX model with onnxruntime for the native module.

Run as ``python3 onnx_runner.py --check`` to learn whether onnxruntime can be
used here (exit status 0, silent), or as ``python3 onnx_runner.py`` with a
JSON request on standard input::

    {"batch_size":1,"execution_provider":"CPUExecutionProvider",
     "model_path":"/m/a.onnx","prompt_tokens":50,"threads":8}

The answer is exactly one JSON object on standard output, with exit status 0
whatever happened: ``{"tokens_per_sec": .., "latency_ms": .., "peak_memory_mb":
..}`` after a measurement, ``{"error": ".."}`` otherwise.  The caller parses
standard output as a whole, so every other byte that would land there (our
own prints, library warnings, C-level writes) is sent to standard error.

Only the standard library is imported at module level: onnxruntime and numpy
are optional extras of the package, and their absence must come back as an
answer, not an import traceback.
"""

import json
import os
import sys
import time

# Token ids cycle through this many values so they are valid for any real
# vocabulary.
_ID_RANGE = 100

_NUMPY_TYPES = {
    "tensor(float)": "float32",
    "tensor(double)": "float64",
    "tensor(float16)": "float16",
    "tensor(int8)": "int8",
    "tensor(int16)": "int16",
    "tensor(int32)": "int32",
    "tensor(int64)": "int64",
    "tensor(uint8)": "uint8",
    "tensor(uint16)": "uint16",
    "tensor(uint32)": "uint32",
    "tensor(uint64)": "uint64",
    "tensor(bool)": "bool",
    "tensor(string)": "str",
}

# No numpy dtype for bfloat16: its zeros are built as 16-bit words and handed
# to onnxruntime with the ONNX element type (TensorProto.BFLOAT16).
_BFLOAT16 = "tensor(bfloat16)"
_ONNX_BFLOAT16 = 16


class RunnerError(Exception):
    """A failure whose message is the whole answer."""


def _drop_own_directory_from_path():
    # Started as a script, Python puts this file's directory (the package
    # directory) first on sys.path, where a sibling module could shadow
    # numpy or onnxruntime.
    here = os.path.dirname(os.path.realpath(__file__))
    if sys.path and os.path.realpath(sys.path[0] or os.curdir) == here:
        del sys.path[0]


def _guard_stdout():
    """Points fd 1 at standard error and returns a descriptor for the real
    standard output, or None when there is none."""
    try:
        saved = os.dup(1)
    except OSError:
        saved = None
    try:
        os.dup2(2, 1)
    except OSError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    sys.stdout = sys.stderr
    return saved


def _write_all(fd, data):
    while data:
        written = os.write(fd, data)
        data = data[written:]


# --- request --------------------------------------------------------------

def _parse_request(raw):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise RunnerError("invalid request: not UTF-8 text ({})".format(exc)) from None
    if not text.strip():
        raise RunnerError("invalid request: standard input is empty")
    try:
        request = json.loads(text)
    except ValueError as exc:
        raise RunnerError("invalid request: not JSON ({})".format(exc)) from None
    if not isinstance(request, dict):
        raise RunnerError("invalid request: expected a JSON object, got {}".format(
            type(request).__name__))

    def field(key, kind, minimum=None):
        if key not in request:
            raise RunnerError("invalid request: missing key '{}'".format(key))
        value = request[key]
        # bool is an int subclass in Python; true/false are not counts.
        if not isinstance(value, kind) or isinstance(value, bool):
            raise RunnerError("invalid request: '{}' must be {}, got {}".format(
                key, "an integer" if kind is int else "a string", json.dumps(value)))
        if minimum is not None and value < minimum:
            raise RunnerError("invalid request: '{}' must be at least {}, got {}".format(
                key, minimum, value))
        if kind is str and not value:
            raise RunnerError("invalid request: '{}' is empty".format(key))
        return value

    return {
        "batch_size": field("batch_size", int, 1),
        "execution_provider": field("execution_provider", str),
        "model_path": field("model_path", str),
        "prompt_tokens": field("prompt_tokens", int, 1),
        "threads": field("threads", int, 0),
    }


# --- inputs ---------------------------------------------------------------

def _dim_kind(name):
    """What a symbolic dimension's name says it counts."""
    n = name.lower()
    if "batch" in n:
        return "batch"
    if "+" in n and any(word in n for word in ("past", "seq", "total", "token")):
        # "past_sequence_length + 1" and the like: a total length.
        return "total"
    if "past" in n:
        return "past"
    if "total" in n:
        return "total"
    if "seq" in n or "token" in n:
        return "seq"
    return None


def _input_role(name):
    n = name.lower()
    if "attention_mask" in n:
        return "mask"
    if "position_ids" in n:
        return "positions"
    if "input_ids" in n:
        return "ids"
    if "past" in n:
        return "past"
    return "other"


def _resolve_shape(shape, role, batch, tokens):
    """Concrete dims for one input: fixed dims stay, symbolic ones follow the
    request.  With no past, every total length equals the prompt length."""
    if shape is None:
        raise RunnerError("its shape is not declared")
    rank = len(shape)
    dims = []
    for index, dim in enumerate(shape):
        if isinstance(dim, int) and dim >= 0:
            dims.append(dim)
            continue
        kind = _dim_kind(dim) if isinstance(dim, str) else None
        if role == "past":
            if kind == "batch" or (kind is None and index == 0 and not isinstance(dim, str)):
                dims.append(batch)
            elif kind is None and isinstance(dim, str):
                dims.append(1)
            else:
                # The past length, named or not: no past at all.
                dims.append(0)
            continue
        if kind == "batch":
            dims.append(batch)
        elif kind in ("seq", "total"):
            dims.append(tokens)
        elif kind == "past":
            dims.append(0)
        elif role in ("ids", "mask", "positions") and index == rank - 1:
            dims.append(tokens)
        elif role in ("ids", "mask", "positions") and index == 0:
            dims.append(batch)
        else:
            dims.append(1)
    return dims


def _build_input(np, ort, arg, batch, tokens):
    role = _input_role(arg.name)
    type_name = arg.type
    if type_name != _BFLOAT16 and type_name not in _NUMPY_TYPES:
        raise RunnerError("its type {} is not supported by this runner".format(type_name))
    dims = _resolve_shape(arg.shape, role, batch, tokens)
    if role == "ids":
        count = 1
        for d in dims:
            count *= d
        if count != batch * tokens:
            raise RunnerError(
                "its shape {} cannot hold batch_size {} x prompt_tokens {}".format(
                    dims, batch, tokens))
    if type_name == _BFLOAT16:
        words = np.zeros(dims, dtype=np.uint16)
        if role == "mask":
            words[...] = 0x3F80  # 1.0 in bfloat16
        return ort.OrtValue.ortvalue_from_numpy_with_onnx_type(words, _ONNX_BFLOAT16)
    dtype = _NUMPY_TYPES[type_name]
    if dtype == "str":
        return np.full(dims, "", dtype=object)
    if role == "ids":
        ids = (np.arange(batch * tokens, dtype=np.int64) * 7) % _ID_RANGE
        return ids.reshape(dims).astype(dtype)
    if role == "mask":
        return np.ones(dims, dtype=dtype)
    if role == "positions" and dims:
        row = np.arange(dims[-1], dtype=np.int64).astype(dtype)
        return np.broadcast_to(row, dims).copy()
    return np.zeros(dims, dtype=dtype)


# --- measurement ------------------------------------------------------------

def _peak_memory_mb():
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Linux reports KiB, macOS bytes.
    return int(peak // (1024 * 1024) if sys.platform == "darwin" else peak // 1024)


def _import_runtime():
    try:
        import numpy as np
        import onnxruntime as ort
    except Exception as exc:  # a broken install can raise more than ImportError
        raise RunnerError("onnxruntime is not usable: {}: {}".format(
            type(exc).__name__, exc)) from None
    return np, ort


def _measure(request):
    np, ort = _import_runtime()
    provider = request["execution_provider"]
    path = request["model_path"]
    batch = request["batch_size"]
    tokens = request["prompt_tokens"]

    available = list(ort.get_available_providers())
    if provider not in available:
        raise RunnerError("execution provider '{}' is not available; available: {}".format(
            provider, ", ".join(available) or "none"))
    if not os.path.exists(path):
        raise RunnerError("model file not found: '{}'".format(path))
    if not os.path.isfile(path):
        raise RunnerError("model path is not a regular file: '{}'".format(path))

    options = ort.SessionOptions()
    options.intra_op_num_threads = request["threads"]
    options.log_severity_level = 3
    try:
        session = ort.InferenceSession(path, sess_options=options, providers=[provider])
    except Exception as exc:
        raise RunnerError("cannot load model '{}': {}".format(path, exc)) from None
    # A provider that is installed but cannot start (missing driver or
    # libraries) makes onnxruntime fall back to the CPU with only a log line;
    # that would report CPU figures under the GPU's name.
    in_use = list(session.get_providers())
    if provider not in in_use:
        raise RunnerError("execution provider '{}' could not be started; session uses: {}".format(
            provider, ", ".join(in_use) or "none"))

    feeds = {}
    for arg in session.get_inputs():
        try:
            feeds[arg.name] = _build_input(np, ort, arg, batch, tokens)
        except RunnerError as exc:
            raise RunnerError("cannot build input '{}': {}".format(arg.name, exc)) from None
        except Exception as exc:
            raise RunnerError("cannot build input '{}': {}: {}".format(
                arg.name, type(exc).__name__, exc)) from None

    try:
        session.run(None, feeds)
        start = time.perf_counter_ns()
        session.run(None, feeds)
        elapsed_ns = time.perf_counter_ns() - start
    except Exception as exc:
        raise RunnerError("model run failed: {}".format(exc)) from None
    # A zero reading would make the throughput infinite, which JSON cannot
    # carry; one nanosecond is below any clock's real resolution anyway.
    elapsed_ns = max(elapsed_ns, 1)
    return {
        "tokens_per_sec": batch * tokens * 1e9 / elapsed_ns,
        "latency_ms": elapsed_ns / 1e6,
        "peak_memory_mb": _peak_memory_mb(),
    }


def _answer(raw):
    try:
        return _measure(_parse_request(raw))
    except RunnerError as exc:
        return {"error": str(exc)}
    except BaseException as exc:  # noqa: BLE001 - every failure must become an answer
        return {"error": "unexpected {}: {}".format(type(exc).__name__, exc)}


# --- check ------------------------------------------------------------------

def _varint(value):
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def _pb(field, value):
    """One protobuf field: an int as a varint, bytes/str as length-delimited."""
    if isinstance(value, int):
        return _varint(field << 3) + _varint(value)
    if isinstance(value, str):
        value = value.encode()
    return _varint(field << 3 | 2) + _varint(len(value)) + value


def _identity_model():
    """A serialized one-node model (Identity on a float tensor of shape [1]),
    written by hand because the onnx package is not needed to run models."""
    shape = _pb(1, _pb(1, 1))                          # TensorShapeProto.dim: dim_value 1
    tensor_type = _pb(1, 1) + _pb(2, shape)            # elem_type FLOAT, shape
    type_proto = _pb(1, tensor_type)                   # TypeProto.tensor_type

    def value_info(name):
        return _pb(1, name) + _pb(2, type_proto)

    node = _pb(1, "x") + _pb(2, "y") + _pb(4, "Identity")
    graph = _pb(1, node) + _pb(2, "check") + _pb(11, value_info("x")) + _pb(12, value_info("y"))
    opset = _pb(2, 13)
    return _pb(1, 7) + _pb(7, graph) + _pb(8, opset)  # ir_version 7, graph, opset_import


def _check():
    try:
        np, ort = _import_runtime()
        options = ort.SessionOptions()
        options.log_severity_level = 3
        session = ort.InferenceSession(
            _identity_model(), sess_options=options, providers=["CPUExecutionProvider"])
        x = np.array([1.5], dtype=np.float32)
        (y,) = session.run(None, {"x": x})
        if float(np.asarray(y).reshape(-1)[0]) != 1.5:
            raise RunnerError("onnxruntime is not usable: a test model gave a wrong result")
    except RunnerError as exc:
        return str(exc)
    except BaseException as exc:  # noqa: BLE001
        return "onnxruntime is not usable: {}: {}".format(type(exc).__name__, exc)
    return None


# --- entry ------------------------------------------------------------------

def main(argv):
    _drop_own_directory_from_path()
    real_stdout = _guard_stdout()
    if argv == ["--check"]:
        problem = _check()
        if problem is None:
            return 0
        sys.stderr.write("onnx_runner.py: {}\n".format(problem))
        return 1
    if argv:
        sys.stderr.write("usage: onnx_runner.py [--check] (request as JSON on standard input)\n")
        return 2

    try:
        raw = sys.stdin.buffer.read()
    except Exception as exc:  # noqa: BLE001
        answer = {"error": "cannot read the request: {}".format(exc)}
    else:
        answer = _answer(raw)
    try:
        text = json.dumps(answer, allow_nan=False)
    except ValueError as exc:
        text = json.dumps({"error": "measurement is not a finite number: {}".format(exc)})
    if real_stdout is None:
        sys.stderr.write("onnx_runner.py: standard output is closed\n")
        return 1
    try:
        _write_all(real_stdout, text.encode("utf-8") + b"\n")
    except OSError as exc:
        sys.stderr.write("onnx_runner.py: cannot write the answer: {}\n".format(exc))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

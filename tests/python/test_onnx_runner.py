"""onnx_runner.py run as the native module runs it: a subprocess with a JSON
request on standard input and one JSON answer on standard output.

The models are built with onnx.helper.  Where a wrong input would still run,
the model turns it into a failure itself: a value that must be zero is used,
scaled up, as an index into a one-row table, so anything else makes Gather
fail and the runner answer an error instead of figures.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

np = pytest.importorskip("numpy")
onnx = pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
RUNNER = REPO / "python" / "halvorn" / "onnx_runner.py"
CPU = "CPUExecutionProvider"


def request(model_path, batch=1, tokens=50, threads=1, provider=CPU):
    return {
        "batch_size": batch,
        "execution_provider": provider,
        "model_path": str(model_path),
        "prompt_tokens": tokens,
        "threads": threads,
    }


def run_runner(stdin, args=(), python=(sys.executable,), env=None):
    if isinstance(stdin, dict):
        stdin = json.dumps(stdin, separators=(",", ":"))
    if isinstance(stdin, str):
        stdin = stdin.encode()
    return subprocess.run(
        [*python, str(RUNNER), *args], input=stdin, capture_output=True, timeout=300, env=env
    )


def answer(proc):
    """The one JSON object on standard output; fails on anything else there."""
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    text = proc.stdout.decode()
    value, end = json.JSONDecoder().raw_decode(text)
    assert text[end:].strip() == "", f"more than one JSON value on stdout: {text!r}"
    assert isinstance(value, dict)
    return value


def assert_success(value, batch, tokens):
    assert list(value) == ["tokens_per_sec", "latency_ms", "peak_memory_mb"], value
    tps, latency, peak = value["tokens_per_sec"], value["latency_ms"], value["peak_memory_mb"]
    assert isinstance(tps, float) and isinstance(latency, float)
    assert type(peak) is int
    assert tps > 0 and latency > 0
    # The interpreter with numpy and onnxruntime loaded holds well over
    # 10 MiB and nowhere near 100 GiB.
    assert 10 < peak < 100 * 1024
    assert tps == pytest.approx(batch * tokens * 1000 / latency, rel=1e-9)


# --- models -----------------------------------------------------------------

def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array)))


def must_be_zero(value, tag):
    """Nodes giving output `tag`, which exists only if every element of the
    int64 tensor `value` is 0."""
    return [
        helper.make_node("Abs", [value], [f"{tag}_abs"]),
        const(f"{tag}_scale", np.array(1000, dtype=np.int64)),
        helper.make_node("Mul", [f"{tag}_abs", f"{tag}_scale"], [f"{tag}_idx"]),
        const(f"{tag}_row", np.zeros([1], dtype=np.float32)),
        helper.make_node("Gather", [f"{tag}_row", f"{tag}_idx"], [tag]),
    ]


def save(model, tmp_path, name="model.onnx"):
    path = tmp_path / name
    onnx.save(model, str(path))
    return path


def make_model(nodes, inputs, outputs, opset=18):
    graph = helper.make_graph(nodes, "g", inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model


def out(name, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, None)


def decoder_model(batch_dim, seq_dim, total_dim, past_dim, vocab=100):
    """input_ids, attention_mask, position_ids and one layer of past keys and
    values [batch, 2 heads, past, head size 4].  The present key and value
    concatenate the past with the embedded ids; the past must agree with the
    ids in batch, heads and head size, and be empty; the mask must be ones as long as
    the ids; the positions must be 0..n-1; the ids must index the vocabulary."""
    i64, f32 = TensorProto.INT64, TensorProto.FLOAT
    inputs = [
        helper.make_tensor_value_info("input_ids", i64, [batch_dim, seq_dim]),
        helper.make_tensor_value_info("attention_mask", i64, [batch_dim, total_dim]),
        helper.make_tensor_value_info("position_ids", i64, [batch_dim, seq_dim]),
        helper.make_tensor_value_info("past_key_values.0.key", f32, [batch_dim, 2, past_dim, 4]),
        helper.make_tensor_value_info("past_key_values.0.value", f32, [batch_dim, 2, past_dim, 4]),
    ]
    nodes = [
        const("embedding", np.arange(vocab * 4, dtype=np.float32).reshape(vocab, 4)),
        helper.make_node("Gather", ["embedding", "input_ids"], ["embedded"]),  # [b, s, 4]
        const("axis1", np.array([1], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["embedded", "axis1"], ["embedded4"]),  # [b, 1, s, 4]
        const("heads", np.ones([1, 2, 1, 1], dtype=np.float32)),
        helper.make_node("Mul", ["embedded4", "heads"], ["new_kv"]),  # [b, 2, s, 4]
        helper.make_node("Concat", ["past_key_values.0.key", "new_kv"], ["present.0.key"], axis=2),
        helper.make_node("Concat", ["past_key_values.0.value", "new_kv"], ["present.0.value"], axis=2),
        # Concat lets an empty input of any shape through, so the past's
        # shape is checked on its own: the new keys' shape with length 0.
        helper.make_node("Shape", ["new_kv"], ["new_shape"]),
        const("drop_length", np.array([1, 1, 0, 1], dtype=np.int64)),
        helper.make_node("Mul", ["new_shape", "drop_length"], ["past_shape"]),
        helper.make_node("Shape", ["past_key_values.0.key"], ["key_shape"]),
        helper.make_node("Shape", ["past_key_values.0.value"], ["value_shape"]),
        helper.make_node("Sub", ["key_shape", "past_shape"], ["key_shape_diff"]),
        helper.make_node("Sub", ["value_shape", "past_shape"], ["value_shape_diff"]),
        *must_be_zero("key_shape_diff", "no_past_key"),
        *must_be_zero("value_shape_diff", "no_past_value"),
        # The mask: all ones, and exactly the ids' shape (no past).
        const("one", np.array(1, dtype=np.int64)),
        helper.make_node("Sub", ["attention_mask", "one"], ["mask_minus_one"]),
        *must_be_zero("mask_minus_one", "mask_ones"),
        helper.make_node("Shape", ["attention_mask"], ["mask_shape"]),
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Sub", ["mask_shape", "ids_shape"], ["mask_shape_diff"]),
        *must_be_zero("mask_shape_diff", "mask_len"),
        # The positions: 0..n-1 along the sequence.
        const("zero", np.array(0, dtype=np.int64)),
        const("seq_axis", np.array(1, dtype=np.int64)),
        helper.make_node("Gather", ["ids_shape", "seq_axis"], ["seq_len"]),
        helper.make_node("Range", ["zero", "seq_len", "one"], ["expected_positions"]),
        helper.make_node("Sub", ["position_ids", "expected_positions"], ["position_diff"]),
        *must_be_zero("position_diff", "positions_ok"),
    ]
    outputs = [out("present.0.key"), out("present.0.value"), out("no_past_key"),
               out("no_past_value"), out("mask_ones"), out("mask_len"), out("positions_ok")]
    return make_model(nodes, inputs, outputs)


def shape_model(dims, expected, elem=TensorProto.FLOAT):
    """One input `x` with the declared dims; runs only if it is fed with
    exactly the shape `expected`."""
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        const("expected", np.array(expected, dtype=np.int64)),
        helper.make_node("Sub", ["x_shape", "expected"], ["diff"]),
        *must_be_zero("diff", "shape_ok"),
    ]
    return make_model(nodes, [helper.make_tensor_value_info("x", elem, dims)], [out("shape_ok")])


def plain_types_model():
    """Inputs of types with no special filling; each must arrive zero
    (false, empty) in its declared shape."""
    T = TensorProto
    specs = [("flag", T.BOOL, ["batch"]), ("scale", T.DOUBLE, [3]), ("half", T.FLOAT16, [2, "n"]),
             ("count", T.INT32, ["batch", "seq"]), ("small", T.UINT8, [4]),
             ("brain", T.BFLOAT16, [2])]
    nodes, outputs = [], []
    for name, _, _ in specs:
        nodes += [helper.make_node("Cast", [name], [f"{name}_i64"], to=T.INT64),
                  *must_be_zero(f"{name}_i64", f"{name}_zero")]
        outputs.append(out(f"{name}_zero"))
    nodes.append(helper.make_node("Identity", ["label"], ["label_out"]))
    inputs = [helper.make_tensor_value_info(n, e, d) for n, e, d in specs]
    inputs.append(helper.make_tensor_value_info("label", T.STRING, [1]))
    outputs.append(out("label_out", T.STRING))
    return make_model(nodes, inputs, outputs)


# --- success ----------------------------------------------------------------

DECODER_NAMINGS = {
    "plain names": ("batch", "sequence", "total", "past"),
    "exporter names": ("batch_size", "sequence_length", "past_sequence_length + 1",
                       "past_sequence_length"),
    "unnamed dims": (None, None, None, None),
}


@pytest.mark.parametrize("naming", DECODER_NAMINGS.values(), ids=DECODER_NAMINGS.keys())
@pytest.mark.parametrize("batch, tokens", [(1, 50), (3, 7)])
def test_decoder_model_gets_consistent_inputs(tmp_path, naming, batch, tokens):
    path = save(decoder_model(*naming), tmp_path)
    value = answer(run_runner(request(path, batch=batch, tokens=tokens)))
    assert_success(value, batch, tokens)


@pytest.mark.parametrize(
    "dims, expected",
    [
        (["batch_size", "seq_len", "hidden"], [3, 9, 1]),
        (["N", 7, "num_tokens"], [1, 7, 9]),
        ([None, "past_sequence_length", "total_length"], [1, 0, 9]),
        (["past_sequence_length + sequence_length"], [9]),
        ([], []),
    ],
    ids=["batch-seq-unknown", "unknown-fixed-tokens", "unnamed-past-total", "sum", "scalar"],
)
def test_symbolic_dims_follow_the_request(tmp_path, dims, expected):
    path = save(shape_model(dims, expected), tmp_path)
    value = answer(run_runner(request(path, batch=3, tokens=9)))
    assert_success(value, 3, 9)


def test_plain_typed_inputs_are_zero_filled(tmp_path):
    path = save(plain_types_model(), tmp_path)
    assert_success(answer(run_runner(request(path, batch=2, tokens=5))), 2, 5)


def test_int32_token_ids(tmp_path):
    nodes = [const("table", np.zeros([100, 2], dtype=np.float32)),
             helper.make_node("Gather", ["table", "input_ids"], ["y"])]
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT32, ["batch", "sequence"])
    path = save(make_model(nodes, [ids], [out("y")]), tmp_path)
    assert_success(answer(run_runner(request(path, batch=2, tokens=4, threads=0))), 2, 4)


# --- errors -----------------------------------------------------------------

def sequence_input_model():
    seq = helper.make_tensor_sequence_value_info("chunks", TensorProto.FLOAT, [2])
    nodes = [helper.make_node("SequenceLength", ["chunks"], ["n"])]
    return make_model(nodes, [seq], [out("n", TensorProto.INT64)])


def fixed_ids_model():
    nodes = [helper.make_node("Identity", ["input_ids"], ["y"])]
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 128])
    return make_model(nodes, [ids], [out("y", TensorProto.INT64)])


def request_for(model_builder=None, raw=None, **changes):
    """A case's standard input, made once tmp_path is known."""
    def build(tmp_path):
        if raw is not None:
            return raw
        path = tmp_path / "missing.onnx"
        if model_builder is not None:
            path = model_builder(tmp_path)
        req = request(path)
        for key, value in changes.items():
            if value is KeyError:
                del req[key]
            else:
                req[key] = value
        return req
    return build


def garbage_file(tmp_path):
    path = tmp_path / "garbage.onnx"
    path.write_bytes(b"this is not a protobuf\x00\xff" * 10)
    return path


ERROR_CASES = {
    "missing model": (request_for(), ["not found", "missing.onnx"]),
    "model path is a directory": (request_for(lambda p: p), ["not a regular file"]),
    "garbage model file": (request_for(garbage_file), ["cannot load model", "garbage.onnx"]),
    "request not JSON": (request_for(raw='{"batch_size":1,'), ["invalid request", "JSON"]),
    "request not an object": (request_for(raw="[1, 2]"), ["invalid request", "object"]),
    "empty request": (request_for(raw=""), ["invalid request", "empty"]),
    "request not UTF-8": (request_for(raw=b'{"model_path":"\xff"}'), ["invalid request", "UTF-8"]),
    "missing threads": (request_for(threads=KeyError), ["missing key", "threads"]),
    "missing model_path": (request_for(model_path=KeyError), ["missing key", "model_path"]),
    "batch as string": (request_for(batch_size="1"), ["batch_size", "integer"]),
    "threads as bool": (request_for(threads=True), ["threads", "integer"]),
    "prompt_tokens fractional": (request_for(prompt_tokens=50.5), ["prompt_tokens", "integer"]),
    "batch zero": (request_for(batch_size=0), ["batch_size", "at least 1"]),
    "negative threads": (request_for(threads=-2), ["threads", "at least 0"]),
    "provider not a string": (request_for(execution_provider=None), ["execution_provider"]),
    "CUDA unavailable": (
        request_for(lambda p: save(shape_model([1], [1]), p), execution_provider="CUDAExecutionProvider"),
        ["CUDAExecutionProvider", "not available", CPU],
    ),
    "unsupported input type": (
        request_for(lambda p: save(sequence_input_model(), p)), ["chunks", "seq(tensor(float))"]),
    "fixed ids shape": (
        request_for(lambda p: save(fixed_ids_model(), p)), ["input_ids", "[1, 128]", "50"]),
    "inference error": (
        request_for(lambda p: save(shape_model(["batch"], [2]), p)), ["model run failed"]),
}


@pytest.mark.parametrize("build, fragments", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_failures_are_error_answers(tmp_path, build, fragments):
    proc = run_runner(build(tmp_path))
    value = answer(proc)
    assert list(value) == ["error"], value
    assert isinstance(value["error"], str)
    for fragment in fragments:
        assert fragment in value["error"], value["error"]


def test_without_onnxruntime_measurement_is_an_error_answer(tmp_path):
    # -S leaves out site-packages, where onnxruntime lives.
    value = answer(run_runner(request(tmp_path / "a.onnx"), python=(sys.executable, "-S")))
    assert list(value) == ["error"] and "onnxruntime" in value["error"]


# --- a stand-in onnxruntime -------------------------------------------------

FAKE_ORT = textwrap.dedent('''
    """Stand-in onnxruntime; FAKE_ORT_MODE picks its behaviour: working,
    missing (no import), broken (no session), wrong (runs give wrong
    values) or fallback (a requested provider is quietly not used)."""
    import os
    import sys

    MODE = os.environ["FAKE_ORT_MODE"]
    if MODE == "missing":
        raise ImportError("no onnxruntime in this test")

    # Noise a real library might make on standard output, through Python and
    # through the file descriptor directly.
    print("fake onnxruntime loaded")
    os.write(1, b"native banner\\n")

    class OrtValue:
        pass

    class SessionOptions:
        pass

    class _Arg:
        name, type, shape = "x", "tensor(float)", ["batch"]

    def get_available_providers():
        return ["FakeGpuExecutionProvider", "CPUExecutionProvider"]

    class InferenceSession:
        def __init__(self, model, sess_options=None, providers=None):
            if MODE == "broken":
                raise RuntimeError("cannot create a session")
            self._providers = providers

        def get_providers(self):
            # "fallback": the requested provider failed to start.
            return ["CPUExecutionProvider"] if MODE == "fallback" else list(self._providers)

        def get_inputs(self):
            return [_Arg()]

        def run(self, names, feeds):
            print("fake onnxruntime running", feeds["x"].shape)
            os.write(1, b"native run log\\n")
            return [feeds["x"] * 0 + 7] if MODE == "wrong" else [feeds["x"]]
''')


@pytest.fixture
def fake_ort(tmp_path):
    """An environment whose `onnxruntime` is the stand-in above."""
    shim = tmp_path / "shim"
    shim.mkdir()
    (shim / "onnxruntime.py").write_text(FAKE_ORT)

    def env(mode):
        return {**os.environ, "PYTHONPATH": str(shim), "FAKE_ORT_MODE": mode}
    return env


def test_library_output_never_reaches_stdout(tmp_path, fake_ort):
    model = tmp_path / "m.onnx"
    model.write_bytes(b"")
    proc = run_runner(request(model, batch=2, tokens=3), env=fake_ort("working"))
    assert_success(answer(proc), 2, 3)
    # The noise is still visible to whoever reads standard error.
    assert b"fake onnxruntime loaded" in proc.stderr and b"native run log" in proc.stderr


def test_provider_that_silently_falls_back_is_an_error(tmp_path, fake_ort):
    model = tmp_path / "m.onnx"
    model.write_bytes(b"")
    proc = run_runner(request(model, provider="FakeGpuExecutionProvider"), env=fake_ort("fallback"))
    value = answer(proc)
    assert list(value) == ["error"]
    assert "FakeGpuExecutionProvider" in value["error"] and "could not be started" in value["error"]


# --- --check ----------------------------------------------------------------

def test_check_passes_silently_with_onnxruntime():
    proc = run_runner(b"", args=["--check"])
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")


@pytest.mark.parametrize("how", ["no site-packages", "missing", "broken", "wrong"])
def test_check_fails_with_one_line_without_usable_onnxruntime(how, fake_ort):
    if how == "no site-packages":
        proc = run_runner(b"", args=["--check"], python=(sys.executable, "-S"))
    else:
        proc = run_runner(b"", args=["--check"], env=fake_ort(how))
    assert proc.returncode != 0
    assert proc.stdout == b""
    lines = proc.stderr.decode().splitlines()
    assert "onnxruntime" in lines[-1]
    # Only the stand-in's own noise may precede the one line.
    assert [line for line in lines[:-1]
            if not line.startswith(("fake onnxruntime", "native "))] == []


def test_unknown_argument_is_refused():
    proc = run_runner(b"", args=["--frobnicate"])
    assert proc.returncode == 2 and proc.stdout == b""

"""The GGUF <-> ONNX conversion scripts, run as the native module runs them:
``python3 <script>`` with the JSON request on standard input, one JSON answer
on standard output.  The peers are real: models written with gguf's own
writer, checked with onnx's checker, run in ONNX Runtime and compared with a
NumPy forward pass written from llama.cpp's conventions."""

from __future__ import annotations

import functools
import json
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
onnx = pytest.importorskip("onnx")
gguf = pytest.importorskip("gguf")
ort = pytest.importorskip("onnxruntime")

from onnx import TensorProto, helper, numpy_helper  # noqa: E402

import tiny_model  # noqa: E402

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "halvorn"
TO_ONNX = PACKAGE / "gguf_to_onnx_runner.py"
TO_GGUF = PACKAGE / "onnx_to_gguf_runner.py"
EXTERNAL = {"HALVORN_ONNX_INLINE_MAX_BYTES": "0"}  # every model gets a data file
TOKENS = np.array([[1, 300, 5, 17, 290, 301, 42], [1, 262, 263, 280, 3, 99, 2]], dtype=np.int64)
Q = gguf.GGMLQuantizationType


@functools.lru_cache(maxsize=None)
def reference(path: Path, rope: str):
    return tiny_model.reference_logits(path, TOKENS, rope=rope)


def convert(script, input_path, output_path, *, cwd=None, env=None, stdin=None, preexec_fn=None):
    """Runs a script; returns its answer after checking that standard output
    holds exactly one JSON object and nothing else."""
    request = stdin if stdin is not None else json.dumps(
        {"input_path": str(input_path), "output_path": str(output_path)}, separators=(",", ":")).encode()
    proc = subprocess.run([sys.executable, str(script)], input=request, capture_output=True, cwd=cwd,
                          env={**os.environ, **(env or {})}, preexec_fn=preexec_fn, timeout=300)
    answer = json.loads(proc.stdout)  # fails on anything besides one JSON value
    assert isinstance(answer, dict), proc.stdout
    assert proc.returncode == (0 if "output_path" in answer else 1), proc.stderr.decode()
    return answer


def ok(answer) -> Path:
    assert set(answer) == {"output_path"}, answer
    path = Path(answer["output_path"])
    assert path.is_absolute() and path.is_file()
    return path


def gguf_state(path):
    """Everything a GGUF file says, as comparable values: each key/value
    field's raw parts (so types, strings' bytes and array items all count)
    and each tensor's name, type, dimensions and bytes."""
    reader = gguf.GGUFReader(str(path))
    fields = [(name, [f.types] + [bytes(p) for p in f.parts]) for name, f in reader.fields.items()
              if not name.startswith("GGUF.")]
    tensors = [(t.name, t.tensor_type, t.shape.tolist(), bytes(np.asarray(t.data).view(np.uint8)))
               for t in reader.tensors]
    return fields, tensors


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """The tiny models, written once: name -> (path, llama.cpp rotary mode)."""
    root = tmp_path_factory.mktemp("models")
    return {
        "llama": (tiny_model.write_tiny_llama(root / "llama.gguf"), "pairs"),
        "llama-tied": (tiny_model.write_tiny_llama(root / "tied.gguf", seed=1, tied=True), "pairs"),
        "llama-f16": (tiny_model.write_tiny_llama(root / "f16.gguf", seed=2, dtype="f16"), "pairs"),
        "qwen2": (tiny_model.write_tiny_llama(root / "qwen2.gguf", seed=3, arch="qwen2"), "halves"),
    }


@pytest.mark.parametrize("storage", ["inline", "external"])
@pytest.mark.parametrize("variant", ["llama", "llama-tied", "llama-f16", "qwen2"])
def test_onnx_decoder_computes_the_llama_cpp_function(models, tmp_path, variant, storage):
    source, rope = models[variant]
    env = EXTERNAL if storage == "external" else None
    out = ok(convert(TO_ONNX, source, tmp_path / "m.onnx", env=env))
    data = tmp_path / "m.onnx.data"
    assert data.exists() == (storage == "external")

    onnx.checker.check_model(str(out), full_check=True)
    model = onnx.load(str(out), load_external_data=False)
    elements = sum(int(np.prod(t.dims)) for t in model.graph.initializer)
    assert elements == sum(t.n_elements for t in gguf.GGUFReader(str(source)).tensors)
    assert {op.domain for op in model.opset_import} == {""} and model.opset_import[0].version >= 17

    session = ort.InferenceSession(str(out), providers=["CPUExecutionProvider"])
    logits = session.run(["logits"], {"input_ids": TOKENS})[0]
    assert logits.dtype == np.float32 and logits.shape == (2, 7, len(tiny_model.tiny_vocab()[0]))
    expected = reference(source, rope)
    assert np.abs(logits - expected).max() < 1e-3
    # the comparison can tell the rotary conventions apart
    other = reference(source, "halves" if rope == "pairs" else "pairs")
    assert np.abs(logits - other).max() > 0.05


@pytest.mark.parametrize("storage", ["inline", "external"])
@pytest.mark.parametrize("variant", ["llama", "llama-tied", "llama-f16", "qwen2"])
def test_converting_back_restores_the_gguf_file(models, tmp_path, variant, storage):
    source, _ = models[variant]
    env = EXTERNAL if storage == "external" else None
    # relative paths, resolved against the scripts' working directory
    ok(convert(TO_ONNX, source, "m.onnx", cwd=tmp_path, env=env))
    back = ok(convert(TO_GGUF, "m.onnx", "back.gguf", cwd=tmp_path))
    assert back == tmp_path.resolve() / "back.gguf"
    assert gguf_state(back) == gguf_state(source)
    assert back.read_bytes() == source.read_bytes()


def write_gguf(path, arch, kvs, tensors):
    """A GGUF file through gguf.GGUFWriter: kvs are (key, value, type[,
    item type]); tensors (name, array, raw GGML type or None)."""
    writer = gguf.GGUFWriter(str(path), arch)
    for key, value, vtype, *sub in kvs:
        if key == "general.alignment":
            writer.add_custom_alignment(value)  # also lays the data out for it
        else:
            writer.add_key_value(key, value, vtype, sub[0] if sub else None)
    for name, array, raw in tensors:
        writer.add_tensor(name, array, raw_dtype=raw)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


def test_other_architectures_keep_every_tensor_and_key_exactly(tmp_path):
    V = gguf.GGUFValueType
    rng = np.random.default_rng(5)
    kvs = [
        ("general.alignment", 64, V.UINT32),
        ("demo.u8", 255, V.UINT8), ("demo.i8", -128, V.INT8), ("demo.u16", 65535, V.UINT16),
        ("demo.i16", -32768, V.INT16), ("demo.i32", -(2**31), V.INT32), ("demo.u64", 2**64 - 1, V.UINT64),
        ("demo.i64", -(2**63), V.INT64), ("demo.f32", 0.1, V.FLOAT32), ("demo.f64", 1e-300, V.FLOAT64),
        ("demo.bool", True, V.BOOL),
        ("demo.text", "naïve ▁text", V.STRING),
        ("demo.bytes", b"\xff\xfe not UTF-8 \xc3", V.STRING),
        ("demo.floats", [1.5, float("inf"), float("-inf"), float("nan"), -0.0], V.ARRAY, V.FLOAT32),
        ("demo.bools", [True, False], V.ARRAY, V.BOOL),
        ("demo.strings", ["a", "", "\u2581b"], V.ARRAY, V.STRING),
        ("demo.nested", [[1, 2], [3]], V.ARRAY, V.ARRAY),
    ]
    q8 = gguf.quants.quantize(rng.standard_normal((4, 64)).astype(np.float32), Q.Q8_0)
    bf16 = gguf.quants.quantize(rng.standard_normal((3, 8)).astype(np.float32), Q.BF16)
    tensors = [
        ("a.f32", rng.standard_normal((2, 3, 5)).astype(np.float32), None),
        ("b.f16", rng.standard_normal((7,)).astype(np.float16), None),
        ("c.i32", np.arange(12, dtype=np.int32).reshape(3, 4), None),
        ("d.bf16", bf16, Q.BF16),
        ("e.q8", q8, Q.Q8_0),
    ]
    source = write_gguf(tmp_path / "bert.gguf", "bert", kvs, tensors)

    out = ok(convert(TO_ONNX, source, tmp_path / "m.onnx"))
    onnx.checker.check_model(str(out), full_check=True)
    model = onnx.load(str(out))
    assert len(model.graph.node) == 0
    inits = {t.name: t for t in model.graph.initializer}
    assert list(inits) == [name for name, *_ in tensors]
    assert [inits[n].data_type for n in inits] == [TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.INT32,
                                                   TensorProto.BFLOAT16, TensorProto.FLOAT16]
    assert list(inits["a.f32"].dims) == [2, 3, 5] and list(inits["e.q8"].dims) == [4, 64]
    np.testing.assert_array_equal(numpy_helper.to_array(inits["e.q8"]),
                                  gguf.quants.dequantize(q8, Q.Q8_0).astype(np.float16))
    props = {p.key: p.value for p in model.metadata_props}
    record = json.loads(props["halvorn.conversion"])
    assert record["tensor_types"]["e.q8"] == "Q8_0" and record["dequantized_to"] == "float16"
    assert record["graph"].startswith("none")
    assert json.loads(props["demo.u64"]) == {"type": "UINT64", "value": 2**64 - 1}

    back = ok(convert(TO_GGUF, out, tmp_path / "back.gguf"))
    fields, restored = gguf_state(back)
    original_fields, original = gguf_state(source)
    assert fields == original_fields
    # all but the quantized tensor come back unchanged; that one as float16
    assert restored[:4] == original[:4]
    name, ggml_type, dims, data = restored[4]
    assert (name, ggml_type, dims) == ("e.q8", Q.F16, [64, 4])
    assert data == gguf.quants.dequantize(q8, Q.Q8_0).astype(np.float16).tobytes()


def test_values_beyond_float16_dequantize_to_float32(tmp_path):
    values = np.linspace(-1e5, 1e5, 64, dtype=np.float32).reshape(2, 32)
    q8 = gguf.quants.quantize(values, Q.Q8_0)
    source = write_gguf(tmp_path / "big.gguf", "bert",
                        [("general.file_type", 7, gguf.GGUFValueType.UINT32)], [("big", q8, Q.Q8_0)])
    out = ok(convert(TO_ONNX, source, tmp_path / "big.onnx"))
    tensor = onnx.load(str(out)).graph.initializer[0]
    assert tensor.data_type == TensorProto.FLOAT
    np.testing.assert_array_equal(numpy_helper.to_array(tensor), gguf.quants.dequantize(q8, Q.Q8_0))
    back = gguf.GGUFReader(str(ok(convert(TO_GGUF, out, tmp_path / "back.gguf"))))
    assert back.tensors[0].tensor_type == Q.F32
    assert back.fields["general.file_type"].contents() == 1  # no longer Q8_0


@pytest.mark.parametrize("storage", ["inline", "external"])
def test_foreign_onnx_model_becomes_a_gguf_holding_its_initializers(tmp_path, storage):
    rng = np.random.default_rng(9)
    long_name = "model/decoder/layers.0/self_attn/q_proj/MatMul.weight_quantized_scale_0"
    arrays = {
        "weight": rng.standard_normal((3, 4)).astype(np.float32),
        "shape": np.array([2, -6], dtype=np.int64),
        "table": np.arange(5, dtype=np.uint8) * 60,
        long_name: rng.standard_normal((4,)).astype(np.float16),
        "five_d": np.arange(2 * 3 * 1 * 2 * 2, dtype=np.int32).reshape(2, 3, 1, 2, 2),
    }
    inits = [numpy_helper.from_array(a, name) for name, a in arrays.items()]
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "weight"], ["y"])], "foreign",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])], initializer=inits)
    model = helper.make_model(graph, producer_name="someone", opset_imports=[helper.make_opsetid("", 17)])
    helper.set_model_props(model, {"license": "mit"})
    source = tmp_path / "foreign.onnx"
    onnx.save_model(model, str(source), save_as_external_data=storage == "external",
                    all_tensors_to_one_file=True, location="weights.bin", size_threshold=0)

    reader = gguf.GGUFReader(str(ok(convert(TO_GGUF, source, tmp_path / "foreign.gguf"))))
    tensors = {t.name: t for t in reader.tensors}
    names = reader.fields["onnx.initializer_names"].contents()
    assert names == list(arrays)  # the long name is kept here, the tensor renamed
    assert list(tensors) == ["weight", "shape", "table", "onnx.3", "five_d"]
    np.testing.assert_array_equal(tensors["weight"].data, arrays["weight"])
    assert tensors["weight"].shape.tolist() == [4, 3]
    np.testing.assert_array_equal(tensors["shape"].data, arrays["shape"])
    assert tensors["table"].tensor_type == Q.I16  # widened: GGUF has no unsigned tensors
    np.testing.assert_array_equal(tensors["table"].data, arrays["table"].astype(np.int16))
    assert tensors["onnx.3"].tensor_type == Q.F16
    np.testing.assert_array_equal(tensors["onnx.3"].data, arrays[long_name])
    assert tensors["five_d"].shape.tolist() == [2, 2, 1, 6]  # leading dimensions merged
    np.testing.assert_array_equal(tensors["five_d"].data.reshape(-1), arrays["five_d"].reshape(-1))
    assert reader.fields["general.parameter_count"].contents() == sum(a.size for a in arrays.values())
    assert reader.fields["general.name"].contents() == "foreign"
    assert reader.fields["onnx.producer_name"].contents() == "someone"
    assert reader.fields["onnx.metadata.license"].contents() == "mit"


# --- invalid inputs --------------------------------------------------------


def _setup_invalid(case, d: Path, tiny: Path):
    """Lays out one case in the directory d; returns (script, input, output,
    stdin or None, env or None, expected error text)."""
    gguf_file = d / "m.gguf"
    gguf_file.write_bytes(tiny.read_bytes())
    text = d / "notes.txt"
    text.write_text("not a model at all\n")
    regular = d / "regular"
    regular.write_text("a file, not a directory")
    (d / "sub").mkdir()
    if case == "not a GGUF":
        return TO_ONNX, text, d / "o.onnx", None, None, "not a GGUF file"
    if case == "truncated GGUF":
        cut = d / "cut.gguf"
        cut.write_bytes(tiny.read_bytes()[: tiny.stat().st_size // 2])
        return TO_ONNX, cut, d / "o.onnx", None, None, "truncated"
    if case == "not an ONNX model":
        return TO_GGUF, gguf_file, d / "o.gguf", None, None, "not an ONNX model"
    if case == "missing input":
        return TO_ONNX, d / "absent.gguf", d / "o.onnx", None, None, "input file not found"
    if case == "missing output directory":
        return TO_ONNX, gguf_file, d / "nowhere" / "o.onnx", None, None, "does not exist"
    if case == "output parent is a regular file":
        return TO_ONNX, gguf_file, regular / "o.onnx", None, None, "not a directory"
    if case == "output is the input":
        return TO_ONNX, gguf_file, gguf_file, None, None, "same file"
    if case == "output is the input, spelled otherwise":
        return TO_ONNX, gguf_file, d / "sub" / ".." / "m.gguf", None, None, "same file"
    if case == "output is a hard link to the input":
        os.link(gguf_file, d / "link.onnx")
        return TO_ONNX, gguf_file, d / "link.onnx", None, None, "same file"
    if case == "output is a symbolic link to the input":
        os.symlink(gguf_file, d / "sym.onnx")
        return TO_ONNX, gguf_file, d / "sym.onnx", None, None, "same file"
    if case == "data file would overwrite the input":
        named = d / "o.onnx.data"
        os.rename(gguf_file, named)
        return TO_ONNX, named, d / "o.onnx", None, EXTERNAL, "same file"
    if case in ("ONNX output is the input", "ONNX output is the input's data file"):
        assert "output_path" in convert(TO_ONNX, gguf_file, d / "x.onnx", env=EXTERNAL)
        out = d / "x.onnx" if case == "ONNX output is the input" else d / "x.onnx.data"
        return TO_GGUF, d / "x.onnx", out, None, None, "same file"
    if case == "request is not JSON":
        return TO_GGUF, None, None, b"input_path=m.onnx", None, "invalid request"
    if case == "request lacks output_path":
        return TO_ONNX, None, None, json.dumps({"input_path": str(gguf_file)}).encode(), None, "output_path"
    raise AssertionError(case)


INVALID = ["not a GGUF", "truncated GGUF", "not an ONNX model", "missing input", "missing output directory",
           "output parent is a regular file", "output is the input", "output is the input, spelled otherwise",
           "output is a hard link to the input", "output is a symbolic link to the input",
           "data file would overwrite the input", "ONNX output is the input",
           "ONNX output is the input's data file", "request is not JSON", "request lacks output_path"]


def _snapshot(d: Path):
    return {p.relative_to(d): (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in sorted(d.rglob("*"))}


@pytest.mark.parametrize("case", INVALID)
def test_invalid_inputs_get_an_error_and_change_nothing(models, tmp_path, case):
    script, src, out, stdin, env, expected = _setup_invalid(case, tmp_path, models["llama"][0])
    before = _snapshot(tmp_path)
    answer = convert(script, src, out, stdin=stdin, env=env)
    assert set(answer) == {"error"} and expected in answer["error"], answer
    assert _snapshot(tmp_path) == before  # inputs intact, no new or half-written file


def _file_size_limit(limit):
    def apply():  # a write past the limit fails with EFBIG, like a full disk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("direction", ["to ONNX, inline", "to ONNX, external data", "to GGUF"])
def test_a_write_failure_leaves_no_partial_file_and_the_old_output(models, tmp_path, direction):
    source, _ = models["llama"]
    script, env, src = TO_ONNX, None, source
    if direction == "to ONNX, external data":
        env = EXTERNAL
    elif direction == "to GGUF":
        ok(convert(TO_ONNX, source, tmp_path / "in.onnx", env=EXTERNAL))
        script, src = TO_GGUF, tmp_path / "in.onnx"
    target = tmp_path / "out.model"
    target.write_bytes(b"previous output")
    before = _snapshot(tmp_path)
    answer = convert(script, src, target, env=env, preexec_fn=_file_size_limit(1 << 20))
    assert set(answer) == {"error"} and "File too large" in answer["error"], answer
    assert _snapshot(tmp_path) == before


@pytest.mark.parametrize("script", [TO_ONNX, TO_GGUF])
def test_a_missing_package_is_named_with_the_install_hint(tmp_path, script):
    fake = tmp_path / "shadow"
    (fake / "onnx").mkdir(parents=True)
    (fake / "onnx" / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'onnx'\", name='onnx')\n")
    answer = convert(script, tmp_path / "in", tmp_path / "out", env={"PYTHONPATH": str(fake)})
    assert set(answer) == {"error"}
    assert "onnx" in answer["error"] and "pip install halvorn[runners]" in answer["error"]

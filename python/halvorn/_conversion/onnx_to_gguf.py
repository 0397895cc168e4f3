"""ONNX model -> GGUF file.

A model written by the GGUF -> ONNX converter (it carries the
``halvorn.conversion`` property) turns back into the GGUF file it came from:
the same metadata keys in the same order with the same types and values, and
the same tensors (names, dimensions, values; F32 stays F32, F16 stays F16).
Tensors that were dequantized come back as the float16 (or float32) values
the ONNX file holds, and ``general.file_type`` then says F16.

Any other ONNX model still gives a valid GGUF file: every initializer of the
main graph becomes a tensor (types GGUF lacks are widened without loss where
possible: bool -> I8, uint8 -> I16, uint16 -> I32, uint32 -> I64, uint64 ->
I64 when the values fit; the rest, and sparse initializers, are left out and
listed in ``onnx.skipped_initializers``), and the model's own metadata is kept under
``onnx.*`` keys.  Such a file holds no architecture llama.cpp could run.

Tensor data is streamed from the external data files (or taken from the
parsed model for inline data) straight to its place in the output.
"""

from __future__ import annotations

import json
import os

import numpy as np
import onnx
from gguf.constants import GGMLQuantizationType as Q
from gguf.constants import GGUF_DEFAULT_ALIGNMENT, GGUFValueType
from onnx import TensorProto, numpy_helper

from .gguf_format import MAX_DIMS, Array, KeyValue, TensorInfo, build_header
from .gguf_to_onnx import CONVERSION_KEY
from .metadata_codec import decode_value
from .protocol import (ConversionError, PendingOutputs, existing_input, os_error, output_target, reported_path,
                       write_all)
from .tensor_io import CHUNK_BYTES, copy_range, read_exact

DIRECT_TYPES = {
    TensorProto.FLOAT: Q.F32,
    TensorProto.FLOAT16: Q.F16,
    TensorProto.BFLOAT16: Q.BF16,
    TensorProto.DOUBLE: Q.F64,
    TensorProto.INT8: Q.I8,
    TensorProto.INT16: Q.I16,
    TensorProto.INT32: Q.I32,
    TensorProto.INT64: Q.I64,
}
WIDENED_TYPES = {  # ONNX type -> (GGUF type, NumPy type of the GGUF values)
    TensorProto.BOOL: (Q.I8, np.int8),
    TensorProto.UINT8: (Q.I16, np.int16),
    TensorProto.UINT16: (Q.I32, np.int32),
    TensorProto.UINT32: (Q.I64, np.int64),
    TensorProto.UINT64: (Q.I64, np.int64),
}
ITEM_TYPES = {  # ONNX type -> little-endian NumPy type of its stored items
    TensorProto.FLOAT: "<f4", TensorProto.FLOAT16: "<f2", TensorProto.BFLOAT16: "<u2",
    TensorProto.DOUBLE: "<f8", TensorProto.INT8: "<i1", TensorProto.INT16: "<i2",
    TensorProto.INT32: "<i4", TensorProto.INT64: "<i8", TensorProto.BOOL: "?",
    TensorProto.UINT8: "<u1", TensorProto.UINT16: "<u2", TensorProto.UINT32: "<u4",
    TensorProto.UINT64: "<u8",
}
MAX_NAME_BYTES = 63  # the reference reader's limit
MOSTLY_F16 = 1


class _Source:
    """Where one initializer's bytes are: a range of an external file, the
    raw bytes parsed with the model, or typed fields (decoded by onnx)."""

    def __init__(self, tensor: TensorProto, base_dir: str, n_bytes: int, files: dict):
        self.tensor = tensor
        self.path = None
        if tensor.data_location == TensorProto.EXTERNAL:
            info = {entry.key: entry.value for entry in tensor.external_data}
            location = info.get("location", "")
            if not location or os.path.isabs(location) or os.path.normpath(location).startswith(".."):
                raise ConversionError(f"initializer {tensor.name}: external data location {location!r} "
                                      "is not a file next to the model")
            self.path = os.path.join(base_dir, location)
            try:
                self.offset = int(info.get("offset", "0"))
                length = int(info["length"]) if "length" in info else n_bytes
            except ValueError:
                raise ConversionError(f"initializer {tensor.name}: bad external data offset or length") from None
            if length != n_bytes or self.offset < 0:
                raise ConversionError(f"initializer {tensor.name}: external data holds {length} bytes, "
                                      f"its shape needs {n_bytes}")
            if self.path not in files:
                try:
                    files[self.path] = os.open(self.path, os.O_RDONLY)
                except OSError as exc:
                    raise os_error(f"initializer {tensor.name}: cannot open external data {self.path}", exc) from None
            self.fd = files[self.path]
            if self.offset + n_bytes > os.fstat(self.fd).st_size:
                raise ConversionError(f"initializer {tensor.name}: external data runs past the end of {self.path}")
        elif tensor.HasField("raw_data"):
            if len(tensor.raw_data) != n_bytes:
                raise ConversionError(f"initializer {tensor.name}: raw data holds {len(tensor.raw_data)} bytes, "
                                      f"its shape needs {n_bytes}")

    def copy_to(self, fd: int, offset: int, n_bytes: int) -> None:
        if self.path is not None:
            copy_range(self.fd, self.offset, fd, offset, n_bytes)
        elif self.tensor.HasField("raw_data"):
            write_all(fd, self.tensor.raw_data, offset)
        else:
            write_all(fd, self.array().tobytes(), offset)

    def array(self) -> np.ndarray:
        """The whole tensor as an array; only for inline data, which the
        parsed model holds in memory anyway."""
        try:
            return numpy_helper.to_array(self.tensor).reshape(-1)
        except Exception as exc:
            raise ConversionError(f"initializer {self.tensor.name}: cannot decode its data ({exc})") from None

    def chunks(self, dtype: np.dtype):
        """The values, a bounded number at a time."""
        if self.path is None:
            yield self.array().astype(dtype, copy=False)
            return
        step = max(1, CHUNK_BYTES // dtype.itemsize)
        count = int(np.prod(self.tensor.dims, dtype=np.int64))
        for start in range(0, count, step):
            n = min(step, count - start)
            raw = read_exact(self.fd, self.offset + start * dtype.itemsize, n * dtype.itemsize)
            yield np.frombuffer(raw, dtype=dtype)


def _load(path: str) -> onnx.ModelProto:
    try:
        model = onnx.load(path, load_external_data=False)
    except Exception as exc:
        raise ConversionError(f"not an ONNX model: {path} ({type(exc).__name__}: {exc})") from None
    if model.ir_version <= 0 and not model.HasField("graph"):
        raise ConversionError(f"not an ONNX model: {path} (no IR version and no graph)")
    return model


def _string(key: str, text: str) -> KeyValue:
    return KeyValue(key, GGUFValueType.STRING, text.encode("utf-8"))


def _restored_metadata(model: onnx.ModelProto, props: dict[str, str], record: dict) -> list[KeyValue]:
    keys = record.get("metadata_keys")
    if not isinstance(keys, list):
        raise ConversionError(f"{CONVERSION_KEY} lacks the list of metadata keys")
    kvs = []
    for key in keys:
        if key not in props:
            raise ConversionError(f"metadata property {key!r} listed in {CONVERSION_KEY} is missing")
        kvs.append(decode_value(key, props[key]))
    types = record.get("tensor_types") or {}
    dequantized = any(Q[name] not in DIRECT_TYPES.values() for name in types.values() if name in Q.__members__)
    if dequantized:
        for kv in kvs:
            if kv.key == "general.file_type" and kv.type == GGUFValueType.UINT32:
                kv.value = MOSTLY_F16  # the tensors are no longer quantized
    return kvs


def _foreign_metadata(model: onnx.ModelProto) -> list[KeyValue]:
    kvs = []
    if model.graph.name:
        kvs.append(_string("general.name", model.graph.name))
    kvs.append(KeyValue("onnx.ir_version", GGUFValueType.INT64, model.ir_version))
    for field in ("producer_name", "producer_version", "domain", "doc_string"):
        if getattr(model, field):
            kvs.append(_string(f"onnx.{field}", getattr(model, field)))
    if model.model_version:
        kvs.append(KeyValue("onnx.model_version", GGUFValueType.INT64, model.model_version))
    if model.opset_import:
        kvs.append(KeyValue("onnx.opset_import", GGUFValueType.ARRAY, Array(
            GGUFValueType.STRING, [f"{op.domain or 'ai.onnx'}:{op.version}".encode() for op in model.opset_import])))
    kvs.append(KeyValue("onnx.graph.node_count", GGUFValueType.UINT64, len(model.graph.node)))
    for prop in model.metadata_props:
        kvs.append(_string(f"onnx.metadata.{prop.key}", prop.value))
    return kvs


def _gguf_dims(shape: list[int]) -> tuple[int, ...]:
    if not shape:
        return (1,)
    if len(shape) > MAX_DIMS:
        shape = [int(np.prod(shape[: len(shape) - MAX_DIMS + 1]))] + list(shape[len(shape) - MAX_DIMS + 1:])
    return tuple(reversed(shape))


def convert(input_path: str, output_path: str) -> str:
    source = existing_input(input_path, "an ONNX model")
    model = _load(source)
    base_dir = os.path.dirname(source)
    props = {p.key: p.value for p in model.metadata_props}
    record = None
    if CONVERSION_KEY in props:
        try:
            record = json.loads(props[CONVERSION_KEY])
        except ValueError:
            record = None
        if not isinstance(record, dict) or record.get("source_format") != "gguf":
            record = None
    ours = record is not None

    external_files = sorted({os.path.join(base_dir, e.value) for t in model.graph.initializer
                             if t.data_location == TensorProto.EXTERNAL
                             for e in t.external_data if e.key == "location"})
    target = output_target(output_path, [source, *[f for f in external_files if os.path.exists(f)]])

    kvs = _restored_metadata(model, props, record) if ours else _foreign_metadata(model)
    alignment = GGUF_DEFAULT_ALIGNMENT
    for kv in kvs:
        if kv.key == "general.alignment":
            if kv.type != GGUFValueType.UINT32 or kv.value <= 0 or kv.value & (kv.value - 1):
                raise ConversionError("general.alignment is not a power of two")
            alignment = kv.value

    files: dict[str, int] = {}
    plan = []  # (TensorInfo, _Source, NumPy type to widen to or None, source NumPy type)
    skipped, reshaped, names_used = [], [], set()
    renamed = False
    original_names = []
    try:
        for index, tensor in enumerate(model.graph.initializer):
            shape = list(tensor.dims)
            if any(d < 0 for d in shape):
                raise ConversionError(f"initializer {tensor.name} has a negative dimension")
            if tensor.data_type in DIRECT_TYPES:
                ggml_type, widen = DIRECT_TYPES[tensor.data_type], None
            elif tensor.data_type in WIDENED_TYPES and not ours:
                ggml_type, widen = WIDENED_TYPES[tensor.data_type]
            else:
                skipped.append(tensor.name)
                continue
            np_type = np.dtype(ITEM_TYPES[tensor.data_type])
            n_bytes = int(np.prod(shape, dtype=np.int64)) * np_type.itemsize
            src = _Source(tensor, base_dir, n_bytes, files)
            if tensor.data_type == TensorProto.UINT64 and any(
                    values.size and values.max() >= 1 << 63 for values in src.chunks(np_type)):
                skipped.append(tensor.name)  # no GGUF type holds it without loss
                continue
            dims = _gguf_dims(shape)
            if len(shape) > MAX_DIMS:
                reshaped.append(f"{tensor.name}={json.dumps(shape)}".encode())
            name = tensor.name
            if not ours and (len(name.encode("utf-8")) > MAX_NAME_BYTES or name in names_used):
                name, renamed = f"onnx.{index}", True
                while name in names_used:
                    name += "_"
            names_used.add(name)
            original_names.append(tensor.name.encode("utf-8"))
            plan.append((TensorInfo(name, dims, ggml_type), src, widen, np_type))
        skipped += [sparse.values.name for sparse in model.graph.sparse_initializer]

        if not ours:
            kvs.append(KeyValue("general.parameter_count", GGUFValueType.UINT64,
                                sum(info.n_elements for info, *_ in plan)))
            if skipped:
                kvs.append(KeyValue("onnx.skipped_initializers", GGUFValueType.ARRAY,
                                    Array(GGUFValueType.STRING, [n.encode("utf-8") for n in skipped])))
            if reshaped:
                kvs.append(KeyValue("onnx.reshaped_initializers", GGUFValueType.ARRAY,
                                    Array(GGUFValueType.STRING, reshaped)))
            if renamed:
                kvs.append(KeyValue("onnx.initializer_names", GGUFValueType.ARRAY,
                                    Array(GGUFValueType.STRING, original_names)))
        elif skipped:
            raise ConversionError(f"initializers of types GGUF cannot hold: {', '.join(skipped)}")
        if skipped:
            print(f"note: left out initializers GGUF cannot hold: {', '.join(skipped)}", flush=True)

        infos = [info for info, *_ in plan]
        header = build_header(kvs, infos, alignment)
        with PendingOutputs() as outputs:
            out = outputs.create(target).fd
            write_all(out, header, 0)
            for info, src, widen, np_type in plan:
                offset = len(header) + info.offset
                if widen is None:
                    src.copy_to(out, offset, info.n_bytes)
                    continue
                for values in src.chunks(np_type):
                    offset = write_all(out, values.astype(widen).view(np.uint8), offset)
            end = len(header) + (infos[-1].offset + -(-infos[-1].n_bytes // alignment) * alignment if infos else 0)
            os.ftruncate(out, end)
    finally:
        for fd in files.values():
            os.close(fd)
    return reported_path(target)

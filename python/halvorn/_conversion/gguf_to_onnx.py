"""GGUF file -> ONNX model.

Every GGUF tensor becomes an initializer of the same name and row-major shape
(quantized types are dequantized to float16, or float32 for a tensor whose
values float16 cannot hold); every metadata key becomes a metadata property
of the same name whose value is the JSON encoding of ``metadata_codec``.  One
more property, ``halvorn.conversion``, records what the reverse conversion
needs: the key order, the GGUF version, each tensor's original GGUF type and
what the dequantized ones became, and which graph the model carries.

llama-family files get a decoder graph (``llama_graph``); for others the
graph has no nodes: a valid model holding the weights and metadata, which
ONNX Runtime will not run.

Tensor data is streamed: above ``INLINE_MAX_BYTES`` of tensor data (or the
value of HALVORN_ONNX_INLINE_MAX_BYTES) the weights go to one external data
file, ``<output>.data``, next to the model, written tensor by tensor; the
model file itself then holds only the graph and metadata.
"""

from __future__ import annotations

import json
import os

import numpy as np
import onnx
from gguf import quants
from gguf.constants import GGML_QUANT_SIZES, GGMLQuantizationType as Q
from onnx import TensorProto, helper

from . import llama_graph
from .gguf_format import read_header
from .metadata_codec import encode_value
from .protocol import ConversionError, PendingOutputs, existing_input, output_target, reported_path, write_all
from .tensor_io import copy_range, read_exact, row_chunks

CONVERSION_KEY = "halvorn.conversion"
INLINE_MAX_BYTES = 64 << 20
EXTERNAL_ALIGNMENT = 4096  # lets a runtime map each tensor page-aligned
OPSET = 17

DIRECT_TYPES = {
    Q.F32: TensorProto.FLOAT,
    Q.F16: TensorProto.FLOAT16,
    Q.BF16: TensorProto.BFLOAT16,
    Q.F64: TensorProto.DOUBLE,
    Q.I8: TensorProto.INT8,
    Q.I16: TensorProto.INT16,
    Q.I32: TensorProto.INT32,
    Q.I64: TensorProto.INT64,
}


def _inline_limit() -> int:
    value = os.environ.get("HALVORN_ONNX_INLINE_MAX_BYTES")
    if value is None:
        return INLINE_MAX_BYTES
    try:
        return int(value)
    except ValueError:
        raise ConversionError(f"HALVORN_ONNX_INLINE_MAX_BYTES is not an integer: {value!r}") from None


class _Sink:
    """Where initializer bytes go: one growing external data file, or
    in-memory buffers that become ``raw_data``."""

    def __init__(self, fd: int | None):
        self.fd = fd
        self.end = 0
        self.start = 0
        self.parts: list[bytes] = []

    def begin(self) -> None:
        if self.fd is not None:
            self.start = self.end = -(-self.end // EXTERNAL_ALIGNMENT) * EXTERNAL_ALIGNMENT
        else:
            self.parts = []

    def write(self, data) -> None:
        if self.fd is not None:
            self.end = write_all(self.fd, data, self.end)
        else:
            self.parts.append(bytes(data))

    def copy(self, src_fd: int, offset: int, n: int) -> None:
        if self.fd is not None:
            copy_range(src_fd, offset, self.fd, self.end, n)
            self.end += n
        else:
            self.parts.append(bytes(read_exact(src_fd, offset, n)))

    def rewind(self) -> None:
        """Drops what was written since :meth:`begin`."""
        self.end = self.start
        self.parts = []

    def finish(self, tensor: TensorProto, location: str | None) -> None:
        if self.fd is not None:
            tensor.data_location = TensorProto.EXTERNAL
            for key, value in (("location", location), ("offset", str(self.start)),
                               ("length", str(self.end - self.start))):
                entry = tensor.external_data.add()
                entry.key, entry.value = key, value
        else:
            tensor.raw_data = b"".join(self.parts)
            self.parts = []


def _dequantize(src_fd: int, offset: int, info, sink: _Sink, to: type) -> bool:
    """Streams the dequantized tensor into the sink, row chunks at a time.
    Returns False (having written part of it) if a value overflows ``to``."""
    n_cols = info.dims[0] if info.dims else 1
    n_rows = info.n_elements // n_cols if n_cols else 0
    block, type_size = GGML_QUANT_SIZES[info.ggml_type]
    row_bytes = n_cols // block * type_size
    for start, stop in row_chunks(n_rows, n_cols * np.dtype(to).itemsize):
        raw = read_exact(src_fd, offset + start * row_bytes, (stop - start) * row_bytes)
        values = quants.dequantize(np.frombuffer(raw, dtype=np.uint8).reshape(stop - start, row_bytes),
                                   info.ggml_type)
        del raw
        out = values.astype(to)
        if to is np.float16 and not np.isfinite(out).all() and np.isfinite(values).all():
            return False
        sink.write(out.reshape(-1).view(np.uint8))
    return True


def convert(input_path: str, output_path: str) -> str:
    source = existing_input(input_path, "a GGUF file")
    header = read_header(source)
    for kv in header.kvs:
        if kv.key == CONVERSION_KEY:
            raise ConversionError(f"metadata key {CONVERSION_KEY} is reserved for this converter")

    for info in header.tensors:
        if info.ggml_type not in DIRECT_TYPES:
            try:
                quants.dequantize(np.zeros((1, GGML_QUANT_SIZES[info.ggml_type][1]), np.uint8), info.ggml_type)
            except NotImplementedError:
                raise ConversionError(
                    f"tensor {info.name}: dequantizing {info.ggml_type.name} is not supported by the gguf package") from None

    estimate = sum(info.n_bytes if info.ggml_type in DIRECT_TYPES else info.n_elements * 2
                   for info in header.tensors)
    external = estimate > _inline_limit()
    target = output_target(output_path, [source], [output_path + ".data"] if external else [])
    data_path = target + ".data"
    location = os.path.basename(data_path)

    initializers: list[TensorProto] = []
    onnx_types: dict[str, int] = {}
    shapes: dict[str, tuple[int, ...]] = {}
    widened: list[str] = []
    with PendingOutputs() as outputs:
        data_file = outputs.create(data_path) if external else None
        sink = _Sink(data_file.fd if data_file else None)
        with open(source, "rb", buffering=0) as f:
            src = f.fileno()
            for info in header.tensors:
                offset = header.data_offset + info.offset
                sink.begin()
                if info.ggml_type in DIRECT_TYPES:
                    data_type = DIRECT_TYPES[info.ggml_type]
                    sink.copy(src, offset, info.n_bytes)
                else:
                    data_type = TensorProto.FLOAT16
                    if not _dequantize(src, offset, info, sink, np.float16):
                        sink.rewind()
                        data_type = TensorProto.FLOAT
                        widened.append(info.name)
                        _dequantize(src, offset, info, sink, np.float32)
                tensor = TensorProto(name=info.name, data_type=data_type, dims=info.shape)
                sink.finish(tensor, location)
                initializers.append(tensor)
                onnx_types[info.name] = data_type
                shapes[info.name] = info.shape

        try:
            nodes, inputs, graph_outputs, description = llama_graph.build_decoder(header, shapes, onnx_types)
        except llama_graph.Unsupported as why:
            nodes, inputs, graph_outputs = [], [], []
            description = f"none: {why}; the model holds the weights and metadata only"
            print(f"note: {description}", flush=True)

        name = header.get("general.name", b"")
        graph = helper.make_graph(nodes, name.decode("utf-8", "replace") if isinstance(name, bytes) and name
                                  else "gguf_model", inputs, graph_outputs, initializer=initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="halvorn", doc_string=f"Converted from GGUF. Graph: {description}")
        model.ir_version = 8
        for kv in header.kvs:
            model.metadata_props.add(key=kv.key, value=encode_value(kv))
        info_record = {
            "source_format": "gguf",
            "gguf_version": header.version,
            "metadata_keys": [kv.key for kv in header.kvs],
            "tensor_types": {info.name: info.ggml_type.name for info in header.tensors},
            "dequantized_to": "float16",
            "graph": description,
        }
        if widened:
            info_record["dequantized_to_float32"] = widened
        model.metadata_props.add(key=CONVERSION_KEY, value=json.dumps(info_record, separators=(",", ":")))

        try:
            onnx.checker.check_model(model if not external else _without_data(model))
        except onnx.checker.ValidationError as exc:
            raise ConversionError(f"the ONNX model built from {input_path} does not validate: {exc}") from None
        serialized = model.SerializeToString()
        del model, initializers, graph
        model_file = outputs.create(target)
        write_all(model_file.fd, serialized, 0)
        if data_file:
            os.ftruncate(data_file.fd, sink.end)
    return reported_path(target)


def _without_data(model: onnx.ModelProto) -> onnx.ModelProto:
    """A copy for the structural checker whose external initializers are
    empty: their data file is still under its temporary name, and the check
    is about the graph (operators, attributes, names), not the weights."""
    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    for tensor in copy.graph.initializer:
        del tensor.external_data[:]
        del tensor.dims[:]
        tensor.dims.append(0)
        tensor.data_location = TensorProto.DEFAULT
        tensor.raw_data = b""
    return copy

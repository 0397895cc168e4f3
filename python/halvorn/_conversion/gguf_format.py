"""Reading the header of a GGUF file and writing one tensor by tensor.

The reader parses the key/value and tensor-info sections with explicit reads
and keeps string values as raw bytes, so that a file converted and converted
back carries the very same bytes; tensor data is never touched here (callers
copy it range by range).  Every length and count is checked against the bytes
left in the file before anything is allocated for it, so a damaged or hostile
file gives an error instead of a huge allocation.

The writer puts the header together in memory (it is small next to the
tensors), then the caller streams each tensor's bytes to the offset the writer
assigned.  Layout rules are those of the reference implementation: version 3,
little-endian, tensor offsets relative to the aligned start of the data
section, each tensor padded to the alignment.
"""

from __future__ import annotations

import math
import os
import struct
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from gguf.constants import GGML_QUANT_SIZES, GGUF_DEFAULT_ALIGNMENT, GGMLQuantizationType, GGUFValueType

from .protocol import ConversionError

GGUF_MAGIC_BYTES = b"GGUF"
MAX_DIMS = 4  # what the reference reader accepts

_SCALAR_FORMATS = {
    GGUFValueType.UINT8: "B",
    GGUFValueType.INT8: "b",
    GGUFValueType.UINT16: "H",
    GGUFValueType.INT16: "h",
    GGUFValueType.UINT32: "I",
    GGUFValueType.INT32: "i",
    GGUFValueType.FLOAT32: "f",
    GGUFValueType.UINT64: "Q",
    GGUFValueType.INT64: "q",
    GGUFValueType.FLOAT64: "d",
    GGUFValueType.BOOL: "?",
}
_SCALAR_DTYPES = {
    GGUFValueType.UINT8: "<u1",
    GGUFValueType.INT8: "<i1",
    GGUFValueType.UINT16: "<u2",
    GGUFValueType.INT16: "<i2",
    GGUFValueType.UINT32: "<u4",
    GGUFValueType.INT32: "<i4",
    GGUFValueType.FLOAT32: "<f4",
    GGUFValueType.UINT64: "<u8",
    GGUFValueType.INT64: "<i8",
    GGUFValueType.FLOAT64: "<f8",
}


@dataclass
class Array:
    """A GGUF array: the item type and the items (numbers, bools, raw bytes
    for strings, or nested :class:`Array` values)."""

    item_type: GGUFValueType
    items: list


@dataclass
class KeyValue:
    key: str
    type: GGUFValueType
    value: Any  # int / float / bool, bytes for STRING, Array for ARRAY


@dataclass
class TensorInfo:
    name: str
    dims: tuple[int, ...]  # GGUF order: the first dimension varies fastest
    ggml_type: GGMLQuantizationType
    offset: int = 0  # relative to the start of the data section
    n_bytes: int = 0

    @property
    def n_elements(self) -> int:
        return math.prod(self.dims)

    @property
    def shape(self) -> tuple[int, ...]:
        """The NumPy (row-major) shape: the dimensions reversed."""
        return tuple(reversed(self.dims))


@dataclass
class GGUFHeader:
    version: int
    kvs: list[KeyValue]
    tensors: list[TensorInfo]
    alignment: int
    data_offset: int  # absolute offset of the data section
    file_size: int
    kv_index: dict[str, KeyValue] = field(default_factory=dict)

    def get(self, key: str, default=None):
        kv = self.kv_index.get(key)
        return default if kv is None else kv.value


def tensor_nbytes(dims, ggml_type: GGMLQuantizationType) -> int:
    block, type_size = GGML_QUANT_SIZES[ggml_type]
    n = math.prod(dims)
    if dims and dims[0] % block:
        raise ConversionError(
            f"tensor row of {dims[0]} elements is not a whole number of {ggml_type.name} blocks ({block})")
    return n // block * type_size


class _Reader:
    """Buffered sequential reads with the count of bytes left checked first."""

    def __init__(self, fileobj, size: int):
        self.f = fileobj
        self.size = size
        self.pos = 0

    def take(self, n: int, what: str) -> bytes:
        if n > self.size - self.pos:
            raise ConversionError(f"not a valid GGUF file: {what} runs past the end of the file")
        data = self.f.read(n)
        if len(data) != n:
            raise ConversionError(f"not a valid GGUF file: short read in {what}")
        self.pos += n
        return data

    def unpack(self, fmt: str, what: str):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt), what))[0]

    def string(self, what: str) -> bytes:
        return self.take(self.unpack("Q", what), what)


def _value_type(code: int, what: str) -> GGUFValueType:
    try:
        return GGUFValueType(code)
    except ValueError:
        raise ConversionError(f"not a valid GGUF file: unknown value type {code} for {what}") from None


_MIN_ITEM_SIZE = {t: struct.calcsize("<" + f) for t, f in _SCALAR_FORMATS.items()}
_MIN_ITEM_SIZE[GGUFValueType.STRING] = 8
_MIN_ITEM_SIZE[GGUFValueType.ARRAY] = 12


def _read_value(r: _Reader, vtype: GGUFValueType, key: str, depth: int = 0):
    if vtype == GGUFValueType.STRING:
        return r.string(f"value of {key}")
    fmt = _SCALAR_FORMATS.get(vtype)
    if fmt is not None:
        return r.unpack(fmt, f"value of {key}")
    # an array
    if depth > 8:
        raise ConversionError(f"not a valid GGUF file: arrays nested too deep in {key}")
    item_type = _value_type(r.unpack("I", f"array type of {key}"), key)
    count = r.unpack("Q", f"array length of {key}")
    if count * _MIN_ITEM_SIZE[item_type] > r.size - r.pos:
        raise ConversionError(f"not a valid GGUF file: array {key} runs past the end of the file")
    dtype = _SCALAR_DTYPES.get(item_type)
    if dtype is not None:
        raw = r.take(count * np.dtype(dtype).itemsize, f"array {key}")
        return Array(item_type, np.frombuffer(raw, dtype=dtype).tolist())
    if item_type == GGUFValueType.BOOL:
        raw = r.take(count, f"array {key}")
        return Array(item_type, [b != 0 for b in raw])
    return Array(item_type, [_read_value(r, item_type, key, depth + 1) for _ in range(count)])


def read_header(path: str) -> GGUFHeader:
    """Parses everything but the tensor data, checking that every tensor's
    data lies inside the file."""
    try:
        f = open(path, "rb", buffering=1 << 20)
    except OSError as exc:
        raise ConversionError(f"cannot open {path}: {exc.strerror}") from None
    with f:
        size = os.fstat(f.fileno()).st_size
        r = _Reader(f, size)
        magic = f.read(4)
        r.pos = len(magic)
        if magic != GGUF_MAGIC_BYTES:
            raise ConversionError(f"not a GGUF file: {path} (bad magic)")
        version = r.unpack("I", "version")
        if version & 0xFFFF == 0 and version:
            raise ConversionError(f"unsupported GGUF file: {path} is big-endian")
        if version not in (2, 3):
            raise ConversionError(f"unsupported GGUF version {version} in {path}; expected 2 or 3")
        n_tensors = r.unpack("Q", "tensor count")
        n_kv = r.unpack("Q", "key/value count")
        if n_kv * 12 > size or n_tensors * 24 > size:
            raise ConversionError(f"not a valid GGUF file: {path} (counts larger than the file)")

        kvs: list[KeyValue] = []
        index: dict[str, KeyValue] = {}
        for _ in range(n_kv):
            raw_key = r.string("metadata key")
            try:
                key = raw_key.decode("utf-8")
            except UnicodeDecodeError:
                raise ConversionError(f"unsupported GGUF file: metadata key {raw_key!r} is not UTF-8") from None
            if key in index:
                raise ConversionError(f"not a valid GGUF file: duplicate metadata key {key}")
            vtype = _value_type(r.unpack("I", f"type of {key}"), key)
            kv = KeyValue(key, vtype, _read_value(r, vtype, key))
            kvs.append(kv)
            index[key] = kv

        alignment = GGUF_DEFAULT_ALIGNMENT
        if "general.alignment" in index:
            kv = index["general.alignment"]
            if kv.type != GGUFValueType.UINT32 or kv.value <= 0 or kv.value & (kv.value - 1):
                raise ConversionError("not a valid GGUF file: general.alignment is not a power of two")
            alignment = kv.value

        tensors: list[TensorInfo] = []
        names: set[str] = set()
        for _ in range(n_tensors):
            raw_name = r.string("tensor name")
            try:
                name = raw_name.decode("utf-8")
            except UnicodeDecodeError:
                raise ConversionError(f"unsupported GGUF file: tensor name {raw_name!r} is not UTF-8") from None
            if name in names:
                raise ConversionError(f"not a valid GGUF file: duplicate tensor {name}")
            names.add(name)
            n_dims = r.unpack("I", f"dimension count of {name}")
            if n_dims > MAX_DIMS:
                raise ConversionError(f"not a valid GGUF file: tensor {name} has {n_dims} dimensions")
            dims = tuple(r.unpack("Q", f"dimensions of {name}") for _ in range(n_dims))
            code = r.unpack("I", f"type of {name}")
            try:
                ggml_type = GGMLQuantizationType(code)
            except ValueError:
                raise ConversionError(f"unsupported GGUF file: tensor {name} has unknown type {code}") from None
            offset = r.unpack("Q", f"offset of {name}")
            if offset % alignment:
                raise ConversionError(f"not a valid GGUF file: tensor {name} is not aligned")
            if any(d >= 1 << 62 for d in dims):
                raise ConversionError(f"not a valid GGUF file: tensor {name} is too large")
            info = TensorInfo(name, dims, ggml_type, offset)
            info.n_bytes = tensor_nbytes(dims, ggml_type)
            tensors.append(info)

        data_offset = -(-r.pos // alignment) * alignment
        for info in tensors:
            if data_offset + info.offset + info.n_bytes > size:
                raise ConversionError(
                    f"not a valid GGUF file: the data of tensor {info.name} runs past the end of "
                    f"{path} (truncated file?)")
        return GGUFHeader(version, kvs, tensors, alignment, data_offset, size, index)


# ---------------------------------------------------------------------------
# writing


def _pack_value(out: bytearray, vtype: GGUFValueType, value) -> None:
    fmt = _SCALAR_FORMATS.get(vtype)
    if fmt is not None:
        out += struct.pack("<" + fmt, value)
    elif vtype == GGUFValueType.STRING:
        out += struct.pack("<Q", len(value))
        out += value
    elif vtype == GGUFValueType.ARRAY:
        out += struct.pack("<IQ", value.item_type, len(value.items))
        dtype = _SCALAR_DTYPES.get(value.item_type)
        if dtype is not None:
            out += np.asarray(value.items, dtype=dtype).tobytes()
        else:
            for item in value.items:
                _pack_value(out, value.item_type, item)
    else:
        raise ConversionError(f"cannot write GGUF value of type {vtype}")


def align(n: int, alignment: int) -> int:
    return -(-n // alignment) * alignment


def build_header(kvs: list[KeyValue], tensors: list[TensorInfo], alignment: int) -> bytes:
    """The bytes of a GGUF v3 file up to its data section, padded to the
    alignment; assigns each tensor its ``offset`` (and checks ``n_bytes``)."""
    out = bytearray(GGUF_MAGIC_BYTES)
    out += struct.pack("<IQQ", 3, len(tensors), len(kvs))
    for kv in kvs:
        key = kv.key.encode("utf-8")
        out += struct.pack("<Q", len(key)) + key
        out += struct.pack("<I", kv.type)
        _pack_value(out, kv.type, kv.value)
    offset = 0
    for info in tensors:
        name = info.name.encode("utf-8")
        out += struct.pack("<Q", len(name)) + name
        out += struct.pack("<I", len(info.dims))
        out += struct.pack(f"<{len(info.dims)}Q", *info.dims)
        out += struct.pack("<IQ", info.ggml_type, offset)
        info.offset = offset
        info.n_bytes = tensor_nbytes(info.dims, info.ggml_type)
        offset += align(info.n_bytes, alignment)
    out += bytes(align(len(out), alignment) - len(out))
    return bytes(out)

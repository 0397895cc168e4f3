"""GGUF metadata values as JSON text, exactly reversible.

Each value becomes ``{"type": "UINT32", "value": 5}``; arrays carry their
item type, ``{"type": "ARRAY", "item_type": "STRING", "value": [...]}``, and a
nested array is ``{"item_type": ..., "value": [...]}``.  Integers keep their
GGUF type, floats are written as the shortest decimal that reads back to the
same binary value (non-finite ones as "nan", "inf", "-inf"), strings as JSON
strings.  GGUF strings are bytes; bytes that are not UTF-8 travel as lone
surrogates (Python's ``surrogateescape``) written as ``\\udcXX`` escapes, so
the text stays valid UTF-8 (ONNX requires that of its string fields) and the
original bytes come back.
"""

from __future__ import annotations

import json
import math
import re

import numpy as np
from gguf.constants import GGUFValueType

from .gguf_format import Array, KeyValue
from .protocol import ConversionError

_INT_RANGES = {
    GGUFValueType.UINT8: (0, 2**8 - 1),
    GGUFValueType.INT8: (-(2**7), 2**7 - 1),
    GGUFValueType.UINT16: (0, 2**16 - 1),
    GGUFValueType.INT16: (-(2**15), 2**15 - 1),
    GGUFValueType.UINT32: (0, 2**32 - 1),
    GGUFValueType.INT32: (-(2**31), 2**31 - 1),
    GGUFValueType.UINT64: (0, 2**64 - 1),
    GGUFValueType.INT64: (-(2**63), 2**63 - 1),
}
_FLOATS = {GGUFValueType.FLOAT32, GGUFValueType.FLOAT64}
_SURROGATE = re.compile("[\ud800-\udfff]")


def _encode_item(vtype: GGUFValueType, value):
    if vtype == GGUFValueType.STRING:
        return value.decode("utf-8", "surrogateescape")
    if vtype in _FLOATS:
        if math.isfinite(value):
            # float32: the shortest text that reads back to the same float32
            return float(str(np.float32(value))) if vtype == GGUFValueType.FLOAT32 else value
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if vtype == GGUFValueType.ARRAY:
        return {"item_type": value.item_type.name, "value": [_encode_item(value.item_type, v) for v in value.items]}
    return value  # ints and bools


def encode_value(kv: KeyValue) -> str:
    obj = {"type": kv.type.name}
    if kv.type == GGUFValueType.ARRAY:
        obj["item_type"] = kv.value.item_type.name
        obj["value"] = [_encode_item(kv.value.item_type, v) for v in kv.value.items]
    else:
        obj["value"] = _encode_item(kv.type, kv.value)
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), text)


def _type(name, what: str) -> GGUFValueType:
    try:
        return GGUFValueType[name]
    except (KeyError, TypeError):
        raise ConversionError(f"{what}: unknown GGUF value type {name!r}") from None


def _decode_item(vtype: GGUFValueType, value, what: str):
    if vtype == GGUFValueType.STRING:
        if not isinstance(value, str):
            raise ConversionError(f"{what}: expected a string")
        return value.encode("utf-8", "surrogateescape")
    if vtype == GGUFValueType.BOOL:
        if not isinstance(value, bool):
            raise ConversionError(f"{what}: expected a boolean")
        return value
    if vtype in _FLOATS:
        if isinstance(value, str) and value in ("nan", "inf", "-inf"):
            value = float(value)
        elif isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ConversionError(f"{what}: expected a number")
        value = float(value)
        if vtype == GGUFValueType.FLOAT32:
            value = float(np.float32(value))
        return value
    if vtype in _INT_RANGES:
        low, high = _INT_RANGES[vtype]
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise ConversionError(f"{what}: expected an integer fitting {vtype.name}")
        return value
    if vtype == GGUFValueType.ARRAY:
        if not isinstance(value, dict) or not isinstance(value.get("value"), list):
            raise ConversionError(f"{what}: expected a nested array")
        item_type = _type(value.get("item_type"), what)
        return Array(item_type, [_decode_item(item_type, v, what) for v in value["value"]])
    raise ConversionError(f"{what}: unsupported GGUF value type {vtype.name}")


def decode_value(key: str, text: str) -> KeyValue:
    what = f"metadata property {key!r}"
    try:
        obj = json.loads(text)
    except ValueError as exc:
        raise ConversionError(f"{what} is not an encoded GGUF value ({exc})") from None
    if not isinstance(obj, dict) or "value" not in obj:
        raise ConversionError(f"{what} is not an encoded GGUF value")
    vtype = _type(obj.get("type"), what)
    if vtype == GGUFValueType.ARRAY:
        item_type = _type(obj.get("item_type"), what)
        if not isinstance(obj["value"], list):
            raise ConversionError(f"{what}: expected a list")
        return KeyValue(key, vtype, Array(item_type, [_decode_item(item_type, v, what) for v in obj["value"]]))
    return KeyValue(key, vtype, _decode_item(vtype, obj["value"], what))

"""The decoder graph of llama-family models as standard ONNX operators.

The graph computes what llama.cpp computes from the same GGUF file, with
llama.cpp's conventions (not those of the frameworks the weights came from):

* GGUF dimension order: a tensor of dims [n_embd, n_vocab] is the row-major
  matrix (n_vocab, n_embd), so every projection is ``x @ W.T`` (Gemm with
  transB=1) and the token embedding is a row lookup.
* Rotary embedding in the architecture's llama.cpp mode: ``llama`` rotates
  adjacent pairs (x[2i], x[2i+1]) -- the converter that wrote the GGUF file
  permuted Q and K for that -- while ``qwen2`` uses the "neox" mode, which
  rotates x[i] with x[i + d/2].  Angle for pair i at position p:
  p * freq_scale * base^(-2i/d) / rope_freqs[i].
* Grouped key/value heads: query head h reads key/value head h // (H / H_kv).
* RMS norm x / sqrt(mean(x^2) + eps) * w; SwiGLU silu(gate) * up; tied
  embeddings (the embedding matrix as output head) when output.weight is
  absent; Q/K/V, output and feed-forward biases where the file has them.

Only the GGUF tensors are initializers.  Every other constant (shapes, axes,
the inverse frequencies, epsilon, the mask fill) is a Constant node and the
rotary tables and the causal mask are computed in the graph, so that the
initializer element count of the ONNX file is the GGUF file's tensor element
count.  The graph takes int64 ``input_ids`` [batch, seq] and returns float32
``logits`` [batch, seq, vocab] for positions 0..seq-1 (no key/value cache).
"""

from __future__ import annotations

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from .gguf_format import GGUFHeader

# architecture -> llama.cpp rotary mode
ROPE_MODES = {"llama": "pairs", "qwen2": "halves"}


class Unsupported(Exception):
    """The file is valid but outside what the graph covers; the converter
    then writes the weights without a graph."""


def _scalar_int(header: GGUFHeader, key: str, default=None) -> int | None:
    kv = header.kv_index.get(key)
    if kv is None:
        return default
    if isinstance(kv.value, bool) or not isinstance(kv.value, int):
        raise Unsupported(f"{key} is not a single integer")
    return kv.value


def _scalar_float(header: GGUFHeader, key: str, default=None) -> float | None:
    kv = header.kv_index.get(key)
    if kv is None:
        return default
    if isinstance(kv.value, bool) or not isinstance(kv.value, (int, float)):
        raise Unsupported(f"{key} is not a single number")
    return float(kv.value)


class _Graph:
    def __init__(self, onnx_types: dict[str, int]):
        self.nodes: list = []
        self.types = onnx_types
        self.count = 0
        self.float_weights: dict[str, str] = {}

    def fresh(self, hint: str) -> str:
        self.count += 1
        return f"/{hint}_{self.count}"

    def op(self, op_type: str, inputs, hint: str | None = None, outputs: int = 1, **attrs):
        names = [self.fresh(hint or op_type) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), names, name=names[0] + "_node", **attrs))
        return names[0] if outputs == 1 else names

    def const(self, value, dtype=None, hint: str = "const") -> str:
        array = np.asarray(value, dtype=dtype)
        name = self.fresh(hint)
        self.nodes.append(helper.make_node(
            "Constant", [], [name], name=name + "_node", value=numpy_helper.from_array(array, name)))
        return name

    def weight(self, name: str) -> str:
        """The initializer ``name`` as float32 (cast once if stored otherwise)."""
        if self.types[name] == TensorProto.FLOAT:
            return name
        if name not in self.float_weights:
            self.float_weights[name] = self.op("Cast", [name], "cast", to=TensorProto.FLOAT)
        return self.float_weights[name]


def build_decoder(header: GGUFHeader, shapes: dict[str, tuple[int, ...]], onnx_types: dict[str, int]):
    """Returns (nodes, inputs, outputs, description) of the decoder graph, or
    raises :class:`Unsupported` saying why the file is outside it.

    ``shapes`` are the row-major shapes of the initializers, ``onnx_types``
    their ONNX element types."""
    arch = header.get("general.architecture")
    arch = arch.decode("utf-8", "replace") if isinstance(arch, bytes) else None
    if arch not in ROPE_MODES:
        raise Unsupported(f"no decoder graph for architecture {arch!r}; supported: {', '.join(ROPE_MODES)}")
    mode = ROPE_MODES[arch]

    def has(name):
        return name in shapes

    n_layer = _scalar_int(header, f"{arch}.block_count")
    n_head = _scalar_int(header, f"{arch}.attention.head_count")
    if n_layer is None or n_head is None or n_head <= 0:
        raise Unsupported(f"{arch}.block_count or {arch}.attention.head_count missing")
    n_head_kv = _scalar_int(header, f"{arch}.attention.head_count_kv", n_head)
    if n_head_kv <= 0 or n_head % n_head_kv:
        raise Unsupported("head_count is not a multiple of head_count_kv")
    eps = _scalar_float(header, f"{arch}.attention.layer_norm_rms_epsilon")
    if eps is None:
        raise Unsupported(f"{arch}.attention.layer_norm_rms_epsilon missing")
    if _scalar_int(header, f"{arch}.expert_count", 0):
        raise Unsupported("mixture-of-experts models have no decoder graph here")
    if not has("token_embd.weight") or len(shapes["token_embd.weight"]) != 2:
        raise Unsupported("token_embd.weight missing or not a matrix")
    n_vocab, n_embd = shapes["token_embd.weight"]
    head_k = _scalar_int(header, f"{arch}.attention.key_length", n_embd // n_head)
    head_v = _scalar_int(header, f"{arch}.attention.value_length", n_embd // n_head)
    n_rot = _scalar_int(header, f"{arch}.rope.dimension_count", head_k)
    if head_k != head_v or n_rot != head_k or head_k % 2:
        raise Unsupported("key/value head sizes or rotary dimension count differ")
    head = head_k

    base = _scalar_float(header, f"{arch}.rope.freq_base", 10000.0)
    scaling = header.get(f"{arch}.rope.scaling.type", b"linear")
    scaling = scaling.decode("utf-8", "replace") if isinstance(scaling, bytes) else "?"
    factor = _scalar_float(header, f"{arch}.rope.scaling.factor")
    if factor is None:
        factor = _scalar_float(header, f"{arch}.rope.scale_linear", 0.0)
    if scaling == "none":
        freq_scale = 1.0
    elif scaling == "linear":
        freq_scale = 1.0 if factor == 0.0 else 1.0 / factor
    else:
        raise Unsupported(f"rope scaling {scaling!r} has no decoder graph here")
    if _scalar_float(header, f"{arch}.rope.scaling.attn_factor", 1.0) != 1.0:
        raise Unsupported("rope attention factor other than 1 has no decoder graph here")
    attn_scale = _scalar_float(header, f"{arch}.attention.scale", 0.0) or 1.0 / np.sqrt(head)

    def expect(name, *shape, optional=False):
        if not has(name):
            if optional:
                return None
            raise Unsupported(f"tensor {name} missing")
        if shapes[name] != shape:
            raise Unsupported(f"tensor {name} has shape {shapes[name]}, expected {shape}")
        return name

    q_dim, kv_dim = n_head * head, n_head_kv * head
    layers = []
    for i in range(n_layer):
        p = f"blk.{i}."
        layer = {"attn_norm": expect(p + "attn_norm.weight", n_embd),
                 "ffn_norm": expect(p + "ffn_norm.weight", n_embd)}
        if has(p + "attn_qkv.weight"):
            layer["qkv"] = expect(p + "attn_qkv.weight", q_dim + 2 * kv_dim, n_embd)
            layer["qkv_b"] = expect(p + "attn_qkv.bias", q_dim + 2 * kv_dim, optional=True)
        else:
            for part, rows in (("q", q_dim), ("k", kv_dim), ("v", kv_dim)):
                layer[part] = expect(f"{p}attn_{part}.weight", rows, n_embd)
        for part, rows in (("q", q_dim), ("k", kv_dim), ("v", kv_dim)):
            layer[part + "_b"] = expect(f"{p}attn_{part}.bias", rows, optional=True)
        layer["o"] = expect(p + "attn_output.weight", n_embd, q_dim)
        layer["o_b"] = expect(p + "attn_output.bias", n_embd, optional=True)
        if has(p + "ffn_gate_inp.weight"):
            raise Unsupported("mixture-of-experts models have no decoder graph here")
        n_ff = shapes.get(p + "ffn_gate.weight", (0, 0))[0]
        layer["gate"] = expect(p + "ffn_gate.weight", n_ff, n_embd)
        layer["up"] = expect(p + "ffn_up.weight", n_ff, n_embd)
        layer["down"] = expect(p + "ffn_down.weight", n_embd, n_ff)
        for part, rows in (("gate", n_ff), ("up", n_ff), ("down", n_embd)):
            layer[part + "_b"] = expect(f"{p}ffn_{part}.bias", rows, optional=True)
        layers.append(layer)
    output_norm = expect("output_norm.weight", n_embd)
    output = expect("output.weight", n_vocab, n_embd, optional=True) or "token_embd.weight"
    output_b = expect("output.bias", n_vocab, optional=True)
    rope_freqs = expect("rope_freqs.weight", head // 2, optional=True)

    g = _Graph(onnx_types)

    def gemm(x, w, b=None):
        inputs = [x, g.weight(w)] + ([g.weight(b)] if b else [])
        return g.op("Gemm", inputs, "gemm", transB=1)

    def rms_norm(x, w):
        mean = g.op("ReduceMean", [g.op("Mul", [x, x])], "mean_sq", axes=[-1], keepdims=1)
        rms = g.op("Sqrt", [g.op("Add", [mean, eps_c])], "rms")
        return g.op("Mul", [g.op("Div", [x, rms]), g.weight(w)], "norm")

    # shapes that depend on the input
    ids_shape = g.op("Shape", ["input_ids"], "ids_shape")  # [B, S]

    shape_cache: dict[tuple, str] = {}

    def dyn_shape(*tail):  # [B, S, *tail]
        if tail not in shape_cache:
            shape_cache[tail] = g.op("Concat", [ids_shape, g.const(list(tail), np.int64)], "shape", axis=0)
        return shape_cache[tail]

    seq = g.op("Gather", [ids_shape, g.const(1, np.int64)], "seq", axis=0)
    eps_c = g.const(eps, np.float32, "eps")

    # rotary tables [S, d/2] and the causal mask [S, S], computed per run
    positions = g.op("Range", [g.const(0.0, np.float32), g.op("Cast", [seq], to=TensorProto.FLOAT),
                               g.const(1.0, np.float32)], "positions")
    inv_freq = freq_scale * np.power(float(base), -np.arange(0, head, 2, dtype=np.float64) / head)
    inv_freq = g.const(inv_freq.astype(np.float32)[None, :], hint="inv_freq")
    if rope_freqs:
        inv_freq = g.op("Div", [inv_freq, g.weight(rope_freqs)], "inv_freq")
    column = g.op("Unsqueeze", [positions, g.const([1], np.int64)], "pos_col")  # [S, 1]
    row = g.op("Unsqueeze", [positions, g.const([0], np.int64)], "pos_row")  # [1, S]
    angles = g.op("Mul", [column, inv_freq], "angles")  # [S, d/2]
    table_axes = [1, 3] if mode == "pairs" else [1]  # broadcast against [B, S, H, d/2(, 1)]
    cos = g.op("Unsqueeze", [g.op("Cos", [angles]), g.const(table_axes, np.int64)], "cos")
    sin = g.op("Unsqueeze", [g.op("Sin", [angles]), g.const(table_axes, np.int64)], "sin")
    mask = g.op("Where", [g.op("Greater", [row, column], "future"),
                          g.const(-np.inf, np.float32), g.const(0.0, np.float32)], "causal_mask")

    def rope(x, heads):  # x: [B, S, heads, d]
        if mode == "pairs":
            pairs = g.op("Reshape", [x, dyn_shape(heads, head // 2, 2)], "pairs")
            x0, x1 = g.op("Split", [pairs, g.const([1, 1], np.int64)], "half", outputs=2, axis=-1)
        else:
            x0, x1 = g.op("Split", [x, g.const([head // 2, head // 2], np.int64)], "half", outputs=2, axis=-1)
        r0 = g.op("Sub", [g.op("Mul", [x0, cos]), g.op("Mul", [x1, sin])], "rot0")
        r1 = g.op("Add", [g.op("Mul", [x0, sin]), g.op("Mul", [x1, cos])], "rot1")
        rotated = g.op("Concat", [r0, r1], "rotated", axis=-1)
        if mode == "pairs":
            rotated = g.op("Reshape", [rotated, dyn_shape(heads, head)], "rotated")
        return rotated

    group = n_head // n_head_kv
    embd = g.op("Gather", ["token_embd.weight", "input_ids"], "embd", axis=0)
    if onnx_types["token_embd.weight"] != TensorProto.FLOAT:
        embd = g.op("Cast", [embd], "embd", to=TensorProto.FLOAT)
    x = g.op("Reshape", [embd, g.const([-1, n_embd], np.int64)], "hidden")  # [B*S, E]
    flat_q = g.const([-1, q_dim], np.int64)
    for layer in layers:
        h = rms_norm(x, layer["attn_norm"])
        if "qkv" in layer:
            qkv = gemm(h, layer["qkv"], layer["qkv_b"])
            q, k, v = g.op("Split", [qkv, g.const([q_dim, kv_dim, kv_dim], np.int64)], "qkv", outputs=3, axis=-1)
            biases = [layer[n + "_b"] for n in "qkv"]
            if not layer["qkv_b"] and all(biases):
                q, k, v = (g.op("Add", [t, g.weight(b)]) for t, b in zip((q, k, v), biases))
        else:
            q, k, v = (gemm(h, layer[n], layer[n + "_b"]) for n in "qkv")
        q = rope(g.op("Reshape", [q, dyn_shape(n_head, head)], "q"), n_head)
        k = rope(g.op("Reshape", [k, dyn_shape(n_head_kv, head)], "k"), n_head_kv)
        v = g.op("Reshape", [v, dyn_shape(n_head_kv, 1, head)], "v")  # [B, S, Hkv, 1, d]
        q = g.op("Reshape", [q, dyn_shape(n_head_kv, group, head)], "q")  # [B, S, Hkv, G, d]
        q = g.op("Transpose", [q], "q", perm=[0, 2, 3, 1, 4])  # [B, Hkv, G, S, d]
        k = g.op("Reshape", [k, dyn_shape(n_head_kv, 1, head)], "k")
        k = g.op("Transpose", [k], "k", perm=[0, 2, 3, 4, 1])  # [B, Hkv, 1, d, S]
        v = g.op("Transpose", [v], "v", perm=[0, 2, 3, 1, 4])  # [B, Hkv, 1, S, d]
        scores = g.op("Mul", [g.op("MatMul", [q, k], "scores"), g.const(attn_scale, np.float32)], "scores")
        probs = g.op("Softmax", [g.op("Add", [scores, mask], "masked")], "probs", axis=-1)
        attn = g.op("Transpose", [g.op("MatMul", [probs, v], "attn")], "attn", perm=[0, 3, 1, 2, 4])
        attn = gemm(g.op("Reshape", [attn, flat_q], "attn"), layer["o"], layer["o_b"])
        x = g.op("Add", [x, attn], "residual")
        h = rms_norm(x, layer["ffn_norm"])
        gate = gemm(h, layer["gate"], layer["gate_b"])
        up = gemm(h, layer["up"], layer["up_b"])
        act = g.op("Mul", [g.op("Mul", [gate, g.op("Sigmoid", [gate])], "silu"), up], "swiglu")
        x = g.op("Add", [x, gemm(act, layer["down"], layer["down_b"])], "residual")
    x = rms_norm(x, output_norm)
    logits = gemm(x, output, output_b)
    g.nodes.append(helper.make_node("Reshape", [logits, dyn_shape(n_vocab)], ["logits"], name="logits_node"))

    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"])]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "sequence", n_vocab])]
    rotation = "adjacent pairs" if mode == "pairs" else "halves (neox)"
    description = (f"{arch} decoder: input_ids [batch, sequence] -> logits [batch, sequence, {n_vocab}], "
                   f"float32 compute, rotary mode {rotation}"
                   + (", tied embeddings" if output == "token_embd.weight" else ""))
    return g.nodes, inputs, outputs, description

"""A tiny but real llama-architecture GGUF model, written at test time, and a
NumPy forward pass of it that follows llama.cpp's conventions.

The model is small (2 blocks, embedding 256, 4 query heads over 2 key/value
heads, feed-forward 512, context 512, a 324-token SentencePiece vocabulary)
and well formed enough for llama.cpp's own programs to load.  Query and key
weights are drawn larger than the rest so that attention is far from uniform
and the rotary convention visibly changes the logits.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

N_LAYER = 2
N_EMBD = 256
N_HEAD = 4
N_HEAD_KV = 2
N_FF = 512
N_CTX = 512
RMS_EPS = 1e-5
ROPE_BASE = 10000.0

TOKEN_NORMAL, TOKEN_UNKNOWN, TOKEN_CONTROL, TOKEN_BYTE = 1, 2, 3, 6


def tiny_vocab() -> tuple[list[str], list[float], list[int]]:
    """An SPM vocabulary: <unk>, <s>, </s>, the 256 byte tokens and some
    ordinary pieces, with scores and token types."""
    tokens = ["<unk>", "<s>", "</s>"]
    types = [TOKEN_UNKNOWN, TOKEN_CONTROL, TOKEN_CONTROL]
    tokens += [f"<0x{b:02X}>" for b in range(256)]
    types += [TOKEN_BYTE] * 256
    pieces = ["▁", "▁the", "▁and", "▁of", "▁to", "▁in", "▁is", "▁it", "▁that", "er", "in", "on", "th"]
    pieces += [chr(c) for c in range(ord("a"), ord("z") + 1)]
    pieces += ["▁" + chr(c) for c in range(ord("a"), ord("z") + 1)]
    assert len(set(pieces)) == len(pieces)  # llama.cpp refuses a vocabulary with duplicates
    tokens += pieces
    types += [TOKEN_NORMAL] * len(pieces)
    scores = [0.0] * (3 + 256) + [-float(i) for i in range(len(pieces))]
    return tokens, scores, types


def write_tiny_llama(path, seed: int = 0, *, tied: bool = False, dtype: str = "f32",
                     arch: str = "llama") -> Path:
    """Writes the model with gguf.GGUFWriter and returns its path.

    tied: leave out output.weight (the embedding matrix is the output head).
    dtype: "f32" or "f16" for the matrices (norm weights stay F32, as
    llama.cpp's converter keeps them).
    arch: "llama", or "qwen2" (same tensors plus Q/K/V biases; llama.cpp
    rotates halves instead of adjacent pairs for it)."""
    import gguf

    path = Path(path)
    rng = np.random.default_rng(seed)
    tokens, scores, types = tiny_vocab()
    n_vocab = len(tokens)
    head = N_EMBD // N_HEAD
    mat_type = {"f32": np.float32, "f16": np.float16}[dtype]

    def matrix(rows, cols, scale=0.02):
        return (rng.standard_normal((rows, cols)) * scale).astype(mat_type)

    def norm():
        return (1.0 + 0.1 * rng.standard_normal(N_EMBD)).astype(np.float32)

    def bias(n):
        return (0.1 * rng.standard_normal(n)).astype(np.float32)

    tensors = {"token_embd.weight": matrix(n_vocab, N_EMBD)}
    for i in range(N_LAYER):
        p = f"blk.{i}."
        tensors[p + "attn_norm.weight"] = norm()
        tensors[p + "attn_q.weight"] = matrix(N_HEAD * head, N_EMBD, 0.1)
        tensors[p + "attn_k.weight"] = matrix(N_HEAD_KV * head, N_EMBD, 0.1)
        tensors[p + "attn_v.weight"] = matrix(N_HEAD_KV * head, N_EMBD)
        if arch == "qwen2":
            tensors[p + "attn_q.bias"] = bias(N_HEAD * head)
            tensors[p + "attn_k.bias"] = bias(N_HEAD_KV * head)
            tensors[p + "attn_v.bias"] = bias(N_HEAD_KV * head)
        tensors[p + "attn_output.weight"] = matrix(N_EMBD, N_HEAD * head)
        tensors[p + "ffn_norm.weight"] = norm()
        tensors[p + "ffn_gate.weight"] = matrix(N_FF, N_EMBD)
        tensors[p + "ffn_up.weight"] = matrix(N_FF, N_EMBD)
        tensors[p + "ffn_down.weight"] = matrix(N_EMBD, N_FF)
    tensors["output_norm.weight"] = norm()
    if not tied:
        tensors["output.weight"] = matrix(n_vocab, N_EMBD)

    writer = gguf.GGUFWriter(str(path), arch)
    writer.add_name(f"tiny-{arch}")
    writer.add_uint64("general.parameter_count", sum(t.size for t in tensors.values()))
    writer.add_file_type(0 if dtype == "f32" else 1)
    writer.add_context_length(N_CTX)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_rope_dimension_count(head)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD_KV)
    writer.add_layer_norm_rms_eps(RMS_EPS)
    writer.add_rope_freq_base(ROPE_BASE)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_unk_token_id(0)
    writer.add_add_bos_token(True)
    for name, value in tensors.items():
        writer.add_tensor(name, value)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


def _read(path):
    """Hyper-parameters and float64 weights, read with gguf.GGUFReader."""
    import gguf

    reader = gguf.GGUFReader(str(path))
    fields = {name: field.contents() for name, field in reader.fields.items()}
    weights = {}
    for t in reader.tensors:
        values = gguf.quants.dequantize(np.array(t.data), t.tensor_type)
        weights[t.name] = values.astype(np.float64).reshape(tuple(reversed(t.shape.tolist())))
    return fields, weights


def reference_logits(gguf_path, token_ids, rope: str = "pairs") -> np.ndarray:
    """Logits [batch, seq, vocab] of the model for token ids [batch, seq] at
    positions 0..seq-1, in float64.

    rope="pairs" rotates (x[2i], x[2i+1]) -- llama.cpp's mode for llama;
    rope="halves" rotates (x[i], x[i + d/2]) -- its "neox" mode (qwen2)."""
    fields, w = _read(gguf_path)
    arch = fields["general.architecture"]
    n_head = fields[f"{arch}.attention.head_count"]
    n_head_kv = fields.get(f"{arch}.attention.head_count_kv", n_head)
    eps = fields[f"{arch}.attention.layer_norm_rms_epsilon"]
    base = fields.get(f"{arch}.rope.freq_base", 10000.0)
    n_layer = fields[f"{arch}.block_count"]
    n_embd = w["token_embd.weight"].shape[1]
    d = n_embd // n_head

    def rms_norm(x, weight):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight

    def linear(x, name):
        y = x @ w[name + ".weight"].T
        return y + w[name + ".bias"] if name + ".bias" in w else y

    def rotate(vec, pos):  # one head vector of size d
        out = vec.copy()
        for i in range(d // 2):
            theta = pos * base ** (-2.0 * i / d)
            a, b = (2 * i, 2 * i + 1) if rope == "pairs" else (i, i + d // 2)
            out[a] = vec[a] * math.cos(theta) - vec[b] * math.sin(theta)
            out[b] = vec[a] * math.sin(theta) + vec[b] * math.cos(theta)
        return out

    ids = np.asarray(token_ids)
    batch, seq = ids.shape
    result = []
    for b in range(batch):
        x = w["token_embd.weight"][ids[b]]  # [seq, n_embd]
        for il in range(n_layer):
            p = f"blk.{il}."
            h = rms_norm(x, w[p + "attn_norm.weight"])
            q = linear(h, p + "attn_q").reshape(seq, n_head, d)
            k = linear(h, p + "attn_k").reshape(seq, n_head_kv, d)
            v = linear(h, p + "attn_v").reshape(seq, n_head_kv, d)
            q = np.array([[rotate(q[t, hh], t) for hh in range(n_head)] for t in range(seq)])
            k = np.array([[rotate(k[t, hh], t) for hh in range(n_head_kv)] for t in range(seq)])
            attn = np.zeros((seq, n_head, d))
            for hh in range(n_head):
                kv = hh // (n_head // n_head_kv)
                scores = q[:, hh] @ k[:, kv].T / math.sqrt(d)
                scores[np.triu_indices(seq, 1)] = -np.inf
                probs = np.exp(scores - scores.max(axis=1, keepdims=True))
                probs /= probs.sum(axis=1, keepdims=True)
                attn[:, hh] = probs @ v[:, kv]
            x = x + linear(attn.reshape(seq, n_head * d), p + "attn_output")
            h = rms_norm(x, w[p + "ffn_norm.weight"])
            gate = linear(h, p + "ffn_gate")
            x = x + linear(gate / (1.0 + np.exp(-gate)) * linear(h, p + "ffn_up"), p + "ffn_down")
        x = rms_norm(x, w["output_norm.weight"])
        head = w.get("output.weight", w["token_embd.weight"])
        result.append(x @ head.T)
    return np.stack(result)

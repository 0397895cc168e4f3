"""Writes the two sample models in samples/, which carry a model's metadata
and no weights, so that the planner sees a realistic model in a file of a
few kilobytes:

* llama-3.1-8b.gguf: the architecture metadata of an 8-billion-parameter
  llama model (32 blocks, 4096 wide, 14336 feed-forward, grouped-query
  attention over 8 key/value heads, 128k context) and no tensors;
* tiny-llama.gguf: the metadata of a 1.1B-parameter llama model (22 blocks,
  2048 wide) with a small tokenizer and one tiny tensor.

Neither can be run by an inference program: there are no weights to load.

Usage: python scripts/make_sample_model.py [OUTPUT_DIR]   (default: samples)
"""

import pathlib
import sys

import numpy as np
from gguf import GGUFWriter

EIGHT_B = "llama-3.1-8b.gguf"
TINY = "tiny-llama.gguf"


def write_eight_b(out: pathlib.Path) -> None:
    w = GGUFWriter(str(out), "llama")
    w.add_name("Llama 3.1 8B (metadata only, no weights)")
    w.add_uint64("general.parameter_count", 8_030_261_248)
    w.add_context_length(131072)
    w.add_embedding_length(4096)
    w.add_block_count(32)
    w.add_feed_forward_length(14336)
    w.add_head_count(32)
    w.add_head_count_kv(8)
    w.add_rope_dimension_count(128)
    w.add_rope_freq_base(500000.0)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_vocab_size(128256)
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("llama-bpe")
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def write_tiny(out: pathlib.Path) -> None:
    w = GGUFWriter(str(out), "llama")
    w.add_name("tiny-llama-sample")
    w.add_context_length(2048)
    w.add_embedding_length(2048)
    w.add_block_count(22)
    w.add_feed_forward_length(5632)
    w.add_head_count(32)
    w.add_head_count_kv(4)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_tokenizer_model("llama")
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{i:02X}>" for i in range(256)]
    w.add_token_list(tokens)
    w.add_token_scores([0.0] * len(tokens))
    w.add_token_types([2, 3, 3] + [6] * 256)
    w.add_tensor("token_embd.weight", np.zeros((4, 8), dtype=np.float16))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main(directory: pathlib.Path) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    write_eight_b(directory / EIGHT_B)
    write_tiny(directory / TINY)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "samples"))

#include "model-ir/model.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace halvorn {
namespace {

constexpr double kBytesToMiB = 0x1p-20;  // 9.5367431640625e-7

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

std::optional<std::uint32_t> low32(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Two operations and two bytes per parameter.
void derive_from_param_count(ModelIR& model) {
  if (!model.param_count) return;
  const double p = static_cast<double>(*model.param_count);
  model.flops_per_token = p + p;
  model.memory_footprint_mb = (p + p) * kBytesToMiB;
}

// Key and value, per layer, per key/value head, per position, 2 bytes each;
// evaluated in exactly this order so that results agree to the last bit.
std::optional<double> kv_cache_mib(const GgufSummary& s) {
  if (!s.block_count || !s.embedding_length || !s.head_count || !s.context_length) {
    return std::nullopt;
  }
  if (*s.head_count == 0) return std::nullopt;
  const std::uint64_t kv_heads = s.head_count_kv.value_or(*s.head_count);
  double size = static_cast<double>(*s.block_count);
  size = size * 2.0;
  size = size * static_cast<double>(kv_heads);
  size = size * (static_cast<double>(*s.embedding_length) / static_cast<double>(*s.head_count));
  size = size * static_cast<double>(*s.context_length);
  size = size * 2.0;
  return size * kBytesToMiB;
}

// Architectures whose feed-forward block is an up and a down projection
// with no gate matrix beside them.  (nomic-bert is not one of them: it has a
// gated feed-forward block; its mixture-of-experts sibling has none.)
constexpr std::string_view kUngatedArchitectures[] = {
    "gpt2",      "gptneox",    "mpt",  "falcon",         "bloom",
    "starcoder", "starcoder2", "bert", "nomic-bert-moe", "phi2",
};

bool feed_forward_is_gated(const std::optional<std::string>& architecture) {
  if (!architecture) return true;
  return std::ranges::find(kUngatedArchitectures, *architecture) == std::end(kUngatedArchitectures);
}

}  // namespace

std::string_view text(ModelFormat format) noexcept {
  return format == ModelFormat::Onnx ? "onnx" : "gguf";
}

std::string model_extension(std::string_view path) {
  // The final component, with empty components (repeated or trailing
  // separators) and "." components passed over.
  std::string_view last;
  for (std::string_view part : split(path, '/')) {
    if (!part.empty() && part != ".") last = part;
  }
  if (last.empty() || last == "..") return {};
  const auto dot = last.rfind('.');
  // No dot, or only a leading one: a hidden name such as ".gguf".
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(last.substr(dot + 1));
}

// Parameters of a transformer from the shape in the metadata, for files that
// do not state their count.  With E the embedding length, L the block count,
// H the attention heads, K the key/value heads (H when not given), F the
// feed-forward length, V the vocabulary size and X the expert count:
//
//   attention, per block:    2*E*E  (query and output projections)
//                          + 2*E*(E/H*K)  (key and value projections,
//                                           head width E/H, integer division)
//                            or 4*E*E when H is missing or 0;
//   one feed-forward block:  M*E*F, M being 3 (gate, up and down
//                            projections), or 2 (up and down only) for the
//                            architectures in kUngatedArchitectures;
//                            F taken as 7E/2 when missing for a gated block
//                            (the ratio of most current 7B-70B models), 4E
//                            for one without a gate (the classic ratio);
//   feed-forward, per block: one block of width F when the file declares no
//                            experts (X missing or 0); otherwise X blocks of
//                            the per-expert width (F when the file gives no
//                            separate one) plus one shared block of the shared
//                            width where the file states one (routers left
//                            out: X*E per block);
//   token embedding:         V*E, counted once whether or not the output
//                            projection shares it (0 when V is unknown);
//
//   total = L*(attention + feed-forward) + V*E.
//
// Norms, biases and position embeddings are left out (well under 1 %).
// Measured with the whole shape known, against published counts:
//   - gated, dense: 6.61e9 for a 32-block, 4096-wide model with 32 heads, F
//     11008 and 32000 tokens (true 6.74e9, -1.9 %); 7.51e9 for the same
//     width with 8 KV heads, F 14336 and 128256 tokens (true 8.03e9, -6.5 %:
//     its untied output projection of 0.53e9 is not counted); 0.494e9 for 24
//     blocks 896 wide, 14 heads, 2 KV heads, F 4864 and 151936 tokens (true
//     0.494e9, under 0.1 %);
//   - without a gate: 20.24e9 for a 44-block, 6144-wide model with F 24576
//     (true 20.55e9, -1.5 %, again an untied output); 6.65e9, 6.92e9 and
//     3.03e9 for 7B and 3B models of that kind, each within 0.1 %; small
//     encoders and decoders of 33e6 and 124e6 within 1.5 %;
//   - with experts: 46.57e9 for 8 experts of F 14336 on a 32-block, 4096-wide
//     model (true 46.70e9, -0.3 %); 14.00e9 for 60 experts of width 1408 plus
//     a shared one of 5632 on 24 blocks 2048 wide (true 14.32e9, -2.2 %);
//     three other public shapes of 7e9 to 31e9 within 2.6 %.
// Per-block variations that the values read do not show are not modelled: a
// dense first block, shared experts given as a count rather than a width,
// heads wider than E/H each cost those shapes a few per cent at most, but a
// mixture-of-experts encoder whose experts sit in every other block comes
// out 42 % over.  Without the vocabulary, small models with large
// vocabularies come out a quarter or more under.  Every step saturates at
// 2^64-1.
std::optional<std::uint64_t> estimate_param_count(const GgufSummary& summary) {
  if (!summary.block_count || !summary.embedding_length) return std::nullopt;
  const std::uint64_t e = *summary.embedding_length;
  const std::uint64_t l = *summary.block_count;
  const std::uint64_t e_squared = sat_mul(e, e);

  std::uint64_t attention = 0;
  if (summary.head_count && *summary.head_count != 0) {
    const std::uint64_t h = *summary.head_count;
    const std::uint64_t k = summary.head_count_kv.value_or(h);
    const std::uint64_t kv_width = sat_mul(e / h, k);
    attention = sat_add(sat_mul(2, e_squared), sat_mul(2, sat_mul(e, kv_width)));
  } else {
    attention = sat_mul(4, e_squared);
  }

  const bool gated = feed_forward_is_gated(summary.architecture);
  const std::uint64_t matrices = gated ? 3 : 2;
  const std::uint64_t f =
      summary.feed_forward_length.value_or(gated ? sat_mul(e, 7) / 2 : sat_mul(e, 4));
  const auto block_of_width = [&](std::uint64_t width) { return sat_mul(matrices, sat_mul(e, width)); };

  std::uint64_t feed_forward = 0;
  const std::uint64_t experts = summary.expert_count.value_or(0);
  if (experts == 0) {
    feed_forward = block_of_width(f);
  } else {
    const std::uint64_t routed =
        sat_mul(experts, block_of_width(summary.expert_feed_forward_length.value_or(f)));
    const std::uint64_t shared = block_of_width(summary.expert_shared_feed_forward_length.value_or(0));
    feed_forward = sat_add(routed, shared);
  }

  const std::uint64_t blocks = sat_mul(l, sat_add(attention, feed_forward));
  const std::uint64_t embedding = sat_mul(summary.vocab_size.value_or(0), e);
  return sat_add(blocks, embedding);
}

ModelIR model_from_gguf(const GgufSummary& summary) {
  ModelIR model;
  model.format = ModelFormat::Gguf;
  model.architecture = summary.architecture;
  model.context_length = low32(summary.context_length);
  model.layer_count = low32(summary.block_count);
  model.hidden_size = low32(summary.embedding_length);
  model.attention_head_count = low32(summary.head_count);
  model.attention_head_count_kv = low32(summary.head_count_kv);
  model.feed_forward_length = summary.feed_forward_length;
  model.param_count = summary.parameter_count ? summary.parameter_count
                                              : estimate_param_count(summary);
  derive_from_param_count(model);
  model.kv_cache_size_mb = kv_cache_mib(summary);
  return model;
}

ModelIR model_from_onnx(const OnnxSummary& summary) {
  ModelIR model;
  model.format = ModelFormat::Onnx;
  if (summary.initializer_elements != 0) model.param_count = summary.initializer_elements;
  // Operator nodes of the main graph, not transformer blocks.
  if (summary.has_graph && summary.node_count != 0) {
    model.layer_count = static_cast<std::uint32_t>(summary.node_count);
  }
  derive_from_param_count(model);
  return model;
}

Result<ModelIR> load_model(const std::string& path) {
  const std::string extension = model_extension(path);
  if (extension == "gguf") {
    auto summary = read_gguf(path);
    if (!summary) return fail(std::move(summary).error());
    return model_from_gguf(*summary);
  }
  if (extension == "onnx") {
    auto summary = read_onnx(path);
    if (!summary) return fail(std::move(summary).error());
    return model_from_onnx(*summary);
  }
  return fail(cat("unrecognised model file extension '.", utf8_replace_invalid(extension),
                  "'; expected '.gguf' or '.onnx'"));
}

}  // namespace halvorn

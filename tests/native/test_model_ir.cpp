// The model record: choosing the reader by extension, the figures derived
// from the readers' summaries, and the parameter estimate against the
// published counts of well-known models.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "model-ir/model.hpp"

namespace halvorn {
namespace {

// The ceiling every overflowing estimate below must clamp to; also the count an ONNX summary
// reports when its initializer total has already saturated.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// A path and the extension model_extension must return for it, in lower case and without the dot.
struct ExtensionCase {
  const char* path;
  const char* extension;
};

class ModelExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(ModelExtension, OfTheFinalComponent) {
  EXPECT_EQ(model_extension(GetParam().path), GetParam().extension) << GetParam().path;
}

// The cases pin down the rules. The extension comes from the last real component: trailing slashes
// and "." are skipped, but ".." yields nothing. A name that is only a dot and a suffix (".gguf")
// has no extension, while "..gguf" does. A trailing dot gives an empty one. Only the final suffix
// counts ("tar.GZ" gives "gz"). Non-ASCII bytes come back as they were, not lowered.
INSTANTIATE_TEST_SUITE_P(
    Paths, ModelExtension,
    testing::Values(ExtensionCase{"model.gguf", "gguf"}, ExtensionCase{"model.GGUF", "gguf"},
                    ExtensionCase{"dir/model.Gguf", "gguf"}, ExtensionCase{"/m/x.OnNx", "onnx"},
                    ExtensionCase{"model.gguf.bak", "bak"}, ExtensionCase{"a.b/model", ""},
                    ExtensionCase{"model", ""}, ExtensionCase{".gguf", ""},
                    ExtensionCase{"dir/.gguf", ""}, ExtensionCase{"..gguf", "gguf"},
                    ExtensionCase{"model.", ""}, ExtensionCase{"..", ""},
                    ExtensionCase{"x.gguf/..", ""}, ExtensionCase{"x.gguf/", "gguf"},
                    ExtensionCase{"x.gguf//", "gguf"}, ExtensionCase{"x.gguf/.", "gguf"},
                    ExtensionCase{"x.gguf/./", "gguf"}, ExtensionCase{"./x.gguf", "gguf"},
                    ExtensionCase{".", ""}, ExtensionCase{"/", ""}, ExtensionCase{"", ""},
                    ExtensionCase{"a/b.tar.GZ", "gz"}, ExtensionCase{"x.\xc3\x89", "\xc3\x89"}));

// A GGUF file with the given keys, all Uint64, under its own name in a
// fresh directory (so that the name, extension included, is the test's).
class GgufFile {
 public:
  // Writes a GGUF header by hand: the magic, a 4-byte version of 3, an 8-byte tensor count of 0,
  // an 8-byte key count, then per key its 8-byte length, its bytes, a 4-byte type tag and the
  // 8-byte value. Failures here are recorded with EXPECT, so the test goes on and fails later when
  // the file is read.
  GgufFile(const std::string& name, std::initializer_list<std::pair<std::string, std::uint64_t>> keys) {
    std::string dir = testing::TempDir() + "model-ir-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX inside the buffer, so dir holds the created name
    // afterwards; writing through data() needs a non-const buffer.
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    path_ = dir_ + "/" + name;
    std::string b = "GGUF";
    le(b, 3, 4);
    le(b, 0, 8);
    // The key count must equal the number of records that follow, or the reader would run past the
    // end of the data.
    le(b, keys.size(), 8);
    for (const auto& [key, value] : keys) {
      le(b, key.size(), 8);
      b += key;
      le(b, 10, 4);  // Uint64
      le(b, value, 8);
    }
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  // The file goes first because rmdir only removes an empty directory.
  ~GgufFile() {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  // Appends the low `width` bytes of v, least significant first, and drops any higher bytes. For
  // example, v = 3 with width 4 gives 03 00 00 00.
  static void le(std::string& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string dir_;
  std::string path_;
};

// Every path is either missing or has a wrong extension. The expected message quotes the extension
// in lower case, so "M.GGML" shows "ggml", and an absent extension shows as a bare dot.
TEST(LoadModel, UnknownExtensionFailsWithoutOpening) {
  // Neither path exists: the extension is refused before any file is touched.
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {{"/no/such/model.gguf.bak", "bak"}, {"/no/such/model", ""}, {"/no/such/.gguf", ""},
               {"/no/such/M.GGML", "ggml"}};
  for (const auto& c : cases) {
    auto model = load_model(c.path);
    ASSERT_FALSE(model.has_value()) << c.path;
    EXPECT_EQ(model.error().text(),
              cat("unrecognised model file extension '.", c.shown, "'; expected '.gguf' or '.onnx'"));
  }
}

// The extension check lowercases only for the comparison. The reader's open error names the path
// exactly as given, including ".GGUF", along with the system's error text.
TEST(LoadModel, GgufReaderFailuresPassUnchanged) {
  auto model = load_model("/no/such/dir/m.GGUF");
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().text(), "open GGUF file: /no/such/dir/m.GGUF: No such file or directory");
}

// Checks that the extension is matched case-insensitively and that the file's keys reach the
// record.
TEST(LoadModel, UpperCaseExtensionReadsGguf) {
  GgufFile file("load-model.GGUF", {{"general.parameter_count", 7000000000},
                                    {"llama.block_count", 32},
                                    {"llama.attention.head_count_kv", 8}});
  auto model = load_model(file.path());
  ASSERT_TRUE(model.has_value()) << model.error().text();
  EXPECT_EQ(model->format, ModelFormat::Gguf);
  EXPECT_EQ(model->param_count, 7000000000u);
  EXPECT_EQ(model->layer_count, 32u);
  EXPECT_EQ(model->attention_head_count_kv, 8u);
  // 7e9 parameters at 2 bytes each is 14,000,000,000 bytes, and 14e9 / 1,048,576 =
  // 13351.4404296875 MiB. Exact equality holds because the same double arithmetic is expected.
  EXPECT_EQ(model->memory_footprint_mb, 13351.4404296875);
  // FLOPs per token are twice the parameter count.
  EXPECT_EQ(model->flops_per_token, 14000000000.0);
}

// An empty summary still carries the format, while every optional figure stays absent, derived
// ones included.
TEST(ModelFromGguf, NothingKnownGivesOnlyTheFormat) {
  const ModelIR model = model_from_gguf(GgufSummary{});
  EXPECT_EQ(model.format, ModelFormat::Gguf);
  EXPECT_FALSE(model.param_count || model.architecture || model.context_length || model.layer_count ||
               model.hidden_size || model.attention_head_count || model.attention_head_count_kv ||
               model.feed_forward_length || model.kv_cache_size_mb || model.memory_footprint_mb ||
               model.flops_per_token);
}

// Each 32-bit field keeps only the low bits of its 64-bit value; for example, 2^32 + 2 becomes 2
// and 2^32 becomes 0. The feed-forward length stays 64-bit, and the cache size is computed from
// the unnarrowed values.
TEST(ModelFromGguf, NarrowsToLow32BitsButDerivesFromFullValues) {
  GgufSummary s;
  s.architecture = "llama";
  s.block_count = (std::uint64_t{1} << 32) + 2;
  s.embedding_length = (std::uint64_t{1} << 32) | 64;
  s.head_count = (std::uint64_t{1} << 32) + 1;
  s.head_count_kv = (std::uint64_t{1} << 33) | 7;
  s.context_length = std::uint64_t{1} << 32;
  s.feed_forward_length = (std::uint64_t{1} << 40) + 3;
  // A stated count, so the record's param_count does not come from these huge shapes.
  s.parameter_count = 1;
  const ModelIR model = model_from_gguf(s);
  EXPECT_EQ(model.architecture, "llama");
  EXPECT_EQ(model.layer_count, 2u);
  EXPECT_EQ(model.hidden_size, 64u);
  EXPECT_EQ(model.attention_head_count, 1u);
  EXPECT_EQ(model.attention_head_count_kv, 7u);
  EXPECT_EQ(model.context_length, 0u);
  EXPECT_EQ(model.feed_forward_length, (std::uint64_t{1} << 40) + 3);
  ASSERT_TRUE(model.kv_cache_size_mb.has_value());
  // If the narrowed context of 0 had been used, the cache size would be 0.
  EXPECT_GT(*model.kv_cache_size_mb, 1e20);  // 2^32 positions, not 0
}

// One summary shape and the cache size in MiB it should give; an absent expectation means no size.
struct KvCase {
  const char* name;
  std::optional<std::uint64_t> blocks, embedding, heads, kv_heads, context;
  std::optional<double> kv_cache_mb;
};

class KvCacheSize : public testing::TestWithParam<KvCase> {};

TEST_P(KvCacheSize, InMiB) {
  const KvCase& c = GetParam();
  GgufSummary s;
  s.block_count = c.blocks;
  s.embedding_length = c.embedding;
  s.head_count = c.heads;
  s.head_count_kv = c.kv_heads;
  s.context_length = c.context;
  const ModelIR model = model_from_gguf(s);
  EXPECT_EQ(model.kv_cache_size_mb, c.kv_cache_mb);
  // The record shows only the key/value head count the file states.
  EXPECT_EQ(model.attention_head_count_kv.has_value(), c.kv_heads.has_value());
}

// The rows fit 2 × blocks × context × kv heads × (embedding ÷ heads) × 2 bytes ÷ 2^20. For the
// first row that is 2·32·4096·32·128·2 = 2^31 bytes, which is 2048 MiB. Any missing factor, or
// zero heads, leaves the size absent. A missing kv head count falls back to the head count.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KvCacheSize,
    testing::Values(
        KvCase{"heads_stand_in_for_kv_heads", 32, 4096, 32, std::nullopt, 4096, 2048.0},
        KvCase{"grouped_kv_heads", 32, 4096, 32, 8, 4096, 512.0},
        // Head width 10/4 = 2.5 in floating point, not 2.
        KvCase{"fractional_head_width", 1, 10, 4, 1, 1, 10.0 / 1048576.0},
        KvCase{"context_beyond_32_bits", 32, 4096, 32, 32, std::uint64_t{1} << 32, 2147483648.0},
        KvCase{"zero_heads", 32, 4096, 0, 8, 4096, std::nullopt},
        KvCase{"no_heads", 32, 4096, std::nullopt, 8, 4096, std::nullopt},
        KvCase{"no_context", 32, 4096, 32, 8, std::nullopt, std::nullopt},
        KvCase{"no_blocks", std::nullopt, 4096, 32, 8, 4096, std::nullopt},
        KvCase{"no_embedding", 32, std::nullopt, 32, 8, 4096, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero heads stop the cache size from being computed, but the record still shows the stated zero.
TEST(ModelFromGguf, ZeroHeadsStillShown) {
  GgufSummary s;
  s.head_count = 0;
  EXPECT_EQ(model_from_gguf(s).attention_head_count, 0u);
}

// Removing the block count stops the estimate. The stated count then alone drives the footprint
// and FLOPs, and they match those from the estimate, so the derived figures depend only on the
// count, not on its source.
TEST(ModelFromGguf, EstimateFeedsDerivedFiguresLikeAStatedCount) {
  GgufSummary s;
  s.block_count = 32;
  s.embedding_length = 4096;
  const ModelIR estimated = model_from_gguf(s);
  ASSERT_TRUE(estimated.param_count.has_value());
  s.parameter_count = estimated.param_count;
  s.block_count.reset();
  const ModelIR stated = model_from_gguf(s);
  EXPECT_EQ(estimated.param_count, stated.param_count);
  EXPECT_EQ(estimated.memory_footprint_mb, stated.memory_footprint_mb);
  EXPECT_EQ(estimated.flops_per_token, stated.flops_per_token);
}

// 10 is 2 × 5, so the derived FLOPs follow the stated count, not the shape.
TEST(ModelFromGguf, StatedCountWinsOverTheEstimate) {
  GgufSummary s;
  s.block_count = 32;
  s.embedding_length = 4096;
  s.parameter_count = 5;
  EXPECT_EQ(model_from_gguf(s).param_count, 5u);
  EXPECT_EQ(model_from_gguf(s).flops_per_token, 10.0);
}

// Shapes as their GGUF metadata states them, with the published counts.
struct KnownModel {
  // Each row holds the fields shape_of copies into a summary, plus the published parameter count
  // the estimate is measured against.
  const char* name;
  std::uint64_t blocks, embedding, heads, kv_heads, feed_forward, vocab;
  double true_count;
};

const KnownModel kKnownModels[] = {
    {"llama2_7b", 32, 4096, 32, 32, 11008, 32000, 6.738e9},
    {"llama2_70b", 80, 8192, 64, 8, 28672, 32000, 68.98e9},
    {"llama3_8b", 32, 4096, 32, 8, 14336, 128256, 8.030e9},
    {"mistral_7b", 32, 4096, 32, 8, 14336, 32000, 7.242e9},
    {"qwen2_5_0_5b", 24, 896, 14, 2, 4864, 151936, 0.494e9},
    {"gemma_2b", 18, 2048, 8, 1, 16384, 256000, 2.506e9},
    {"phi3_mini", 32, 3072, 32, 32, 8192, 32064, 3.821e9},
};

// The architecture is left unset, which the estimate treats as a gated feed-forward block (see the
// FeedForwardRule cases).
GgufSummary shape_of(const KnownModel& m) {
  GgufSummary s;
  s.block_count = m.blocks;
  s.embedding_length = m.embedding;
  s.head_count = m.heads;
  s.head_count_kv = m.kv_heads;
  s.feed_forward_length = m.feed_forward;
  s.vocab_size = m.vocab;
  return s;
}

// A missing estimate records a failure and counts as 0, giving an error of exactly 1. For example,
// an estimate of 7.0e9 against 6.738e9 gives about 0.039.
double relative_error(std::optional<std::uint64_t> estimate, double truth) {
  EXPECT_TRUE(estimate.has_value());
  return std::fabs(static_cast<double>(estimate.value_or(0)) - truth) / truth;
}

class ParamEstimate : public testing::TestWithParam<KnownModel> {};

// The looser bound runs alongside the tighter one below, so a regression shows which threshold it
// crossed.
TEST_P(ParamEstimate, FullShapeWithinAQuarter) {
  EXPECT_LT(relative_error(estimate_param_count(shape_of(GetParam())), GetParam().true_count), 0.25);
}

// Counting experts and gateless blocks leaves these gated dense models where
// they were: each within 7 % of its published count.
TEST_P(ParamEstimate, FullShapeWithinSevenPercent) {
  EXPECT_LT(relative_error(estimate_param_count(shape_of(GetParam())), GetParam().true_count), 0.07);
}

// Files that leave out the feed-forward length, the vocabulary or the head
// counts still give an estimate within a quarter for the larger models, and
// of the right order for small ones, where the vocabulary weighs most.
TEST_P(ParamEstimate, PartialShapesStayOfTheRightSize) {
  // Five variants of the same model, each missing part of its shape. The bare one keeps only
  // blocks and embedding, the least the estimate needs.
  const KnownModel& m = GetParam();
  GgufSummary no_ff = shape_of(m);
  no_ff.feed_forward_length.reset();
  GgufSummary no_heads = shape_of(m);
  no_heads.head_count.reset();
  no_heads.head_count_kv.reset();
  GgufSummary zero_heads = shape_of(m);
  zero_heads.head_count = 0;
  GgufSummary no_vocab = shape_of(m);
  no_vocab.vocab_size.reset();
  GgufSummary bare;
  bare.block_count = m.blocks;
  bare.embedding_length = m.embedding;
  for (const GgufSummary* s : {&no_ff, &no_heads, &zero_heads, &no_vocab, &bare}) {
    const double error = relative_error(estimate_param_count(*s), m.true_count);
    // Only llama2_7b, llama2_70b, llama3_8b and mistral_7b exceed 5e9 and get 0.25. The smaller
    // three get 0.6.
    EXPECT_LT(error, m.true_count > 5e9 ? 0.25 : 0.6);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ParamEstimate, testing::ValuesIn(kKnownModels),
                         [](const auto& info) { return std::string(info.param.name); });

// Architectures whose feed-forward block has no gate, and mixture-of-experts
// files, with the values their GGUF metadata carries (an absent value is
// std::nullopt, as in the file).  The first four rows are the values of the
// vocabulary files llama.cpp ships for those models (models/ggml-vocab-*.gguf);
// the others are written from each model's published config.json the way the
// llama.cpp converter writes them.  True counts, from the model cards or
// papers:
//   gptneox_20b      20.55e9  "GPT-NeoX-20B" paper (20,554,567,680)
//   mpt_7b            6.65e9  MosaicML MPT-7B model card (6.7B; 6,649,286,656)
//   falcon_7b         6.92e9  TII Falcon-7B model card; the output projection
//                             shares the token embedding (the 7.22e9 some
//                             listings show counts that copy a second time)
//   starcoder2_3b     3.03e9  StarCoder2-3B model card (3,030,371,328)
//   gpt2              124.4e6 OpenAI GPT-2 small (124,439,808)
//   bert_bge_small    33.4e6  BAAI bge-small-en-v1.5 model card
//   nomic_bert_v1_5   136.7e6 nomic-embed-text-v1.5 model card (137M); its
//                             feed-forward block is gated despite the family
//   mixtral_8x7b      46.70e9 Mistral AI Mixtral-8x7B (46,702,792,704)
//   qwen1_5_moe_a2_7b 14.32e9 Qwen1.5-MoE-A2.7B model card (14.3B in total)
//   olmoe_1b_7b       6.92e9  OLMoE-1B-7B paper (6.9B in total)
//   deepseek_moe_16b  16.38e9 DeepSeekMoE paper (16.4B in total)
//   qwen3_30b_a3b     30.53e9 Qwen3-30B-A3B model card (30.5B in total)
struct PublishedShape {
  const char* name;
  const char* architecture;
  // Unlike KnownModel, the kv head count and the three expert figures may be absent, as they can
  // be in the file.
  std::uint64_t blocks, embedding, heads;
  std::optional<std::uint64_t> kv_heads;
  std::uint64_t feed_forward, vocab;
  std::optional<std::uint64_t> experts, expert_feed_forward, shared_feed_forward;
  double true_count;
};

// googletest calls this to print a parameter, so failures name the model instead of dumping its
// bytes.
void PrintTo(const PublishedShape& m, std::ostream* os) { *os << m.name; }

constexpr auto kNone = std::nullopt;

const PublishedShape kPublishedShapes[] = {
    {"gptneox_20b", "gptneox", 44, 6144, 64, kNone, 24576, 50432, kNone, kNone, kNone, 20.55e9},
    {"mpt_7b", "mpt", 32, 4096, 32, kNone, 16384, 50432, kNone, kNone, kNone, 6.65e9},
    {"falcon_7b", "falcon", 32, 4544, 71, 1, 18176, 65024, kNone, kNone, kNone, 6.92e9},
    {"starcoder2_3b", "starcoder2", 30, 3072, 24, 2, 12288, 49152, kNone, kNone, kNone, 3.03e9},
    {"gpt2", "gpt2", 12, 768, 12, kNone, 3072, 50257, kNone, kNone, kNone, 124.4e6},
    {"bert_bge_small", "bert", 12, 384, 12, kNone, 1536, 30522, kNone, kNone, kNone, 33.4e6},
    {"nomic_bert_v1_5", "nomic-bert", 12, 768, 12, kNone, 3072, 30528, kNone, kNone, kNone, 136.7e6},
    {"mixtral_8x7b", "llama", 32, 4096, 32, 8, 14336, 32000, 8, kNone, kNone, 46.70e9},
    {"qwen1_5_moe_a2_7b", "qwen2moe", 24, 2048, 16, 16, 5632, 151936, 60, 1408, 5632, 14.32e9},
    {"olmoe_1b_7b", "olmoe", 16, 2048, 16, 16, 1024, 50304, 64, kNone, kNone, 6.92e9},
    {"deepseek_moe_16b", "deepseek", 28, 2048, 16, 16, 10944, 102400, 64, 1408, kNone, 16.38e9},
    {"qwen3_30b_a3b", "qwen3moe", 48, 2048, 32, 4, 6144, 151936, 128, 768, kNone, 30.53e9},
};

// Unlike the KnownModel overload, this one sets the architecture, which selects gated or ungated
// blocks, and the expert fields.
GgufSummary shape_of(const PublishedShape& m) {
  GgufSummary s;
  s.architecture = m.architecture;
  s.block_count = m.blocks;
  s.embedding_length = m.embedding;
  s.head_count = m.heads;
  s.head_count_kv = m.kv_heads;
  s.feed_forward_length = m.feed_forward;
  s.vocab_size = m.vocab;
  s.expert_count = m.experts;
  s.expert_feed_forward_length = m.expert_feed_forward;
  s.expert_shared_feed_forward_length = m.shared_feed_forward;
  return s;
}

class PublishedShapeEstimate : public testing::TestWithParam<PublishedShape> {};

// Three matrices per block for these would be a third too many; experts
// left uncounted, or each expert given the dense width, several times off.
TEST_P(PublishedShapeEstimate, WithinTenPercent) {
  // A single 10 % bound covers dense ungated models and mixtures of experts alike.
  EXPECT_LT(relative_error(estimate_param_count(shape_of(GetParam())), GetParam().true_count), 0.10);
}

INSTANTIATE_TEST_SUITE_P(Models, PublishedShapeEstimate, testing::ValuesIn(kPublishedShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// One block 8 wide without head counts (attention 4*8*8 = 256) and a
// feed-forward width of 16 unless the case says otherwise, so that every
// term of the feed-forward rule shows in the exact total.
struct FeedForwardCase {
  // A missing architecture is treated as gated. The expected total is written as the sum of its
  // terms so that a wrong term is visible.
  const char* name;
  std::optional<std::string> architecture;
  std::optional<std::uint64_t> feed_forward, experts, expert_feed_forward, shared_feed_forward;
  std::uint64_t expected;
};

void PrintTo(const FeedForwardCase& c, std::ostream* os) { *os << c.name; }

class FeedForwardRule : public testing::TestWithParam<FeedForwardCase> {};

// With no vocabulary and no head counts, the total is just attention plus feed-forward for one
// block of width 8.
TEST_P(FeedForwardRule, ExactTotal) {
  const FeedForwardCase& c = GetParam();
  GgufSummary s;
  s.architecture = c.architecture;
  s.block_count = 1;
  s.embedding_length = 8;
  s.feed_forward_length = c.feed_forward;
  s.expert_count = c.experts;
  s.expert_feed_forward_length = c.expert_feed_forward;
  s.expert_shared_feed_forward_length = c.shared_feed_forward;
  EXPECT_EQ(estimate_param_count(s), c.expected);
}

// Gated blocks count 3 × d × ff and ungated ones 2 × d × ff. Without a stated width, gated blocks
// use 7/2 × 8 = 28 and ungated ones 4 × 8 = 32. With zero experts, or a shared width but no expert
// count, the block stays dense. An expert without its own width takes the dense width. A shared
// expert adds one gated block at its width. "nomic-bert" counts as gated and "nomic-bert-moe" as
// ungated.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FeedForwardRule,
    testing::Values(
        FeedForwardCase{"gated", "llama", 16, kNone, kNone, kNone, 256 + 3 * 8 * 16},
        FeedForwardCase{"no_architecture_counts_as_gated", kNone, 16, kNone, kNone, kNone, 256 + 3 * 8 * 16},
        FeedForwardCase{"unlisted_architecture_counts_as_gated", "nomic-bert", 16, kNone, kNone, kNone,
                        256 + 3 * 8 * 16},
        FeedForwardCase{"ungated", "gptneox", 16, kNone, kNone, kNone, 256 + 2 * 8 * 16},
        FeedForwardCase{"ungated_phi2", "phi2", 16, kNone, kNone, kNone, 256 + 2 * 8 * 16},
        FeedForwardCase{"gated_width_defaults_to_seven_halves", "llama", kNone, kNone, kNone, kNone,
                        256 + 3 * 8 * 28},
        FeedForwardCase{"ungated_width_defaults_to_four", "falcon", kNone, kNone, kNone, kNone, 256 + 2 * 8 * 32},
        FeedForwardCase{"zero_experts_is_dense", "llama", 16, 0, 4, 16, 256 + 3 * 8 * 16},
        FeedForwardCase{"experts_of_the_dense_width", "llama", 16, 4, kNone, kNone, 256 + 4 * 3 * 8 * 16},
        FeedForwardCase{"experts_of_their_own_width", "qwen3moe", 16, 4, 2, kNone, 256 + 4 * 3 * 8 * 2},
        FeedForwardCase{"shared_expert_added", "qwen2moe", 16, 4, 2, 16, 256 + 4 * 3 * 8 * 2 + 3 * 8 * 16},
        FeedForwardCase{"shared_width_alone_is_no_expert", "qwen2moe", 16, kNone, kNone, 5, 256 + 3 * 8 * 16},
        FeedForwardCase{"ungated_experts", "nomic-bert-moe", 16, 4, kNone, kNone, 256 + 4 * 2 * 8 * 16},
        FeedForwardCase{"experts_with_default_width", "llama", kNone, 2, kNone, kNone, 256 + 2 * 3 * 8 * 28}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocks and embedding are both required. With no stated count either, the record has neither a
// count nor a footprint.
TEST(EstimateParamCount, NeedsBlocksAndEmbedding) {
  GgufSummary s = shape_of(kKnownModels[0]);
  s.block_count.reset();
  EXPECT_FALSE(estimate_param_count(s).has_value());
  s = shape_of(kKnownModels[0]);
  s.embedding_length.reset();
  EXPECT_FALSE(estimate_param_count(s).has_value());
  EXPECT_FALSE(model_from_gguf(s).param_count.has_value());
  EXPECT_FALSE(model_from_gguf(s).memory_footprint_mb.has_value());
}

// Each row overflows through one factor. In the first row, 4 × (2^32)² = 2^66 for attention alone.
// The result must clamp to the maximum rather than wrap to a small number.
TEST(EstimateParamCount, SaturatesInsteadOfWrapping) {
  const struct {
    std::uint64_t blocks, embedding;
    std::optional<std::uint64_t> heads, kv_heads, feed_forward, vocab;
  } cases[] = {
      {1, std::uint64_t{1} << 32, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {kMax64, 4096, 32, 8, 14336, 32000},
      {1, 4096, 1, kMax64, 14336, 32000},
      {1, 4096, 32, 8, kMax64, 32000},
      {1, 4096, 32, 8, 14336, kMax64},
      {kMax64, kMax64, kMax64, kMax64, kMax64, kMax64},
  };
  for (const auto& c : cases) {
    GgufSummary s;
    s.block_count = c.blocks;
    s.embedding_length = c.embedding;
    s.head_count = c.heads;
    s.head_count_kv = c.kv_heads;
    s.feed_forward_length = c.feed_forward;
    s.vocab_size = c.vocab;
    EXPECT_EQ(estimate_param_count(s), kMax64);
  }
  // Each expert figure alone, on an otherwise ordinary mixture-of-experts
  // shape, for both block kinds.
  for (const char* architecture : {"llama", "gpt2"}) {
    const auto moe = [&] {
      GgufSummary s;
      s.architecture = architecture;
      s.block_count = 32;
      s.embedding_length = 4096;
      s.head_count = 32;
      s.head_count_kv = 8;
      s.feed_forward_length = 14336;
      s.vocab_size = 32000;
      s.expert_count = 8;
      s.expert_feed_forward_length = 1408;
      s.expert_shared_feed_forward_length = 5632;
      return s;
    };
    GgufSummary many_experts = moe();
    many_experts.expert_count = kMax64;
    GgufSummary wide_experts = moe();
    wide_experts.expert_feed_forward_length = kMax64;
    GgufSummary wide_shared = moe();
    wide_shared.expert_shared_feed_forward_length = kMax64;
    GgufSummary product_overflows = moe();
    // Each factor fits in 64 bits, but 2^40 × 2^20 = 2^60 experts' width, times 3 × 4096 per
    // block, does not.
    product_overflows.expert_count = std::uint64_t{1} << 40;
    product_overflows.expert_feed_forward_length = std::uint64_t{1} << 20;
    for (const GgufSummary* s : {&many_experts, &wide_experts, &wide_shared, &product_overflows}) {
      EXPECT_EQ(estimate_param_count(*s), kMax64) << architecture;
    }
    // The unchanged shape stays below the ceiling, so each saturation above comes from the one
    // altered figure.
    EXPECT_LT(estimate_param_count(moe()), kMax64);
  }
  // An all-zero shape gives a count of 0, not an absent one.
  GgufSummary zero;
  zero.block_count = 0;
  zero.embedding_length = 0;
  EXPECT_EQ(estimate_param_count(zero), 0u);
}

struct OnnxCase {
  const char* name;
  // Only three positional values are given for the summary; the cases below show what each
  // produces.
  OnnxSummary summary;
  std::optional<std::uint64_t> param_count;
  std::optional<std::uint32_t> layer_count;
};

class ModelFromOnnx : public testing::TestWithParam<OnnxCase> {};

TEST_P(ModelFromOnnx, CountsOnly) {
  const OnnxCase& c = GetParam();
  const ModelIR model = model_from_onnx(c.summary);
  EXPECT_EQ(model.format, ModelFormat::Onnx);
  EXPECT_EQ(model.param_count, c.param_count);
  EXPECT_EQ(model.layer_count, c.layer_count);
  // Both derived figures come from the count alone: FLOPs are 2p, and the footprint is 2p bytes
  // times 2^-20 (9.5367431640625e-7), which is MiB.
  if (c.param_count) {
    const double p = static_cast<double>(*c.param_count);
    EXPECT_EQ(model.flops_per_token, p + p);
    EXPECT_EQ(model.memory_footprint_mb, (p + p) * 9.5367431640625e-7);
  } else {
    EXPECT_FALSE(model.flops_per_token || model.memory_footprint_mb);
  }
  // An ONNX record carries no shape figures, so none of these may appear.
  EXPECT_FALSE(model.architecture || model.context_length || model.hidden_size ||
               model.attention_head_count || model.attention_head_count_kv ||
               model.feed_forward_length || model.kv_cache_size_mb);
}

// A first field of false yields no counts at all. Zero initializers leave the count absent, and
// zero nodes leave the layer count absent. The node count keeps its low 32 bits (2^32 + 3 becomes
// 3), and a saturated count passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Summaries, ModelFromOnnx,
    testing::Values(OnnxCase{"no_graph", {false, 0, 0}, std::nullopt, std::nullopt},
                    OnnxCase{"graph_without_initializers", {true, 0, 3}, std::nullopt, 3u},
                    OnnxCase{"graph_without_nodes", {true, 16781312, 0}, 16781312u, std::nullopt},
                    OnnxCase{"node_count_low_32_bits", {true, 1, (std::uint64_t{1} << 32) + 3}, 1u, 3u},
                    OnnxCase{"saturated_initializers", {true, kMax64, 1}, kMax64, 1u}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvorn

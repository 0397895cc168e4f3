// The measured fallback's grid (pairs, thread counts, GPU-layer ladder,
// batch size, VRAM budget) and the final selection over measured outcomes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/lib/pipeline_records.hpp"
#include "optimizer/lib/progress.hpp"
#include "optimizer/search/cartesian_search.hpp"

namespace halvorn {
namespace {

using Q = Quantization;
using R = RuntimeKind;
using Pairs = std::vector<RuntimeQuantPair>;
using Ladder = std::vector<std::uint32_t>;

// Serves both as an unknown measurement and as a latency ceiling in the selection cases; because
// NaN never equals itself, results holding it are compared with std::isnan rather than ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds an AVX2 machine whose total RAM is twice the available amount. A GPU is attached only
// when a vendor is passed, so a vram_mb given without a vendor is ignored. With the default
// vram_mb of 0, a vendor still yields a GPU, just one with no memory.
HardwareProfile machine(std::uint32_t cores, std::optional<GpuVendor> vendor = std::nullopt,
                        std::uint64_t vram_mb = 0, std::uint64_t available_mb = 16000) {
  HardwareProfile hw;
  hw.cpu.core_count = cores;
  hw.cpu.simd_level = SimdLevel::AVX2;
  hw.ram.total_mb = 2 * available_mb;
  hw.ram.available_mb = available_mb;
  // The presence of a vendor, not a nonzero VRAM figure, decides whether hw.gpu is set; the
  // zero_vram ladder case depends on this to get a GPU with 0 MB.
  if (vendor) {
    GpuInfo gpu;
    gpu.name = "test card";
    gpu.vram_mb = vram_mb;
    gpu.vendor = *vendor;
    hw.gpu = gpu;
  }
  return hw;
}

// feed_forward / hidden = 14336 / 4096 = 3 (integer division): Balanced.
ModelInfo model(ModelFormat format, std::optional<std::uint64_t> params,
                std::optional<double> kv_mb = std::nullopt) {
  ModelInfo m;
  // The path extension follows the format so that the file name and the declared format always
  // agree.
  m.path = format == ModelFormat::Gguf ? "m.gguf" : "m.onnx";
  m.format = format;
  m.param_count = params;
  m.feed_forward_length = 14336;
  m.hidden_size = 4096;
  m.kv_cache_size_mb = kv_mb;
  return m;
}

// Swaps only feed_forward_length, keeping hidden_size at 4096, so the ratio becomes 8, 2 or 3 for
// the requested class. The workload-ordering test expects these ratios to be classified as
// ComputeBound, MemoryBound and Balanced.
ModelInfo with_workload(ModelInfo m, WorkloadClass workload) {
  m.feed_forward_length = workload == WorkloadClass::ComputeBound  ? 8 * 4096
                          : workload == WorkloadClass::MemoryBound ? 2 * 4096
                                                                   : 3 * 4096;
  return m;
}

// ---------------------------------------------------------------------------
// Pairs

struct PairCase {
  std::string name;
  ModelFormat format;
  std::optional<GpuVendor> vendor;
  WorkloadClass workload;
  Pairs expected;
};

// Gives GoogleTest a readable name to print for a failing parameter instead of a raw byte dump of
// the struct.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class RuntimeQuantPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(RuntimeQuantPairs, InMeasuringOrder) {
  const PairCase& c = GetParam();
  // Every pair case uses 8 cores and 8192 MB of VRAM, so only the format, the vendor and the
  // workload vary. The vendor alone decides whether a GPU exists.
  EXPECT_EQ(runtime_quant_pairs(c.format, machine(8, c.vendor, 8192), c.workload), c.expected);
}

// GGUF pairs alternate LlamaCpp and Ollama for each quantization. Memory-bound GGUF keeps the
// balanced order, while compute-bound puts F16 first. ONNX adds Vllm for any GPU, including
// Unknown, and TensorRT only for Nvidia. The final lambda reuses each case name as the test name.
INSTANTIATE_TEST_SUITE_P(
    Grid, RuntimeQuantPairs,
    ::testing::Values(
        PairCase{"gguf_balanced", ModelFormat::Gguf, std::nullopt, WorkloadClass::Balanced,
                 {{R::LlamaCpp, Q::Q4_K_M}, {R::Ollama, Q::Q4_K_M}, {R::LlamaCpp, Q::Q4_0},
                  {R::Ollama, Q::Q4_0}, {R::LlamaCpp, Q::Q8_0}, {R::Ollama, Q::Q8_0},
                  {R::LlamaCpp, Q::F16}, {R::Ollama, Q::F16}}},
        PairCase{"gguf_memory_bound_with_gpu", ModelFormat::Gguf, GpuVendor::Nvidia,
                 WorkloadClass::MemoryBound,
                 {{R::LlamaCpp, Q::Q4_K_M}, {R::Ollama, Q::Q4_K_M}, {R::LlamaCpp, Q::Q4_0},
                  {R::Ollama, Q::Q4_0}, {R::LlamaCpp, Q::Q8_0}, {R::Ollama, Q::Q8_0},
                  {R::LlamaCpp, Q::F16}, {R::Ollama, Q::F16}}},
        PairCase{"gguf_compute_bound", ModelFormat::Gguf, std::nullopt, WorkloadClass::ComputeBound,
                 {{R::LlamaCpp, Q::F16}, {R::Ollama, Q::F16}, {R::LlamaCpp, Q::Q8_0},
                  {R::Ollama, Q::Q8_0}, {R::LlamaCpp, Q::Q4_K_M}, {R::Ollama, Q::Q4_K_M},
                  {R::LlamaCpp, Q::Q4_0}, {R::Ollama, Q::Q4_0}}},
        PairCase{"onnx_no_gpu", ModelFormat::Onnx, std::nullopt, WorkloadClass::Balanced,
                 {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}}},
        PairCase{"onnx_no_gpu_memory_bound", ModelFormat::Onnx, std::nullopt,
                 WorkloadClass::MemoryBound,
                 {{R::OnnxRuntime, Q::Int8}, {R::OnnxRuntime, Q::F16}}},
        PairCase{"onnx_amd", ModelFormat::Onnx, GpuVendor::Amd, WorkloadClass::Balanced,
                 {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}, {R::Vllm, Q::F16},
                  {R::Vllm, Q::Q8_0}}},
        PairCase{"onnx_unknown_vendor", ModelFormat::Onnx, GpuVendor::Unknown,
                 WorkloadClass::ComputeBound,
                 {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}, {R::Vllm, Q::F16},
                  {R::Vllm, Q::Q8_0}}},
        PairCase{"onnx_nvidia", ModelFormat::Onnx, GpuVendor::Nvidia, WorkloadClass::Balanced,
                 {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}, {R::TensorRT, Q::F16},
                  {R::TensorRT, Q::Int8}, {R::Vllm, Q::F16}, {R::Vllm, Q::Q8_0}}},
        // Integer quantizations first, otherwise in order; Q8_0 is not one.
        PairCase{"onnx_nvidia_memory_bound", ModelFormat::Onnx, GpuVendor::Nvidia,
                 WorkloadClass::MemoryBound,
                 {{R::OnnxRuntime, Q::Int8}, {R::TensorRT, Q::Int8}, {R::OnnxRuntime, Q::F16},
                  {R::TensorRT, Q::F16}, {R::Vllm, Q::F16}, {R::Vllm, Q::Q8_0}}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// GPU-layer ladder

struct LadderCase {
  std::string name;
  std::optional<std::uint64_t> vram_mb;  // absent: no GPU
  std::optional<std::uint64_t> params;
  Ladder expected;
};

void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

class GpuLayerLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(GpuLayerLadder, QuartersOfTheMaximumAscending) {
  const LadderCase& c = GetParam();
  // An absent vram_mb means no GPU at all, which is not the same as a GPU with 0 MB (the zero_vram
  // case).
  const HardwareProfile hw = c.vram_mb ? machine(8, GpuVendor::Nvidia, *c.vram_mb) : machine(8);
  // Worked example for m19: 8192 / 13351.4 = 0.6136, times 32 is 19.6, floored to 19. The quarters
  // 4.75, 9.5 and 14.25 floor to 4, 9 and 14, giving {0,4,9,14,19}. For m3, 1300 MB gives a
  // maximum of 3, and its quarters floor to 0, 1 and 2, so the ladder is {0,1,2,3} with the
  // repeated 0 dropped. A 16384 MB card gives more than 32 but stops at 32.
  EXPECT_EQ(gpu_layer_ladder(hw, model(ModelFormat::Gguf, c.params)), c.expected);
}

// A 7e9-parameter model is 13351.4 MiB at two bytes per parameter; the
// share of it that fits, times 32, floored, is the maximum M.
INSTANTIATE_TEST_SUITE_P(
    Ladders, GpuLayerLadder,
    ::testing::Values(
        LadderCase{"no_gpu", std::nullopt, 7000000000ULL, {0}},
        LadderCase{"m32_whole_model_fits", 16384, 7000000000ULL, {0, 8, 16, 24, 32}},
        LadderCase{"m19", 8192, 7000000000ULL, {0, 4, 9, 14, 19}},
        LadderCase{"m3", 1300, 7000000000ULL, {0, 1, 2, 3}},
        LadderCase{"m2", 900, 7000000000ULL, {0, 1, 2}},
        LadderCase{"m1", 500, 7000000000ULL, {0, 1}},
        LadderCase{"m0", 100, 7000000000ULL, {0}},
        LadderCase{"zero_vram", 0, 7000000000ULL, {0}},
        LadderCase{"zero_params", 8192, 0ULL, {0}},
        LadderCase{"unknown_size_small_card", 2048, std::nullopt, {0, 4, 8, 12, 16}},
        LadderCase{"unknown_size_mid_card", 4096, std::nullopt, {0, 8, 16, 24, 32}},
        LadderCase{"unknown_size_big_card", 12288, std::nullopt, {0, 12, 24, 36, 48}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Batch size

struct BatchCase {
  std::string name;
  std::optional<std::uint64_t> vram_mb;
  std::optional<double> kv_mb;
  std::uint32_t expected;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class PreferredBatchSize : public ::testing::TestWithParam<BatchCase> {};

TEST_P(PreferredBatchSize, SmallerWhenTheKvCacheCrowdsTheGpu) {
  const BatchCase& c = GetParam();
  // The vendor here is AMD, but any vendor would do, since only the presence of a GPU and its VRAM
  // matter for these cases.
  const HardwareProfile hw = c.vram_mb ? machine(8, GpuVendor::Amd, *c.vram_mb) : machine(8);
  // The parameter count is fixed at 7e9; only the KV-cache estimate and the VRAM change between
  // cases.
  EXPECT_EQ(preferred_batch_size(hw, model(ModelFormat::Gguf, 7000000000ULL, c.kv_mb)), c.expected);
}

// 0.3 × 8192 = 2457.6, so 2458 halves the batch to 256 while 2457 keeps 512. With no GPU even a
// huge KV cache leaves 512. A 0 MB card gives 256 as soon as any KV is known, because 1.0 > 0.
INSTANTIATE_TEST_SUITE_P(
    Batches, PreferredBatchSize,
    ::testing::Values(BatchCase{"above_thirty_percent", 8192, 2458.0, 256},
                      // 0.3 x 10000 is 3000 exactly; strictly greater is needed.
                      BatchCase{"exactly_thirty_percent", 10000, 3000.0, 512},
                      BatchCase{"below", 8192, 2457.0, 512},
                      BatchCase{"kv_unknown", 8192, std::nullopt, 512},
                      BatchCase{"no_gpu_huge_kv", std::nullopt, 1e9, 512},
                      BatchCase{"zero_vram_some_kv", 0, 1.0, 256}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Candidates

std::vector<RuntimeConfig> grid(const Pairs& pairs, const Ladder& threads, const Ladder& ladder,
                                std::uint32_t batch) {
  // Builds the expected candidate list with pairs outermost, then threads, then GPU layers, all
  // with the same batch size. The equality checks below rely on generate_candidates emitting
  // exactly this nesting order.
  std::vector<RuntimeConfig> out;
  for (const auto& [r, q] : pairs) {
    for (std::uint32_t t : threads) {
      for (std::uint32_t l : ladder) out.push_back(RuntimeConfig{r, q, t, batch, l});
    }
  }
  return out;
}

TEST(GenerateCandidates, GgufWithoutGpuIsTwentyFourInOrder) {
  // 8 pairs × 3 thread counts × 1 layer count gives 24. For 8 cores the thread counts are 4, 8 and
  // 16. The KV estimate of 1e6 MB does not halve the batch because there is no GPU.
  const auto got = generate_candidates(machine(8), model(ModelFormat::Gguf, 7000000000ULL, 1e6));
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(got.front(), (RuntimeConfig{R::LlamaCpp, Q::Q4_K_M, 4, 512, 0}));
  EXPECT_EQ(got[1], (RuntimeConfig{R::LlamaCpp, Q::Q4_K_M, 8, 512, 0}));
  EXPECT_EQ(got[2], (RuntimeConfig{R::LlamaCpp, Q::Q4_K_M, 16, 512, 0}));
  EXPECT_EQ(got[3], (RuntimeConfig{R::Ollama, Q::Q4_K_M, 4, 512, 0}));
  EXPECT_EQ(got.back(), (RuntimeConfig{R::Ollama, Q::F16, 16, 512, 0}));
  // No GPU: no VRAM budget, even for a model far bigger than any memory.
  const Pairs all = {{R::LlamaCpp, Q::Q4_K_M}, {R::Ollama, Q::Q4_K_M}, {R::LlamaCpp, Q::Q4_0},
                     {R::Ollama, Q::Q4_0},     {R::LlamaCpp, Q::Q8_0}, {R::Ollama, Q::Q8_0},
                     {R::LlamaCpp, Q::F16},    {R::Ollama, Q::F16}};
  EXPECT_EQ(got, grid(all, {4, 8, 16}, {0}, 512));
}

TEST(GenerateCandidates, SevenBillionOnAnEightGigabyteCardIsNinety) {
  // 6 kept pairs × 3 thread counts × 5 ladder steps gives 90. The ladder matches the m19 case,
  // since the card and the model are the same.
  const auto got =
      generate_candidates(machine(8, GpuVendor::Nvidia, 8192), model(ModelFormat::Gguf, 7000000000ULL));
  // Budget 7372.8 MB: both F16 pairs (14000 MB) go, Q8_0 (7000 MB) stays.
  const Pairs kept = {{R::LlamaCpp, Q::Q4_K_M}, {R::Ollama, Q::Q4_K_M}, {R::LlamaCpp, Q::Q4_0},
                      {R::Ollama, Q::Q4_0},     {R::LlamaCpp, Q::Q8_0}, {R::Ollama, Q::Q8_0}};
  EXPECT_EQ(got.size(), 90u);
  EXPECT_EQ(got, grid(kept, {4, 8, 16}, {0, 4, 9, 14, 19}, 512));
}

TEST(GenerateCandidates, KvPressureHalvesTheBatchOfEveryCandidate) {
  // 4000 MB of KV exceeds 0.3 × 8192 = 2457.6, so every one of the 90 candidates has batch 256.
  // The candidate count is unchanged.
  const auto got = generate_candidates(machine(8, GpuVendor::Nvidia, 8192),
                                       model(ModelFormat::Gguf, 7000000000ULL, 4000.0));
  ASSERT_EQ(got.size(), 90u);
  for (const auto& c : got) EXPECT_EQ(c.batch_size, 256u);
}

struct BudgetCase {
  std::string name;
  std::uint64_t params;
  std::size_t expected_pairs;  // of 8 GGUF pairs, on a 1000 MB card (budget 900 MB)
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class VramBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(VramBudget, SkipsPairsWhoseWeightsExceedNinetyPercent) {
  // A 1000 MB card gives a 900 MB weight budget. F16 counts 2 bytes per parameter, so 450e6
  // parameters are exactly 900 MB and stay. Q8_0 at 1.8e9 parameters is 1800 MB and goes, while
  // the 4-bit pairs at that size still come to 900 MB.
  const auto hw = machine(8, GpuVendor::Amd, 1000);
  const auto got = generate_candidates(hw, model(ModelFormat::Gguf, GetParam().params));
  // Per pair there are 3 thread counts (8 cores) times the ladder length for this card and model.
  // When no pair fits, the expected total is 0 whatever per_pair is.
  const std::size_t per_pair = 3 * gpu_layer_ladder(hw, model(ModelFormat::Gguf, GetParam().params)).size();
  EXPECT_EQ(got.size(), GetParam().expected_pairs * per_pair);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, VramBudget,
    ::testing::Values(
        // F16 at 450e6 parameters is 900 MB: equal to the budget, so it stays.
        BudgetCase{"f16_equal_to_budget", 450000000ULL, 8},
        BudgetCase{"f16_one_parameter_over", 450000001ULL, 6},
        BudgetCase{"only_four_bit_fits", 1800000000ULL, 4},
        // Every pair skipped, the CPU runtimes' included: an empty grid.
        BudgetCase{"nothing_fits", 1800000001ULL, 0}),
    [](const auto& info) { return info.param.name; });

TEST(GenerateCandidates, UnknownSizeSkipsNothingAndThreadsAreDeduplicated) {
  // 64 cores: 32, 64, and 128 capped to 64.
  const auto got = generate_candidates(machine(64, GpuVendor::Nvidia, 1), model(ModelFormat::Gguf, std::nullopt));
  // 8 pairs × 2 thread counts × 5 ladder steps. With an unknown size no pair is dropped, even on a
  // 1 MB card.
  EXPECT_EQ(got.size(), 8u * 2u * 5u);
  EXPECT_EQ(got.front(), (RuntimeConfig{R::LlamaCpp, Q::Q4_K_M, 32, 512, 0}));
  // The last candidate sits at 16 layers, so with an unknown size even a 1 MB card gets the ladder
  // {0,4,8,12,16}, the same as the 2048 MB card in the ladder cases.
  EXPECT_EQ(got.back(), (RuntimeConfig{R::Ollama, Q::F16, 64, 512, 16}));
}

TEST(GenerateCandidates, OnnxWithoutGpuMeasuresOnlyOnnxRuntime) {
  // One core and no GPU: only the two OnnxRuntime pairs, a single layer count of 0, and thread
  // counts 1 and 2.
  const auto got = generate_candidates(machine(1), model(ModelFormat::Onnx, 1000ULL));
  // One core: 1 (half of 1 is 0, which counts as 1) and 2.
  EXPECT_EQ(got, grid({{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}}, {1, 2}, {0}, 512));
}

TEST(GenerateCandidates, WorkloadOfTheModelOrdersThePairs) {
  // 1 << 20 MB of VRAM for a 1000-parameter model means no pair is budgeted away, so the first and
  // last candidates show the pair order alone.
  const auto hw = machine(2, GpuVendor::Nvidia, 1 << 20);
  const auto memory = generate_candidates(
      hw, with_workload(model(ModelFormat::Onnx, 1000ULL), WorkloadClass::MemoryBound));
  ASSERT_FALSE(memory.empty());
  EXPECT_EQ(memory.front().runtime, R::OnnxRuntime);
  EXPECT_EQ(memory.front().quantization, Q::Int8);
  const auto compute = generate_candidates(
      hw, with_workload(model(ModelFormat::Gguf, 1000ULL), WorkloadClass::ComputeBound));
  ASSERT_FALSE(compute.empty());
  EXPECT_EQ(compute.front().quantization, Q::F16);
  EXPECT_EQ(compute.back().quantization, Q::Q4_0);
}

// ---------------------------------------------------------------------------
// Selection

BenchmarkOutcome ok(std::uint32_t id, double tps, double latency, std::uint64_t peak) {
  // The runtime and quantization are fixed, so the thread count acts as an identifier for matching
  // the selected outcome back to its input.
  return {RuntimeConfig{R::LlamaCpp, Q::Q4_K_M, id, 512, 0}, BenchmarkResult{tps, latency, peak}};
}

BenchmarkOutcome failed(std::uint32_t id, Error error) {
  // Failures use a different runtime and quantization from successes and carry the error in place
  // of a result.
  return {RuntimeConfig{R::Ollama, Q::Q8_0, id, 512, 0}, std::unexpected(std::move(error))};
}

struct SelectCase {
  std::string name;
  std::vector<BenchmarkOutcome> outcomes;
  std::optional<double> max_latency_ms;
  std::optional<std::uint32_t> chosen;  // the threads of the chosen outcome
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectBest : public ::testing::TestWithParam<SelectCase> {};

// Available RAM 10000 MB: budget 9000 MB.
TEST_P(SelectBest, FastestWithinMemoryAndCeiling) {
  const SelectCase& c = GetParam();
  CapturedProgress progress;
  // No GPU and 10000 MB available give the 9000 MB budget. The progress object collects any
  // printed lines, which this test does not inspect.
  const auto best = select_best(c.outcomes, machine(8, std::nullopt, 0, 10000), c.max_latency_ms, progress);
  // Checks first that a choice is made exactly when one is expected, then returns early for the
  // cases where nothing qualifies.
  ASSERT_EQ(best.has_value(), c.chosen.has_value());
  if (!best) return;
  EXPECT_EQ(best->config.threads, *c.chosen);
  for (const auto& o : c.outcomes) {
    // Successful outcomes have distinct thread counts in every case, so this matches exactly one
    // outcome and confirms that its config and metrics are passed through unchanged.
    if (o.result && o.config.threads == *c.chosen) {
      EXPECT_EQ(best->config, o.config);
      // NaN-aware equality, needed because the nan_throughput_alone and
      // nan_latency_without_ceiling cases select an outcome whose metrics contain NaN.
      const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
      EXPECT_TRUE(same(best->metrics.tokens_per_sec, o.result->tokens_per_sec));
      EXPECT_TRUE(same(best->metrics.latency_ms, o.result->latency_ms));
      EXPECT_EQ(best->metrics.peak_memory_mb, o.result->peak_memory_mb);
    }
  }
}

// In tie_keeps_first_measured, id 3 has the same throughput and a lower latency but loses, so
// latency does not break ties. Both the memory budget and the latency ceiling are inclusive. NaN
// latency fails any ceiling but passes when there is none, and a NaN ceiling admits nothing.
INSTANTIATE_TEST_SUITE_P(
    Selection, SelectBest,
    ::testing::Values(
        SelectCase{"empty", {}, std::nullopt, std::nullopt},
        SelectCase{"highest_throughput", {ok(1, 10, 5, 1), ok(2, 30, 5, 1), ok(3, 20, 5, 1)},
                   std::nullopt, 2},
        SelectCase{"tie_keeps_first_measured", {ok(1, 10, 5, 1), ok(2, 30, 5, 1), ok(3, 30, 1, 1)},
                   std::nullopt, 2},
        SelectCase{"peak_equal_to_budget_stays", {ok(1, 10, 5, 8999), ok(2, 20, 5, 9000)},
                   std::nullopt, 2},
        SelectCase{"peak_above_budget_dropped", {ok(1, 10, 5, 8999), ok(2, 20, 5, 9001)},
                   std::nullopt, 1},
        SelectCase{"latency_equal_to_ceiling_stays", {ok(1, 10, 5, 1), ok(2, 20, 50, 1)}, 50.0, 2},
        SelectCase{"latency_above_ceiling_dropped", {ok(1, 10, 5, 1), ok(2, 20, 50.5, 1)}, 50.0, 1},
        SelectCase{"nan_latency_fails_a_ceiling", {ok(1, 10, 5, 1), ok(2, 20, kNaN, 1)}, 50.0, 1},
        SelectCase{"nan_latency_without_ceiling", {ok(1, 10, 5, 1), ok(2, 20, kNaN, 1)},
                   std::nullopt, 2},
        SelectCase{"nan_ceiling_admits_nothing", {ok(1, 10, 5, 1)}, kNaN, std::nullopt},
        SelectCase{"all_filtered", {ok(1, 10, 60, 1), ok(2, 20, 5, 9500)}, 50.0, std::nullopt},
        SelectCase{"failures_never_chosen",
                   {failed(1, Error("x")), ok(2, 1, 5, 1), failed(3, Error("y"))}, std::nullopt, 2},
        // An unknown throughput never ranks above a measured one, wherever it is.
        SelectCase{"nan_throughput_first", {ok(1, kNaN, 5, 1), ok(2, 3, 5, 1)}, std::nullopt, 2},
        SelectCase{"nan_throughput_between",
                   {ok(1, 2, 5, 1), ok(2, kNaN, 5, 1), ok(3, 3, 5, 1)}, std::nullopt, 3},
        SelectCase{"nan_throughput_alone", {ok(1, kNaN, 5, 1)}, std::nullopt, 1}),
    [](const auto& info) { return info.param.name; });

TEST(SelectBestLines, EveryFailurePrintsItsTopMessageEvenWhenOneIsChosen) {
  // The wrapped error is printed by its outer message only, and the over-budget success adds no
  // line. Both failures are printed even though id 2 is chosen.
  const std::vector<BenchmarkOutcome> outcomes = {
      failed(1, Error("llama-cli exited with status 1").wrap("inference failed")),
      ok(2, 40, 5, 1),
      failed(3, Error(AdapterError::NotInstalled{"ollama", "get it"})),
      ok(4, 80, 5, 100000),  // over the memory budget: dropped silently
  };
  CapturedProgress progress;
  const auto best = select_best(outcomes, machine(8, std::nullopt, 0, 10000), std::nullopt, progress);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->config.threads, 2u);
  EXPECT_EQ(progress.lines(),
            (std::vector<std::string>{
                "[halvorn-optimizer] benchmark error: inference failed",
                "[halvorn-optimizer] benchmark error: " + outcomes[2].result.error().message()}));
  // The NotInstalled message is expected to name the missing tool.
  EXPECT_NE(progress.lines()[1].find("ollama"), std::string::npos);
}

TEST(SelectBestLines, BudgetIsNinetyPercentOfAvailableRamEvenWithAGpu) {
  // 0.9 x 1001 = 900.9, truncated to 900.
  const auto hw = machine(8, GpuVendor::Nvidia, 100000, 1001);
  CapturedProgress progress;
  const std::vector<BenchmarkOutcome> outcomes = {ok(1, 10, 5, 900), ok(2, 20, 5, 901)};
  const auto best = select_best(outcomes, hw, std::nullopt, progress);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->config.threads, 1u);
  // Nothing available: only a zero peak fits.
  const auto none = select_best(outcomes, machine(8, std::nullopt, 0, 0), std::nullopt, progress);
  EXPECT_FALSE(none.has_value());
  // Both calls share one progress object, and outcomes dropped for memory print nothing, so it
  // stays empty.
  EXPECT_TRUE(progress.lines().empty());
}

}  // namespace
}  // namespace halvorn

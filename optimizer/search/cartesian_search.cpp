/*
 * Builds the measured grid and picks its winner. runtime_quant_pairs fixes the (runtime,
 * quantization) order, thread_candidates and gpu_layer_ladder give the other two axes, and
 * generate_candidates nests them with the pair outermost, so candidates come out grouped by pair.
 * Once they have been benchmarked, select_best walks the outcomes in that same order, which is why
 * a tie goes to the earlier pair. The functions share no state: each derives its answer from the
 * hardware profile and model it is given.
 */
#include "optimizer/search/cartesian_search.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "optimizer/lib/quantization_tables.hpp"

namespace halvorn {
namespace {

// A profile without a GPU gives false here instead of dereferencing the empty optional.
bool has_nvidia_gpu(const HardwareProfile& hardware) {
  return hardware.gpu && hardware.gpu->vendor == GpuVendor::Nvidia;
}

bool is_integer_quantization(Quantization q) {
  return q == Quantization::Int8 || q == Quantization::Int4;
}

}  // namespace

std::vector<Quantization> gguf_quant_order(WorkloadClass workload) {
  using Q = Quantization;
  // Any other workload class, MemoryBound included, gets the narrow-first order.
  if (workload == WorkloadClass::ComputeBound) return {Q::F16, Q::Q8_0, Q::Q4_K_M, Q::Q4_0};
  return {Q::Q4_K_M, Q::Q4_0, Q::Q8_0, Q::F16};
}

std::vector<RuntimeQuantPair> runtime_quant_pairs(ModelFormat format,
                                                  const HardwareProfile& hardware,
                                                  WorkloadClass workload) {
  using Q = Quantization;
  using R = RuntimeKind;
  std::vector<RuntimeQuantPair> pairs;
  // GGUF models get only the two GGUF runtimes, interleaved per quantization, and the hardware
  // plays no part: a memory-bound model starts LlamaCpp Q4_K_M, Ollama Q4_K_M, LlamaCpp Q4_0,
  // Ollama Q4_0.
  if (format == ModelFormat::Gguf) {
    for (Quantization q : gguf_quant_order(workload)) {
      pairs.emplace_back(R::LlamaCpp, q);
      pairs.emplace_back(R::Ollama, q);
    }
    return pairs;
  }
  // Other formats always start from ONNX Runtime; TensorRT needs an Nvidia GPU and vLLM any GPU,
  // so an Nvidia machine ends up with six pairs.
  pairs = {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}};
  if (has_nvidia_gpu(hardware)) {
    pairs.emplace_back(R::TensorRT, Q::F16);
    pairs.emplace_back(R::TensorRT, Q::Int8);
  }
  if (hardware.gpu) {
    pairs.emplace_back(R::Vllm, Q::F16);
    pairs.emplace_back(R::Vllm, Q::Q8_0);
  }
  // Integer pairs move to the front and keep their relative order. With an Nvidia GPU this gives
  // OnnxRuntime Int8, TensorRT Int8, then OnnxRuntime F16, TensorRT F16, Vllm F16, Vllm Q8_0; Q8_0
  // does not count as integer here.
  if (workload == WorkloadClass::MemoryBound) {
    std::stable_partition(pairs.begin(), pairs.end(), [](const RuntimeQuantPair& pair) {
      return is_integer_quantization(pair.second);
    });
  }
  return pairs;
}

std::vector<std::uint32_t> gpu_layer_ladder(const HardwareProfile& hardware,
                                            const ModelInfo& model) {
  // Without a GPU, or when no layer fits, there is the single rung 0, so CPU-only candidates still
  // exist.
  if (!hardware.gpu) return {0};
  const std::uint32_t most = max_gpu_layers(summarize_hardware(hardware), model);
  if (most == 0) return {0};
  std::vector<std::uint32_t> ladder;
  // With most = 30 the rungs are 0, 7, 15, 22 and 30. With most = 2 the loop yields 0, 0, 1, 1, 2,
  // and the adjacent repeats are dropped to leave 0, 1, 2.
  for (std::uint32_t i = 0; i <= 4; ++i) {
    // Unsigned 32-bit arithmetic, product first, as the rungs are defined.
    const std::uint32_t rung = std::min(most, static_cast<std::uint32_t>(most * i) / 4);
    if (ladder.empty() || ladder.back() != rung) ladder.push_back(rung);
  }
  // The loop only drops adjacent repeats; sorting and unique make the result ascending and
  // duplicate-free whatever the loop produced.
  std::sort(ladder.begin(), ladder.end());
  ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
  return ladder;
}

std::uint32_t preferred_batch_size(const HardwareProfile& hardware, const ModelInfo& model) {
  // With 24000 MB of VRAM the threshold is 7200 MB, so a KV cache of 8000 MB gives 256. No GPU, or
  // an unknown KV cache size, gives 512.
  if (hardware.gpu && model.kv_cache_size_mb &&
      *model.kv_cache_size_mb > 0.3 * static_cast<double>(hardware.gpu->vram_mb)) {
    return 256;
  }
  return 512;
}

std::vector<RuntimeConfig> generate_candidates(const HardwareProfile& hardware,
                                               const ModelInfo& model) {
  const auto pairs = runtime_quant_pairs(model.format, hardware, classify_workload(model));
  const auto threads = thread_candidates(hardware.cpu.core_count);
  const auto ladder = gpu_layer_ladder(hardware, model);
  // An empty axis makes the whole product empty, so nothing is returned rather than a partial
  // grid.
  if (pairs.empty() || threads.empty() || ladder.empty()) return {};

  const std::uint32_t batch_size = preferred_batch_size(hardware, model);
  // The VRAM filter applies only when both the GPU and the parameter count are known; otherwise
  // every pair passes.
  std::optional<double> vram_budget;
  if (hardware.gpu && model.param_count) {
    vram_budget = 0.9 * static_cast<double>(hardware.gpu->vram_mb);
  }

  std::vector<RuntimeConfig> candidates;
  for (const auto& [runtime, quantization] : pairs) {
    if (vram_budget) {
      // For example, 7e9 parameters at 2 bytes each come to 14000 MB, which is over a 12000 MB
      // GPU's budget of 10800 MB, so that pair is skipped entirely.
      const double weights_mb =
          bytes_per_param(quantization) * static_cast<double>(*model.param_count) / 1'000'000.0;
      if (weights_mb > *vram_budget) continue;
    }
    for (std::uint32_t thread_count : threads) {
      for (std::uint32_t layers : ladder) {
        // The batch size is the same for every candidate; only runtime, quantization, thread count
        // and GPU layers vary.
        candidates.push_back(RuntimeConfig{runtime, quantization, thread_count, batch_size, layers});
      }
    }
  }
  return candidates;
}

std::optional<OptimizationResult> select_best(std::span<const BenchmarkOutcome> outcomes,
                                              const HardwareProfile& hardware,
                                              std::optional<double> max_latency_ms,
                                              ProgressSink& progress) {
  // 16000 MB available gives a limit of 14400 MB, converted to an integer through saturating_u64.
  const std::uint64_t budget = saturating_u64(0.9 * static_cast<double>(hardware.ram.available_mb));
  std::optional<OptimizationResult> best;
  for (const BenchmarkOutcome& outcome : outcomes) {
    // A failed outcome is logged and can never be chosen.
    if (!outcome.result) {
      progress.write_line(
          cat("[halvorn-optimizer] benchmark error: ", outcome.result.error().message()));
      continue;
    }
    const BenchmarkResult& metrics = *outcome.result;
    // Memory exactly at the limit passes; only memory strictly above it is excluded.
    if (metrics.peak_memory_mb > budget) continue;
    // Written so that a NaN latency fails the test.
    if (max_latency_ms && !(*max_latency_ms >= metrics.latency_ms)) continue;
    // The head of a stable sort by throughput, highest first: a later
    // result wins only when strictly faster, so ties keep measuring order.
    // A NaN throughput says nothing about speed: it never overtakes, and
    // any measured throughput overtakes it, wherever it stands.
    if (!best || metrics.tokens_per_sec > best->metrics.tokens_per_sec ||
        (std::isnan(best->metrics.tokens_per_sec) && !std::isnan(metrics.tokens_per_sec))) {
      best = OptimizationResult{outcome.config, metrics};
    }
  }
  // Nothing is returned when every outcome failed or was filtered out.
  return best;
}

}  // namespace halvorn

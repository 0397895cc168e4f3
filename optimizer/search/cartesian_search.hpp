// The measured fallback behind a broken latency ceiling: a small grid of
// configurations, every one measured for real, and the choice of the
// fastest that fits 90 % of the available memory and the ceiling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "model-ir/model.hpp"
#include "optimizer/lib/estimator.hpp"
#include "optimizer/lib/pipeline_records.hpp"
#include "optimizer/lib/progress.hpp"

namespace halvorn {

using RuntimeQuantPair = std::pair<RuntimeKind, Quantization>;

// Q4_K_M, Q4_0, Q8_0, F16; widest first (F16, Q8_0, Q4_K_M, Q4_0) for
// compute-bound models.
std::vector<Quantization> gguf_quant_order(WorkloadClass workload);

// The (runtime, quantization) pairs of the grid, in measuring order.
std::vector<RuntimeQuantPair> runtime_quant_pairs(ModelFormat format,
                                                  const HardwareProfile& hardware,
                                                  WorkloadClass workload);

// 0 without a GPU; otherwise the quarters of the layers that fit, ascending.
std::vector<std::uint32_t> gpu_layer_ladder(const HardwareProfile& hardware,
                                            const ModelInfo& model);

// 256 when the KV cache takes more than 30 % of the GPU's memory, else 512.
std::uint32_t preferred_batch_size(const HardwareProfile& hardware, const ModelInfo& model);

// Every pair (unless its weights pass 90 % of the GPU's memory) times every
// thread count times every ladder rung, in that nesting.
std::vector<RuntimeConfig> generate_candidates(const HardwareProfile& hardware,
                                               const ModelInfo& model);

// The fastest successful outcome within 90 % of the available memory and
// the ceiling (ties: the one measured first; a NaN throughput only when no
// outcome left has a number), or nothing.  Writes one
// "[halvorn-optimizer] benchmark error: ..." line per failed outcome.
std::optional<OptimizationResult> select_best(std::span<const BenchmarkOutcome> outcomes,
                                              const HardwareProfile& hardware,
                                              std::optional<double> max_latency_ms,
                                              ProgressSink& progress);

}  // namespace halvorn

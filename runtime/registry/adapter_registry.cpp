/*
 * Holds one adapter per runtime kind in a fixed array indexed by the kind's numeric value, and
 * runs the measurement sequence on the chosen one. The constructor fills every slot with a new
 * adapter, each given the same ProgramRunner. replace swaps one slot and find looks one up.
 * run_benchmark chains initialize, load, two benchmark runs and unload, stopping at the first
 * error.
 */
#include "runtime/registry/adapter_registry.hpp"

#include <cstddef>

#include "core/text.hpp"
#include "runtime/llamacpp/llamacpp_adapter.hpp"
#include "runtime/ollama/ollama_adapter.hpp"
#include "runtime/onnx/onnx_adapter.hpp"
#include "runtime/tensorrt/tensorrt_adapter.hpp"
#include "runtime/vllm/vllm_adapter.hpp"

namespace halvorn {
namespace {

// The enumerator's value is the array index; a kind whose value is 5 or more matches no slot.
std::size_t slot(RuntimeKind kind) noexcept { return static_cast<std::size_t>(kind); }

}  // namespace

AdapterRegistry::AdapterRegistry(ProgramRunner programs) {
  adapters_[slot(RuntimeKind::LlamaCpp)] = std::make_unique<LlamaCppAdapter>(programs);
  adapters_[slot(RuntimeKind::OnnxRuntime)] = std::make_unique<OnnxAdapter>(programs);
  adapters_[slot(RuntimeKind::TensorRT)] = std::make_unique<TensorRtAdapter>(programs);
  adapters_[slot(RuntimeKind::Ollama)] = std::make_unique<OllamaAdapter>(programs);
  adapters_[slot(RuntimeKind::Vllm)] = std::make_unique<VllmAdapter>(programs);
}

void AdapterRegistry::replace(RuntimeKind kind, std::unique_ptr<RuntimeAdapter> adapter) {
  // An out-of-range kind is ignored; a null adapter empties the slot, after which run_benchmark
  // fails with no adapter registered for that kind.
  if (slot(kind) < adapters_.size()) adapters_[slot(kind)] = std::move(adapter);
}

RuntimeAdapter* AdapterRegistry::find(RuntimeKind kind) noexcept {
  if (slot(kind) >= adapters_.size()) return nullptr;
  return adapters_[slot(kind)].get();
}

Result<BenchmarkResult> AdapterRegistry::run_benchmark(const RuntimeConfig& config,
                                                       const ModelInfo& model,
                                                       std::string_view prompt) {
  RuntimeAdapter* adapter = find(config.runtime);
  if (adapter == nullptr) return fail(cat("no adapter registered for ", text(config.runtime)));

  if (auto ready = adapter->initialize(config); !ready) return std::unexpected(ready.error());
  if (auto loaded = adapter->load(model); !loaded) return std::unexpected(loaded.error());
  // A failed warm-up returns its own error; a successful one is dropped, so only the second run is
  // reported.
  if (auto warm_up = adapter->benchmark(prompt); !warm_up) return warm_up;
  auto measured = adapter->benchmark(prompt);
  if (!measured) return measured;
  // Even after a good measurement, a failed unload turns the whole call into that error.
  if (auto unloaded = adapter->unload(); !unloaded) return std::unexpected(unloaded.error());
  return measured;
}

}  // namespace halvorn

// The map from runtime kind to adapter, and one complete measurement:
// initialize, load, a warm-up run, the measured run, unload.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/lib/pipeline_records.hpp"
#include "runtime/adapter/program_runner.hpp"
#include "runtime/adapter/runtime_adapter.hpp"

namespace halvorn {

class AdapterRegistry {
 public:
  // The five adapters, each fresh, running their programs through
  // `programs`.
  explicit AdapterRegistry(ProgramRunner programs = ProgramRunner());

  // Puts `adapter` in place of the one registered for `kind` (tests use
  // this to drive the measurement sequence with a scripted adapter).
  void replace(RuntimeKind kind, std::unique_ptr<RuntimeAdapter> adapter);

  // The adapter for `kind`, or none.
  RuntimeAdapter* find(RuntimeKind kind) noexcept;

  // One measurement of `config` on `model` with the adapter chosen by
  // config.runtime.  The first failing step ends it with that step's
  // error; the warm-up's result is discarded.
  Result<BenchmarkResult> run_benchmark(const RuntimeConfig& config, const ModelInfo& model,
                                        std::string_view prompt);

 private:
  std::array<std::unique_ptr<RuntimeAdapter>, 5> adapters_;
};

}  // namespace halvorn

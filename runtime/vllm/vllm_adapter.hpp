// Measures a model with the vLLM Python package: a short generated program
// run with `python3 -c` loads the model, generates up to 50 tokens and
// prints one JSON line.  Peak memory is estimated from the parameter count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/adapter/program_runner.hpp"
#include "runtime/adapter/runtime_adapter.hpp"

namespace halvorn {

class VllmAdapter final : public RuntimeAdapter {
 public:
  explicit VllmAdapter(ProgramRunner programs = ProgramRunner()) noexcept : programs_(programs) {}

  Status initialize(const RuntimeConfig& config) override;
  Status load(const ModelInfo& model) override;
  Result<BenchmarkResult> benchmark(std::string_view prompt) override;

 private:
  ProgramRunner programs_;
  std::optional<std::string> interpreter_;
  std::optional<RuntimeConfig> config_;
  std::optional<ModelInfo> model_;
};

}  // namespace halvorn

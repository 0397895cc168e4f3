// Measures a model through the Ollama client: `ollama run <tag> <prompt>
// --verbose`, the rate and duration read from its statistics.  The model
// must already be known to the local Ollama under the tag derived from the
// file name (the exported bundle is the way to get it there).  Peak memory
// is estimated from the parameter count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/adapter/program_runner.hpp"
#include "runtime/adapter/runtime_adapter.hpp"

namespace halvorn {

class OllamaAdapter final : public RuntimeAdapter {
 public:
  explicit OllamaAdapter(ProgramRunner programs = ProgramRunner()) noexcept
      : programs_(programs) {}

  Status initialize(const RuntimeConfig& config) override;
  Status load(const ModelInfo& model) override;
  Result<BenchmarkResult> benchmark(std::string_view prompt) override;

  const std::optional<std::string>& tag() const noexcept { return tag_; }

 private:
  ProgramRunner programs_;
  std::optional<std::string> program_;
  std::optional<RuntimeConfig> config_;
  std::optional<ModelInfo> model_;
  std::optional<std::string> tag_;
};

}  // namespace halvorn

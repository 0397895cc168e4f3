// Measures a GGUF model with llama.cpp's llama-cli: one short generation,
// throughput and time per token read from the program's timing report.
// Peak memory is estimated from the parameter count.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/adapter/program_runner.hpp"
#include "runtime/adapter/runtime_adapter.hpp"

namespace halvorn {

class LlamaCppAdapter final : public RuntimeAdapter {
 public:
  explicit LlamaCppAdapter(ProgramRunner programs = ProgramRunner()) noexcept
      : programs_(programs) {}

  Status initialize(const RuntimeConfig& config) override;
  Status load(const ModelInfo& model) override;
  Result<BenchmarkResult> benchmark(std::string_view prompt) override;

  // What `llama-cli --version` printed, once initialized.
  const std::optional<std::string>& version() const noexcept { return version_; }

 private:
  ProgramRunner programs_;
  std::optional<std::string> program_;
  std::optional<std::string> version_;
  std::optional<RuntimeConfig> config_;
  std::optional<ModelInfo> model_;
};

// The 13 arguments of one measured generation.
std::vector<std::string> llamacpp_arguments(const RuntimeConfig& config,
                                            const std::string& model_path,
                                            std::string_view prompt);

// The bytes at the start of every GGUF file.
inline constexpr std::string_view kGgufMagic = "GGUF";

}  // namespace halvorn

// Measures an ONNX model with the onnxruntime Python package, through the
// package's onnx_runner.py: a JSON request on its standard input, one JSON
// answer on its standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/adapter/program_runner.hpp"
#include "runtime/adapter/runtime_adapter.hpp"

namespace halvorn {

class OnnxAdapter final : public RuntimeAdapter {
 public:
  explicit OnnxAdapter(ProgramRunner programs = ProgramRunner()) noexcept : programs_(programs) {}

  Status initialize(const RuntimeConfig& config) override;
  Status load(const ModelInfo& model) override;
  Result<BenchmarkResult> benchmark(std::string_view prompt) override;

 private:
  ProgramRunner programs_;
  std::optional<std::string> script_;
  std::optional<RuntimeConfig> config_;
  std::optional<ModelInfo> model_;
};

}  // namespace halvorn

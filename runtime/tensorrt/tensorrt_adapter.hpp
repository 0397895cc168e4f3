// Measures an ONNX model with NVIDIA TensorRT's trtexec, which builds an
// engine from the file and times it.  GPUs older than compute capability
// 7.0 are refused when nvidia-smi can tell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/adapter/program_runner.hpp"
#include "runtime/adapter/runtime_adapter.hpp"

namespace halvorn {

class TensorRtAdapter final : public RuntimeAdapter {
 public:
  explicit TensorRtAdapter(ProgramRunner programs = ProgramRunner()) noexcept
      : programs_(programs) {}

  Status initialize(const RuntimeConfig& config) override;
  Status load(const ModelInfo& model) override;
  Result<BenchmarkResult> benchmark(std::string_view prompt) override;

 private:
  ProgramRunner programs_;
  std::optional<std::string> program_;
  std::optional<RuntimeConfig> config_;
  std::optional<ModelInfo> model_;
};

// The 7 arguments of one measurement.
std::vector<std::string> trtexec_arguments(const RuntimeConfig& config,
                                           const std::string& model_path);

}  // namespace halvorn

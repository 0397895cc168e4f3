// What the ONNX Runtime adapter says to onnx_runner.py and how it reads
// the answer.  Pure functions over text.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/records.hpp"

namespace halvorn {

// Tokens the runner is asked to process; the prompt text itself is not sent.
inline constexpr std::uint64_t kOnnxPromptTokens = 50;

// The compact request, keys in byte order:
// {"batch_size":1,"execution_provider":"CPUExecutionProvider",
//  "model_path":"/m/a.onnx","prompt_tokens":50,"threads":8}
std::string onnx_request(const RuntimeConfig& config, std::string_view model_path);

struct OnnxRunnerError {
  std::string error;
};
struct OnnxUnparseable {};

// The runner's standard output (already decoded and trimmed): its
// measurement, its own error, or neither.
using OnnxAnswer = std::variant<BenchmarkResult, OnnxRunnerError, OnnxUnparseable>;
OnnxAnswer parse_onnx_answer(std::string_view text);

}  // namespace halvorn

/*
 * Builds the runner's JSON request from the runtime configuration and sorts its reply into a
 * measurement, the runner's error, or neither.
 */
#include "runtime/onnx/onnx_protocol.hpp"

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record_json.hpp"

namespace halvorn {
namespace {

Result<OnnxRunnerError> read_runner_error(JsonReader& reader) {
  // The error answer is read as a record named OnnxError whose one known field, "error", holds a
  // string.
  static constexpr JsonField kFields[] = {{"error"}};
  OnnxRunnerError answer;
  const Status read = reader.read_record("OnnxError", kFields, [&](std::size_t) -> Status {
    return store(answer.error, reader.read_string());
  });
  // The reader's failure is passed on, so parse_onnx_answer treats the text as not an error
  // answer.
  if (!read) return std::unexpected(read.error());
  return answer;
}

}  // namespace

std::string onnx_request(const RuntimeConfig& config, std::string_view model_path) {
  JsonWriter json;
  json.begin_object();
  json.key("batch_size");
  json.u64(config.batch_size);
  json.key("execution_provider");
  // Any non-zero gpu_layers selects the CUDA provider, and zero selects the CPU provider.
  json.string(config.gpu_layers != 0 ? "CUDAExecutionProvider" : "CPUExecutionProvider");
  json.key("model_path");
  json.string(model_path);
  json.key("prompt_tokens");
  // A fixed count, so every run asks for the same work whatever prompt the caller gave.
  json.u64(kOnnxPromptTokens);
  json.key("threads");
  json.u64(config.threads);
  json.end_object();
  return std::move(json).take();
}

OnnxAnswer parse_onnx_answer(std::string_view text) {
  // The measurement has the same three members as a BenchmarkResult.
  if (auto measured = parse_json_document(text, read_benchmark_result)) return *measured;
  // Tried only when the text is not a measurement, so a reply that reads as both counts as a
  // measurement.
  if (auto reported = parse_json_document(text, read_runner_error)) return *reported;
  return OnnxUnparseable{};
}

}  // namespace halvorn

// The JSON texts the system reads back from places it does not control: a
// result-cache file, the ONNX runner's answer, the line the vLLM program
// prints and a conversion script's answer; and the two requests it writes
// around a path it was given.
//
// Checked for every input: nothing crashes; what reads writes back to text
// that reads the same; every string read is valid UTF-8; measurements are
// finite and, for vLLM, positive in the unit the adapter reports
// (milliseconds); a request built around the input as a path is one
// compact JSON object that reads back to that path, invalid UTF-8 replaced.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "core/text.hpp"
#include "export/conversion.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/json_tree.hpp"
#include "optimizer/lib/cache.hpp"
#include "runtime/onnx/onnx_protocol.hpp"
#include "runtime/vllm/vllm_program.hpp"

namespace {

using halvorn::fuzz::finite;

void check_cache_file(std::string_view text) {
  const auto entry = halvorn::parse_cached_result(text);
  if (!entry) return;
  FUZZ_REQUIRE(halvorn::is_valid_utf8(entry->model_path));
  FUZZ_REQUIRE(finite(entry->result.metrics.tokens_per_sec) &&
               finite(entry->result.metrics.latency_ms));
  const auto again = halvorn::parse_cached_result(halvorn::serialize_cached_result(*entry));
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->result == entry->result && again->model_path == entry->model_path &&
               again->created_at == entry->created_at);
}

void check_onnx_answer(std::string_view text) {
  const halvorn::OnnxAnswer answer = halvorn::parse_onnx_answer(text);
  if (const auto* measured = std::get_if<halvorn::BenchmarkResult>(&answer)) {
    FUZZ_REQUIRE(finite(measured->tokens_per_sec) && finite(measured->latency_ms));
    const halvorn::OnnxAnswer again =
        halvorn::parse_onnx_answer(halvorn::to_json_compact(*measured));
    const auto* reread = std::get_if<halvorn::BenchmarkResult>(&again);
    FUZZ_REQUIRE(reread != nullptr && *reread == *measured);
  } else if (const auto* reported = std::get_if<halvorn::OnnxRunnerError>(&answer)) {
    FUZZ_REQUIRE(halvorn::is_valid_utf8(reported->error));
    halvorn::JsonWriter json;
    json.begin_object();
    json.key("error");
    json.string(reported->error);
    json.end_object();
    const halvorn::OnnxAnswer again = halvorn::parse_onnx_answer(json.text());
    const auto* reread = std::get_if<halvorn::OnnxRunnerError>(&again);
    FUZZ_REQUIRE(reread != nullptr && reread->error == reported->error);
  }
}

void check_vllm_result(std::string_view text) {
  const auto measured = halvorn::parse_vllm_result(text);
  if (!measured) return;
  FUZZ_REQUIRE(measured->tokens_per_sec > 0 && finite(measured->tokens_per_sec));
  // The adapter reports the duration in milliseconds.
  const double latency_ms = measured->elapsed_s * 1000.0;
  FUZZ_REQUIRE(latency_ms > 0 && finite(latency_ms));
}

void write_optional(halvorn::JsonWriter& json, const std::optional<std::string>& text) {
  if (text) {
    json.string(*text);
  } else {
    json.null();
  }
}

void check_convert_response(std::string_view text) {
  const auto response = halvorn::parse_convert_response(text);
  if (!response) return;
  FUZZ_REQUIRE(!response->output_path || halvorn::is_valid_utf8(*response->output_path));
  FUZZ_REQUIRE(!response->error || halvorn::is_valid_utf8(*response->error));
  halvorn::JsonWriter json;
  json.begin_object();
  json.key("output_path");
  write_optional(json, response->output_path);
  json.key("error");
  write_optional(json, response->error);
  json.end_object();
  const auto again = halvorn::parse_convert_response(json.text());
  FUZZ_REQUIRE(again.has_value() && again->output_path == response->output_path &&
               again->error == response->error);
}

// The request must be exactly the compact rendering of what it reads to
// (no white space outside strings, nothing after the object), an object
// with the members `keys` in this order.
halvorn::JsonValue::Object compact_object(const std::string& request,
                                          std::initializer_list<std::string_view> keys) {
  auto tree = halvorn::parse_json_value(request);
  FUZZ_REQUIRE(tree.has_value() && tree->as_object() != nullptr);
  FUZZ_REQUIRE(halvorn::fuzz::compact_text(*tree) == request);
  const auto& members = *tree->as_object();
  FUZZ_REQUIRE(members.size() == keys.size());
  std::size_t i = 0;
  for (std::string_view key : keys) FUZZ_REQUIRE(members[i++].key == key);
  return members;
}

void check_onnx_request(std::string_view path, std::uint32_t seed) {
  halvorn::RuntimeConfig config;
  config.threads = seed;
  config.batch_size = seed >> 8;
  config.gpu_layers = seed & 3;
  const auto members = compact_object(
      halvorn::onnx_request(config, path),
      {"batch_size", "execution_provider", "model_path", "prompt_tokens", "threads"});
  const auto* batch = std::get_if<std::uint64_t>(&members[0].value.data);
  FUZZ_REQUIRE(batch != nullptr && *batch == config.batch_size);
  const auto* provider = members[1].value.as_string();
  FUZZ_REQUIRE(provider != nullptr && *provider == (config.gpu_layers != 0
                                                        ? "CUDAExecutionProvider"
                                                        : "CPUExecutionProvider"));
  const auto* model_path = members[2].value.as_string();
  FUZZ_REQUIRE(model_path != nullptr && *model_path == halvorn::utf8_replace_invalid(path));
  const auto* tokens = std::get_if<std::uint64_t>(&members[3].value.data);
  FUZZ_REQUIRE(tokens != nullptr && *tokens == halvorn::kOnnxPromptTokens);
  const auto* threads = std::get_if<std::uint64_t>(&members[4].value.data);
  FUZZ_REQUIRE(threads != nullptr && *threads == config.threads);
}

void check_conversion_request(std::string_view input, std::string_view output) {
  const auto members =
      compact_object(halvorn::conversion_request(input, output), {"input_path", "output_path"});
  const auto* in = members[0].value.as_string();
  const auto* out = members[1].value.as_string();
  FUZZ_REQUIRE(in != nullptr && *in == halvorn::utf8_replace_invalid(input));
  FUZZ_REQUIRE(out != nullptr && *out == halvorn::utf8_replace_invalid(output));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvorn::fuzz::as_text(data, size);
  check_cache_file(text);
  check_onnx_answer(text);
  check_vllm_result(text);
  check_convert_response(text);

  std::uint32_t seed = static_cast<std::uint32_t>(size);
  for (std::size_t i = 0; i < size && i < 4; ++i) seed = seed * 131 + data[i];
  check_onnx_request(text, seed);
  check_conversion_request(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}

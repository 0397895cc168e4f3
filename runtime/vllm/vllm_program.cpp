/*
 * Builds the Python source the vLLM adapter runs and reads back its result. vllm_dtype picks the
 * weight type from the quantization. escape_python_string makes the path and the prompt fit inside
 * double-quoted literals. parse_vllm_result accepts only a JSON object whose rate and time are
 * usable figures.
 */
#include "runtime/vllm/vllm_program.hpp"

#include <cmath>

#include "core/json_reader.hpp"
#include "core/text.hpp"

namespace halvorn {

std::string_view vllm_dtype(Quantization quantization) noexcept {
  switch (quantization) {
    case Quantization::Q8_0:
    // Q8_0 and Int8 ask for float8_e4m3fn; every other value falls through to float16.
    case Quantization::Int8: return "float8_e4m3fn";
    case Quantization::F16:
    case Quantization::Q4_K_M:
    case Quantization::Q4_0:
    case Quantization::Int4: break;
  }
  return "float16";
}

std::string escape_python_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each backslash and double quote gains one backslash in front, in a single pass: a"b\c
    // becomes a\"b\\c.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string vllm_program(std::string_view model_path, Quantization quantization,
                         std::string_view prompt) {
  // The JSON line is printed only on success; any Python exception is written to standard error as
  // an error object with exit status 1, which the adapter sees as a non-zero exit. A non-positive
  // elapsed time makes tps 0.0, which parse_vllm_result rejects.
  return cat("\n"
             "import time, json, sys\n"
             "try:\n"
             "    from vllm import LLM, SamplingParams\n"
             "    llm = LLM(model=\"", escape_python_string(model_path), "\", dtype=\"",
             vllm_dtype(quantization), "\", max_model_len=512)\n",
             "    params = SamplingParams(max_tokens=50)\n"
             "    t0 = time.perf_counter()\n"
             "    out = llm.generate([\"", escape_python_string(prompt), "\"], params)\n",
             "    elapsed_s = time.perf_counter() - t0\n"
             "    tokens = sum(len(o.outputs[0].token_ids) for o in out)\n"
             "    tps = tokens / elapsed_s if elapsed_s > 0 else 0.0\n"
             "    print(json.dumps({\"tokens\": tokens, \"elapsed_s\": elapsed_s, \"tps\": tps}))\n"
             "except Exception as e:\n"
             "    print(json.dumps({\"error\": str(e)}), file=sys.stderr)\n"
             "    sys.exit(1)\n");
}

std::optional<VllmMeasurement> parse_vllm_result(std::string_view text) {
  auto value = parse_json_value(text);
  // Anything but a JSON object, or one lacking tps or elapsed_s, gives nothing; tokens is never
  // read.
  if (!value || value->as_object() == nullptr) return std::nullopt;
  const JsonValue* tps = value->find("tps");
  const JsonValue* elapsed = value->find("elapsed_s");
  if (tps == nullptr || elapsed == nullptr) return std::nullopt;
  const auto rate = tps->as_number();
  // The seconds are checked after multiplying by 1000, so a value whose product overflows to
  // infinity is rejected.
  const auto seconds = elapsed->as_number();
  // The negated comparison also rejects NaN and the script's 0.0 rate.
  if (!rate || !(*rate > 0)) return std::nullopt;
  // The adapter reports milliseconds: they must be a positive, finite figure.
  if (!seconds || !(*seconds * 1000.0 > 0) || !std::isfinite(*seconds * 1000.0)) {
    return std::nullopt;
  }
  return VllmMeasurement{*rate, *seconds};
}

}  // namespace halvorn

// The short Python program the vLLM adapter hands to `python3 -c`, and the
// reading of the one JSON line it prints.  Pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace halvorn {

// The dtype vLLM is asked to load the weights in.
std::string_view vllm_dtype(Quantization quantization) noexcept;

// `text` made safe inside a double-quoted Python string literal: every
// backslash doubled, then every double quote preceded by a backslash.
// Nothing else changes, so a text without either stays as it is.
std::string escape_python_string(std::string_view text);

// The program: load the model with vLLM, generate up to 50 tokens for the
// prompt, print {"tokens": n, "elapsed_s": s, "tps": r}.  The model path
// and the prompt are escaped, so neither can end its string literal early
// or add code; a path with a line break makes the program fail to compile.
std::string vllm_program(std::string_view model_path, Quantization quantization,
                         std::string_view prompt);

struct VllmMeasurement {
  double tokens_per_sec = 0;
  double elapsed_s = 0;
};

// The program's standard output (decoded and trimmed) as one JSON object
// with a positive "tps" and an "elapsed_s" whose milliseconds are positive
// and finite.
std::optional<VllmMeasurement> parse_vllm_result(std::string_view text);

}  // namespace halvorn

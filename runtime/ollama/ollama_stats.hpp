// The model tag the Ollama adapter derives from a file name, and the
// reading of the statistics that `ollama run --verbose` prints on standard
// error.  Pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvorn {

// The file's stem ("Llama-3.2-1B.Q4_K_M" for ".../Llama-3.2-1B.Q4_K_M.gguf")
// with every character that is not a Unicode letter or digit replaced by
// "-", one for one ("Llama-3-2-1B-Q4-K-M"); "model" when the path has no
// final name or the stem is not valid UTF-8.
std::string ollama_model_tag(std::string_view model_path);

// True for the characters a tag keeps.
bool is_tag_alphanumeric(char32_t c) noexcept;

struct OllamaStats {
  double tokens_per_sec = 0;
  double latency_ms = 0;
};

// The rate from the first line holding "eval rate" and "tokens/s" (the
// last word before "tokens/s"); the latency from the first line holding
// "eval duration" (its last word, trailing "s" removed, in seconds), else
// 1000 / rate.  Nothing without a readable, finite rate ("+Inf" is what
// the client prints for a zero duration), and nothing when neither way
// gives a finite latency (a zero rate without a usable duration).
std::optional<OllamaStats> parse_ollama_stats(std::string_view stderr_text);

}  // namespace halvorn

/*
 * Derives the Ollama model tag from a file name and reads rate and latency from the client's
 * verbose statistics. The tag keeps each code point that falls in one of the inclusive ranges of a
 * table sorted by start, and turns every other code point into one hyphen. The statistics parser
 * reads the rate first and the latency second. Without a usable duration, the latency falls back
 * to the time per token computed from the rate.
 */
#include "runtime/ollama/ollama_stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "runtime/adapter/report_words.hpp"

namespace halvorn {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kAlphanumeric[] = {
#include "runtime/ollama/alphanumeric_table.inc"
};

}  // namespace

bool is_tag_alphanumeric(char32_t c) noexcept {
  const auto* end = std::end(kAlphanumeric);
  // upper_bound finds the first range that starts after c, so only the range before it can hold c.
  // With ranges [10,20] and [30,40], c = 25 lands after [10,20], and 25 > 20 gives false.
  const auto* range = std::upper_bound(std::begin(kAlphanumeric), end, c,
                                       [](char32_t v, const Range& r) { return v < r.first; });
  // c lies below the first range's start.
  if (range == std::begin(kAlphanumeric)) return false;
  --range;
  return c <= range->last;
}

std::string ollama_model_tag(std::string_view model_path) {
  const std::string_view name = final_name(model_path);
  const std::string_view stem = file_stem(name);
  if (stem.empty() || !is_valid_utf8(stem)) return "model";
  std::string tag;
  // Kept code points keep their UTF-8 length and replaced ones shrink to one byte, so the tag
  // never outgrows the stem.
  tag.reserve(stem.size());
  for (char32_t c : code_points(stem)) {
    if (is_tag_alphanumeric(c)) {
      append_utf8(tag, c);
    } else {
      tag.push_back('-');
    }
  }
  return tag;
}

std::optional<OllamaStats> parse_ollama_stats(std::string_view stderr_text) {
  const auto lines = split_lines(stderr_text);

  std::optional<double> rate;
  for (std::string_view line : lines) {
    if (line.find("eval rate") == std::string_view::npos ||
        line.find("tokens/s") == std::string_view::npos) {
      continue;
    }
    // Only the first qualifying line counts. If its word is not a finite number, rate stays empty
    // and the parse gives nothing.
    if (const auto word = last_word_before(line, "tokens/s")) rate = measured_decimal(*word);
    break;
  }
  if (!rate) return std::nullopt;

  std::optional<double> latency;
  for (std::string_view line : lines) {
    if (line.find("eval duration") == std::string_view::npos) continue;
    const auto words = split_whitespace(line);
    if (!words.empty()) {
      // Every trailing 's' is stripped before parsing. "2.5s" becomes 2.5, which gives 2500 ms.
      std::string_view seconds = words.back();
      while (seconds.ends_with('s')) seconds.remove_suffix(1);
      // A duration too long to be counted in milliseconds is no figure.
      if (auto x = measured_decimal(seconds); x && std::isfinite(*x * 1000.0)) {
        latency = *x * 1000.0;
      }
    }
    // Only the first "eval duration" line is read, whether or not it parses.
    break;
  }
  if (!latency) {
    // A zero rate (or one so small that the quotient overflows) has no
    // time per token, and an infinite latency is no measurement either.
    const double per_token = 1000.0 / *rate;
    if (!std::isfinite(per_token)) return std::nullopt;
    // A rate of 40 tokens/s gives 1000 / 40 = 25 ms.
    latency = per_token;
  }
  return OllamaStats{*rate, *latency};
}

}  // namespace halvorn

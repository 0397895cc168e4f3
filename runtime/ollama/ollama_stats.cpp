#include "runtime/ollama/ollama_stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace halvorn {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kAlphanumeric[] = {
#include "runtime/ollama/alphanumeric_table.inc"
};

// A number a run can have measured: "inf" and "nan" read as numbers, but
// they are what a program prints after dividing by a zero duration or a
// zero token count, and ranking by them would be meaningless.
std::optional<double> measured_decimal(std::string_view word) {
  const auto value = parse_decimal(word);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace

bool is_tag_alphanumeric(char32_t c) noexcept {
  const auto* end = std::end(kAlphanumeric);
  const auto* range = std::upper_bound(std::begin(kAlphanumeric), end, c,
                                       [](char32_t v, const Range& r) { return v < r.first; });
  if (range == std::begin(kAlphanumeric)) return false;
  --range;
  return c <= range->last;
}

std::string ollama_model_tag(std::string_view model_path) {
  const std::string_view name = final_name(model_path);
  const std::string_view stem = file_stem(name);
  if (stem.empty() || !is_valid_utf8(stem)) return "model";
  std::string tag;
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
    const std::size_t unit = line.find("tokens/s");
    if (line.find("eval rate") == std::string_view::npos || unit == std::string_view::npos) {
      continue;
    }
    const auto words = split_whitespace(line.substr(0, unit));
    if (!words.empty()) rate = measured_decimal(words.back());
    break;
  }
  if (!rate) return std::nullopt;

  double latency = 1000.0 / *rate;
  for (std::string_view line : lines) {
    if (line.find("eval duration") == std::string_view::npos) continue;
    const auto words = split_whitespace(line);
    if (!words.empty()) {
      std::string_view seconds = words.back();
      while (seconds.ends_with('s')) seconds.remove_suffix(1);
      if (auto x = measured_decimal(seconds)) latency = *x * 1000.0;
    }
    break;
  }
  return OllamaStats{*rate, latency};
}

}  // namespace halvorn

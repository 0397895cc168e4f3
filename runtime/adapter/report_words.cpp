/*
 * Picks the word next to a marker out of a program's report line and turns it into a finite
 * number; nothing is kept between calls.
 */
#include "runtime/adapter/report_words.hpp"

#include <cmath>

#include "core/text.hpp"

namespace halvorn {

std::optional<double> measured_decimal(std::string_view word) {
  const auto value = parse_decimal(word);
  // An unparseable word and an infinite or NaN value alike give nothing.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> last_word_before(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  // In "eval time = 12.5 ms" with marker "ms", the text before the marker splits to end in "12.5".
  if (at == std::string_view::npos) return std::nullopt;
  const auto words = split_whitespace(line.substr(0, at));
  // A marker at the very start of the line leaves no word before it.
  if (words.empty()) return std::nullopt;
  return words.back();
}

std::optional<std::string_view> first_word_after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto words = split_whitespace(line.substr(at + marker.size()));
  if (words.empty()) return std::nullopt;
  return words.front();
}

}  // namespace halvorn

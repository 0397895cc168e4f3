/*
 * Lowercases UTF-8 text one code point at a time, after replacing invalid bytes. Most code points
 * go through sorted, non-overlapping range tables that give a stride and a delta. U+0130 becomes
 * "i" followed by a combining dot above. Capital sigma becomes final sigma only when a cased
 * letter comes before it and none comes after, skipping case-ignorable characters in both
 * directions.
 */
#include "hardware/unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/text.hpp"

namespace halvorn {
namespace {

struct LowerRange {
  char32_t first;
  char32_t last;
  std::uint8_t stride;  // every `stride`-th code point from `first` maps
  std::int32_t delta;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "hardware/lower_case_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kDottedCapitalI = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

template <class Range>
const Range* find_range(std::span<const Range> ranges, char32_t c) {
  // upper_bound returns the first range starting after c, so only the range just before it can
  // hold c.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](char32_t v, const Range& r) { return v < r.first; });
  if (after == ranges.begin()) return nullptr;
  const Range& r = *(after - 1);
  // For example, with a range 0x41–0x5A and c = 0x5B, the candidate is found but c is past its
  // last, so the result is nullptr.
  return c <= r.last ? &r : nullptr;
}

char32_t simple_lower(char32_t c) {
  const LowerRange* r = find_range(std::span<const LowerRange>(kLowerRanges), c);
  // With first 0x100 and stride 2, 0x101 leaves remainder 1 and is returned unchanged.
  if (r == nullptr || (c - r->first) % r->stride != 0) return c;
  // Widening to int64 lets a negative delta subtract without unsigned wraparound.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r->delta);
}

bool is_case_ignorable(char32_t c) {
  return find_range(std::span<const CodeRange>(kCaseIgnorableRanges), c) != nullptr;
}

// Cased and not case-ignorable: what the sigma rule looks for once it has
// skipped the ignorable characters.
bool is_cased(char32_t c) {
  return find_range(std::span<const CodeRange>(kCasedRanges), c) != nullptr;
}

// Whether, skipping case-ignorable characters, the first character met
// walking from `from` in direction `step` is cased.
bool cased_beyond(const std::vector<char32_t>& text, std::ptrdiff_t from, std::ptrdiff_t step) {
  // Running off either end of the text ends the walk, which counts as not cased.
  for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(text.size()); i += step) {
    const char32_t c = text[static_cast<std::size_t>(i)];
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}


}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::vector<char32_t> chars = code_points(utf8_replace_invalid(text));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == kDottedCapitalI) {
      append_utf8(out, U'i');
      append_utf8(out, kCombiningDotAbove);
    } else if (c == kCapitalSigma) {
      const auto at = static_cast<std::ptrdiff_t>(i);
      // "ΑΣ" gives final sigma, while a lone "Σ" gives small sigma because nothing cased comes
      // before it.
      const bool final = cased_beyond(chars, at - 1, -1) && !cased_beyond(chars, at + 1, 1);
      append_utf8(out, final ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

}  // namespace halvorn

/*
 * Text helpers built around one UTF-8 scanner: next_sequence measures a valid sequence or the
 * invalid prefix to skip, and validation, replacement, trimming and white-space splitting all step
 * through text with it, decoding a code point only when they must test it. The splitting functions
 * return views into the caller's text, so that text must outlive them. The number helpers rest on
 * std::from_chars and std::to_chars, with a checked digit loop for unsigned integers.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace halvorn {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or the length of the
// maximal invalid prefix (at least 1) negated.
int next_sequence(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  // lo and hi bound only the second byte: they narrow it after E0 (no overlong three-byte forms),
  // ED (no surrogates), F0 (no overlong four-byte forms) and F4 (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF start no sequence, so the invalid prefix is that one
    // byte.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Running off the end counts the bytes seen so far as the invalid prefix: E2 82 at the end of
    // text gives -2.
    if (i + k >= s.size()) return -k;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // The prefix ends before the bad byte, which is then scanned afresh: E2 41 gives -1, and the
    // 'A' survives.
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

// Decodes the code point of a valid sequence of length n at s[i].
char32_t decode_at(std::string_view s, std::size_t i, int n) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  // n must come from next_sequence; any n other than 1..3 is decoded as four bytes.
  switch (n) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(char32_t c) noexcept {
  // The code points of Unicode's White_Space property, the ASCII controls 09..0D included.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at i, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  const int n = next_sequence(s, i);
  // An invalid byte never counts as white space, so trim stops at it and split_whitespace keeps it
  // in a piece.
  if (n <= 0) return 0;
  return is_white_space(decode_at(s, i, n)) ? static_cast<std::size_t>(n) : 0;
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
  // White space is at most three bytes long, so the search looks back at most three bytes for a
  // lead byte and accepts only a character that ends exactly at end.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    const std::size_t start = end - n;
    const unsigned char b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // With U+00A0 (C2 A0) just before end, n=1 sees A0, a continuation byte; n=2 sees C2, and
    // white_space_at returns 2, which matches.
    return white_space_at(s, start) == n ? n : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = next_sequence(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = next_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // One U+FFFD for each maximal invalid prefix, then scanning resumes after it: F0 9F 41
      // becomes U+FFFD followed by 'A'.
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the backward scan from crossing what was already stripped, so text
  // that is all white space gives an empty view.
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last piece with no newline is kept whole, a trailing '\r' included; text ending in '\n'
    // adds no empty line because the loop stops at the end.
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // There is always one more piece than separators: "" gives one empty piece, and "a//b" gives
  // "a", "", "b".
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t ws = white_space_at(text, i);
    if (ws > 0) {
      if (start != std::string_view::npos) parts.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      const int n = next_sequence(text, i);
      // Invalid bytes join the current piece; stepping by the length of the invalid prefix keeps i
      // moving forward.
      i += static_cast<std::size_t>(n > 0 ? n : -n);
    }
  }
  // A piece that runs to the end of the text is closed here.
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  // One leading '+' is dropped, so "+" alone then fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so nothing wraps: "18446744073709551616" fails at its last
    // digit, where 1844674407370955161 exceeds (UINT64_MAX - 6) / 10.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
  const auto v = parse_u64(text);
  // Parsed at 64 bits first, so "4294967296" is refused rather than wrapped.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string to_decimal(std::uint64_t value) {
  // 24 bytes hold the 20 digits of UINT64_MAX, or the sign and 19 digits of INT64_MIN.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string to_decimal(std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view text) noexcept {
  bool negative = false;
  // The sign is taken off here and applied at the end, so "-0" gives negative zero.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and would read "0x1p3" as 0.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  if (text.size() > 1 && (text[1] == 'x' || text[1] == 'X')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::general);
  // Any unread character fails the parse, so "1.5abc" and "1,5" give nothing.
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range: the nearest representable value, as strtod gives it.
  if (ec == std::errc::result_out_of_range) {
    // The text is copied because strtod needs a terminating NUL.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::vector<char32_t> code_points(std::string_view valid) {
  std::vector<char32_t> out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    // The lead byte alone picks the length and continuation bytes go unchecked, so input must
    // already be valid; a sequence cut short by the end of the text keeps only the bits it read.
    const std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n && i + k < valid.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace halvorn

// What the property-checking fuzzers share: a check that aborts with the
// property it found broken (libFuzzer then saves the input), and a few
// transformations of text whose result a reader must not notice.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace halvorn::fuzz {

[[noreturn]] inline void violated(const char* property, const char* file, int line) {
  std::fprintf(stderr, "property violated at %s:%d: %s\n", file, line, property);
  std::abort();
}

#define FUZZ_REQUIRE(condition)                                         \
  do {                                                                  \
    if (!(condition)) ::halvorn::fuzz::violated(#condition, __FILE__, __LINE__); \
  } while (false)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Every "\n" written as "\r\n".  Line readers drop one "\r" before each
// "\n", so for a text that holds no "\r" at all they must read the same.
inline std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

inline bool has_cr(std::string_view text) { return text.find('\r') != std::string_view::npos; }

// Equal to the last bit, so that 0.0 and -0.0 differ.
inline bool same_bits(double a, double b) {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

inline bool finite(double value) { return std::isfinite(value); }

}  // namespace halvorn::fuzz

// Reading figures out of the lines a runtime's program prints: the word
// next to a marker, and a number that a run can have measured.
#pragma once

#include <optional>
#include <string_view>

namespace halvorn {

// The number `word` says, when it is finite: "inf" and "nan" read as
// numbers, but they are what a program prints after dividing by a zero
// duration or a zero token count, and ranking by them would be meaningless.
std::optional<double> measured_decimal(std::string_view word);

// The last white-space separated word of `line` before the first `marker`.
std::optional<std::string_view> last_word_before(std::string_view line, std::string_view marker);

// The first white-space separated word of `line` after the first `marker`.
std::optional<std::string_view> first_word_after(std::string_view line, std::string_view marker);

}  // namespace halvorn

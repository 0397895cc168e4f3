// Feeds arbitrary text to the JSON reader.  The record readers and the tree
// reader must fail cleanly, never crash; what reads must write back to text
// that reads the same (a record to an equal record, a tree to an equal tree,
// numbers to the last bit); every error must be valid UTF-8 text (it can end
// up in a Python exception) and end in a position that lies inside the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/json_tree.hpp"

namespace {

using halvorn::JsonValue;
using halvorn::fuzz::compact_text;
using halvorn::fuzz::same_value;

bool all_strings_valid(const JsonValue& value) {
  if (const auto* s = value.as_string()) return halvorn::is_valid_utf8(*s);
  if (const auto* items = value.as_array()) {
    for (const JsonValue& item : *items) {
      if (!all_strings_valid(item)) return false;
    }
  }
  if (const auto* members = value.as_object()) {
    for (const halvorn::JsonMember& member : *members) {
      if (!halvorn::is_valid_utf8(member.key) || !all_strings_valid(member.value)) return false;
    }
  }
  return true;
}

// Parses the decimal digits at the end of `text` (before `end`).
std::optional<std::size_t> trailing_number(std::string_view text, std::size_t& end) {
  std::size_t begin = end;
  while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
  if (begin == end) return std::nullopt;
  std::size_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (value > (SIZE_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  end = begin;
  return value;
}

// " at line L column C": line L exists and has at least C bytes before its
// line feed.
void check_error(std::string_view input, const halvorn::Error& error) {
  const std::string& message = error.message();
  FUZZ_REQUIRE(halvorn::is_valid_utf8(message));
  std::size_t end = message.size();
  const auto column = trailing_number(message, end);
  FUZZ_REQUIRE(column.has_value());
  constexpr std::string_view kColumn = " column ";
  FUZZ_REQUIRE(std::string_view(message).substr(0, end).ends_with(kColumn));
  end -= kColumn.size();
  const auto line = trailing_number(message, end);
  FUZZ_REQUIRE(line.has_value() && *line >= 1);
  FUZZ_REQUIRE(std::string_view(message).substr(0, end).ends_with(" at line "));

  std::size_t start = 0;
  for (std::size_t n = 1; n < *line; ++n) {
    const std::size_t feed = input.find('\n', start);
    FUZZ_REQUIRE(feed != std::string_view::npos);
    start = feed + 1;
  }
  const std::size_t feed = input.find('\n', start);
  const std::size_t length = (feed == std::string_view::npos ? input.size() : feed) - start;
  FUZZ_REQUIRE(*column <= length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvorn::fuzz::as_text(data, size);

  if (auto tree = halvorn::parse_json_value(text)) {
    FUZZ_REQUIRE(all_strings_valid(*tree));
    const auto again = halvorn::parse_json_value(compact_text(*tree));
    FUZZ_REQUIRE(again.has_value() && same_value(*tree, *again));
  } else {
    check_error(text, tree.error());
  }

  if (auto config = halvorn::parse_runtime_config(text)) {
    const auto again = halvorn::parse_runtime_config(halvorn::to_json_compact(*config));
    FUZZ_REQUIRE(again.has_value() && *again == *config);
  } else {
    check_error(text, config.error());
  }

  if (auto metrics = halvorn::parse_benchmark_result(text)) {
    FUZZ_REQUIRE(halvorn::fuzz::finite(metrics->tokens_per_sec) &&
                 halvorn::fuzz::finite(metrics->latency_ms));
    const auto again = halvorn::parse_benchmark_result(halvorn::to_json_pretty(*metrics));
    FUZZ_REQUIRE(again.has_value() && *again == *metrics);
  } else {
    check_error(text, metrics.error());
  }

  if (auto result = halvorn::parse_optimization_result(text)) {
    // NaN never reads from JSON, so equality is exact.
    const auto again = halvorn::parse_optimization_result(halvorn::to_json_compact(*result));
    FUZZ_REQUIRE(again.has_value() && *again == *result);
  } else {
    check_error(text, result.error());
  }
  return 0;
}

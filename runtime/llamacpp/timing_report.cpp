#include "runtime/llamacpp/timing_report.hpp"

#include <cmath>

#include "core/text.hpp"
#include "runtime/adapter/report_words.hpp"

namespace halvorn {
namespace {


// The last white-space separated word of `line` before the first `marker`,
// read as a number.
std::optional<double> number_before(std::string_view line, std::string_view marker) {
  const auto word = last_word_before(line, marker);
  return word ? measured_decimal(*word) : std::nullopt;
}

std::optional<TimingReport> classic_report(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.find("eval time") == std::string_view::npos ||
        line.find("tokens per second") == std::string_view::npos) {
      continue;
    }
    const auto rate = number_before(line, "tokens per second");
    const auto per_token = number_before(line, "ms per token");
    if (!rate || !per_token) return std::nullopt;
    return TimingReport{*rate, *per_token};
  }
  return std::nullopt;
}

// "[ Prompt: 28585.8 t/s | Generation: 4992.9 t/s ]"
std::optional<TimingReport> bracketed_report(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kOpen = "[ Prompt:";
  constexpr std::string_view kGeneration = "| Generation:";
  for (std::string_view line : lines) {
    const std::size_t open = line.find(kOpen);
    if (open == std::string_view::npos) continue;
    const std::size_t generation = line.find(kGeneration, open);
    if (generation == std::string_view::npos) continue;
    const std::string_view tail = line.substr(generation + kGeneration.size());
    const std::size_t close = tail.find(']');
    if (close == std::string_view::npos) continue;
    const auto words = split_whitespace(tail.substr(0, close));
    if (words.size() != 2 || words[1] != "t/s") continue;
    // This is the report; a rate that is not a positive number is no rate.
    const auto rate = parse_decimal(words[0]);
    if (!rate || !(*rate > 0) || !std::isfinite(*rate)) return std::nullopt;
    // A rate so small that its time per token overflows is no figure either.
    const double per_token = 1000.0 / *rate;
    if (!std::isfinite(per_token)) return std::nullopt;
    return TimingReport{*rate, per_token};
  }
  return std::nullopt;
}

}  // namespace

std::optional<TimingReport> parse_timing_report(std::string_view stdout_text) {
  const auto lines = split_lines(stdout_text);
  for (std::string_view line : lines) {
    // A qualifying classic line decides, whether or not it parses.
    if (line.find("eval time") != std::string_view::npos &&
        line.find("tokens per second") != std::string_view::npos) {
      return classic_report(lines);
    }
  }
  return bracketed_report(lines);
}

}  // namespace halvorn

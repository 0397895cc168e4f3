// Reading the throughput out of what llama-cli prints on standard output.
#pragma once

#include <optional>
#include <string_view>

namespace halvorn {

struct TimingReport {
  double tokens_per_sec = 0;
  double ms_per_token = 0;
};

// The first line holding both "eval time" and "tokens per second" decides:
// the last word before "tokens per second" is the throughput and the last
// word before "ms per token" the time per token; a line without the
// latter, or a word that is not a finite number ("62.10,", "inf", "nan"),
// gives nothing.
//
// Only when no such line exists is the report of current llama-cli builds
// read: the first line holding "[ Prompt: P t/s | Generation: G t/s ]"
// gives throughput G and 1000 / G milliseconds per token, when G is a
// positive number and 1000 / G is finite.
std::optional<TimingReport> parse_timing_report(std::string_view stdout_text);

}  // namespace halvorn

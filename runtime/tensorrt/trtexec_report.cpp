/*
 * Picks figures out of trtexec's report line by line, and reads the first GPU's major compute
 * capability from nvidia-smi's output. Each search stops at the first line holding its marker, so
 * a later matching line never replaces an earlier unreadable one. Throughput and mean latency are
 * required, checked in that order; GPU memory defaults to 0.
 */
#include "runtime/tensorrt/trtexec_report.hpp"

#include <cmath>
#include <string>

#include "core/text.hpp"
#include "runtime/adapter/report_words.hpp"

namespace halvorn {
namespace {

std::optional<double> throughput(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.find("Throughput:") == std::string_view::npos) continue;
    const auto word = first_word_after(line, "Throughput:");
    // The first line mentioning Throughput: decides; if no word follows the marker, the result is
    // nothing without looking further.
    return word ? measured_decimal(*word) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> mean_latency(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    // Both markers must be on one line, as in Latency: min = 1.2 ms, mean = 1.8 ms.
    if (line.find("Latency:") == std::string_view::npos ||
        line.find("mean") == std::string_view::npos) {
      continue;
    }
    // The word after mean = may carry trailing commas, which are stripped before parsing, so 1.8,
    // reads as 1.8.
    auto word = first_word_after(line, "mean =");
    if (!word) return std::nullopt;
    while (word->ends_with(',')) word->remove_suffix(1);
    return measured_decimal(*word);
  }
  return std::nullopt;
}

std::uint64_t gpu_memory(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.find("GPU Memory:") == std::string_view::npos) continue;
    const auto word = first_word_after(line, "GPU Memory:");
    // A missing word, or one parse_u64 rejects, gives 0 rather than a failure.
    return word ? parse_u64(*word).value_or(0) : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::uint32_t> first_gpu_major(std::string_view stdout_text) {
  const auto lines = split_lines(stdout_text);
  if (lines.empty()) return std::nullopt;
  const std::string_view first = trim(lines.front());
  const std::size_t dot = first.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Both halves must parse: 8.9 gives 8, while 8, 8.x or an empty first line give nothing.
  const auto major = parse_u32(first.substr(0, dot));
  const auto minor = parse_u32(first.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return major;
}

Result<BenchmarkResult> parse_trtexec_report(std::string_view stdout_text) {
  const auto lines = split_lines(stdout_text);
  const auto rate = throughput(lines);
  if (!rate) return fail("could not parse throughput from trtexec output");
  const auto latency = mean_latency(lines);
  if (!latency) return fail("could not parse latency from trtexec output");
  return BenchmarkResult{*rate, *latency, gpu_memory(lines)};
}

}  // namespace halvorn

// What the measured programs print, as the adapters read it (decoded first,
// invalid UTF-8 replaced): llama-cli's timing report, trtexec's report and
// nvidia-smi's compute capability for the TensorRT check, and the statistics
// of `ollama run --verbose`.
//
// Checked for every input: every figure a parser returns is finite (an
// infinite rate or latency would win or poison the ranking); writing the
// figures back in the program's own line format reads them back to the
// last bit; and the line ending ("\n" or "\r\n") changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "runtime/llamacpp/timing_report.hpp"
#include "runtime/ollama/ollama_stats.hpp"
#include "runtime/tensorrt/trtexec_report.hpp"

namespace {

using halvorn::format_shortest;
using halvorn::fuzz::finite;
using halvorn::fuzz::same_bits;

bool same(const std::optional<halvorn::TimingReport>& a,
          const std::optional<halvorn::TimingReport>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_bits(a->tokens_per_sec, b->tokens_per_sec) &&
                same_bits(a->ms_per_token, b->ms_per_token));
}

bool same(const std::optional<halvorn::OllamaStats>& a,
          const std::optional<halvorn::OllamaStats>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_bits(a->tokens_per_sec, b->tokens_per_sec) &&
                same_bits(a->latency_ms, b->latency_ms));
}

bool same(const halvorn::Result<halvorn::BenchmarkResult>& a,
          const halvorn::Result<halvorn::BenchmarkResult>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message() == b.error().message();
  return same_bits(a->tokens_per_sec, b->tokens_per_sec) &&
         same_bits(a->latency_ms, b->latency_ms) && a->peak_memory_mb == b->peak_memory_mb;
}

void check_llama(std::string_view text) {
  const auto report = halvorn::parse_timing_report(text);
  if (!halvorn::fuzz::has_cr(text)) {
    FUZZ_REQUIRE(same(report, halvorn::parse_timing_report(halvorn::fuzz::with_crlf(text))));
  }
  if (!report) return;
  FUZZ_REQUIRE(finite(report->tokens_per_sec) && finite(report->ms_per_token));
  const std::string line = halvorn::cat(
      "llama_perf_context_print:        eval time =     789.01 ms /    49 runs   (   ",
      format_shortest(report->ms_per_token), " ms per token, ",
      format_shortest(report->tokens_per_sec), " tokens per second)\n");
  FUZZ_REQUIRE(same(report, halvorn::parse_timing_report(line)));
}

void check_trtexec(std::string_view text) {
  const auto report = halvorn::parse_trtexec_report(text);
  if (!halvorn::fuzz::has_cr(text)) {
    FUZZ_REQUIRE(same(report, halvorn::parse_trtexec_report(halvorn::fuzz::with_crlf(text))));
  }
  if (report) {
    FUZZ_REQUIRE(finite(report->tokens_per_sec) && finite(report->latency_ms));
    const std::string written = halvorn::cat(
        "[I] Throughput: ", format_shortest(report->tokens_per_sec), " qps\n",
        "[I] Latency: min = 1 ms, max = 2 ms, mean = ", format_shortest(report->latency_ms),
        " ms, median = 1 ms\n", "[I] GPU Memory: ", report->peak_memory_mb, " MiB\n");
    FUZZ_REQUIRE(same(report, halvorn::parse_trtexec_report(written)));
  }

  const auto major = halvorn::first_gpu_major(text);
  if (!halvorn::fuzz::has_cr(text)) {
    FUZZ_REQUIRE(major == halvorn::first_gpu_major(halvorn::fuzz::with_crlf(text)));
  }
  if (major) FUZZ_REQUIRE(halvorn::first_gpu_major(halvorn::cat(*major, ".0\n")) == major);
}

void check_ollama(std::string_view text) {
  const auto stats = halvorn::parse_ollama_stats(text);
  if (!halvorn::fuzz::has_cr(text)) {
    FUZZ_REQUIRE(same(stats, halvorn::parse_ollama_stats(halvorn::fuzz::with_crlf(text))));
  }
  if (!stats) return;
  FUZZ_REQUIRE(finite(stats->tokens_per_sec) && finite(stats->latency_ms));
  // Without a duration line the latency is the time per token at that rate.
  const auto rate_only = halvorn::parse_ollama_stats(
      halvorn::cat("eval rate:            ", format_shortest(stats->tokens_per_sec),
                   " tokens/s\n"));
  if (!finite(1000.0 / stats->tokens_per_sec)) {
    FUZZ_REQUIRE(!rate_only.has_value());
    return;
  }
  FUZZ_REQUIRE(rate_only.has_value() && same_bits(rate_only->tokens_per_sec, stats->tokens_per_sec));
  FUZZ_REQUIRE(same_bits(rate_only->latency_ms, 1000.0 / stats->tokens_per_sec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = halvorn::utf8_replace_invalid(halvorn::fuzz::as_text(data, size));
  check_llama(text);
  check_trtexec(text);
  check_ollama(text);
  return 0;
}

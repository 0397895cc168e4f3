// The five runtime adapters and the registry over them.  The parsers and
// the request and program builders are fed the texts the programs print;
// the adapters themselves run against tiny shell scripts put alone on PATH
// in place of llama-cli, python3, trtexec, nvidia-smi and ollama, which
// record the arguments and input they were given.  The generated vLLM
// program is checked with Python's own parser where python3 exists.
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "runtime/adapter/model_checks.hpp"
#include "runtime/adapter/program_runner.hpp"
#include "runtime/adapter/runner_script.hpp"
#include "runtime/llamacpp/llamacpp_adapter.hpp"
#include "runtime/llamacpp/timing_report.hpp"
#include "runtime/ollama/ollama_adapter.hpp"
#include "runtime/ollama/ollama_stats.hpp"
#include "runtime/onnx/onnx_adapter.hpp"
#include "runtime/onnx/onnx_protocol.hpp"
#include "runtime/process/process.hpp"
#include "runtime/registry/adapter_registry.hpp"
#include "runtime/tensorrt/tensorrt_adapter.hpp"
#include "runtime/tensorrt/trtexec_report.hpp"
#include "runtime/vllm/vllm_adapter.hpp"
#include "runtime/vllm/vllm_program.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace halvorn;
using namespace halvorn::test;

namespace {

// Cases print as their label in failure messages.
template <class Case>
  requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

// The prompt handed to the adapters and to vllm_program wherever the prompt text itself is not
// under test. It holds no quote or backslash, so the programs built from it keep the reference
// shape the vLLM checks compare against.
constexpr const char* kPrompt = "Summarize the following text in one sentence:";

template <class T>
std::string error_text(const Result<T>& result) {
  // Turns a Result into the text that expectations compare. A success that was meant to fail then
  // shows up as the literal <success> in the failure message, and error() is never read on a
  // success.
  return result ? std::string("<success>") : result.error().text();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) out.emplace_back(line);
  // Only one trailing empty piece is dropped, the one left by text that ends in a newline. An
  // argument that is itself empty, which a fake writes as a bare newline, still survives as the
  // last entry.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The PATH the tests started with, before any test replaced it.
const std::optional<std::string> kStartingPath = [] {
  // Read once, at static initialization, before any fixture's ScopedEnv rewrites PATH. This lets
  // real_python search the test runner's own PATH even when it is first called from inside a test
  // whose PATH holds only fakes.
  const char* path = std::getenv("PATH");
  return path ? std::optional<std::string>(path) : std::nullopt;
}();

// The interpreter itself rather than a launcher shim that needs PATH,
// looked up with the PATH the tests started with.
const std::optional<std::string>& real_python() {
  // The function-local static runs the lookup once per test binary, and every later call,
  // including each skip check, reuses the answer. The lookup runs under a ScopedEnv set to the
  // starting PATH, so it works from inside a fixture that replaced PATH.
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    const ScopedEnv path("PATH", kStartingPath);
    // Asking Python for sys.executable gives the interpreter's own path. The tests then run that
    // path directly, or exec it from a fake python3, without needing any PATH search.
    const auto run = run_and_capture("python3", {"-c", "import sys; print(sys.executable)"});
    // A failed start, a non-zero exit or empty output all leave the interpreter unknown, and every
    // test that needs Python then skips.
    if (!run || !run->status.success()) return std::nullopt;
    std::string interpreter = output_text(run->out);
    if (interpreter.empty()) return std::nullopt;
    return interpreter;
  }();
  return found;
}

// --- llama.cpp timing report ------------------------------------------------

constexpr const char* kEvalLine =
    "llama_perf_context_print:        eval time =     789.01 ms /    49 runs   (   16.10 ms per "
    "token,    62.10 tokens per second)";
// Its 6.19 ms per token and 161.52 tokens per second differ from kEvalLine's 16.10 and 62.10, so
// the expected report shows which line the parser took.
constexpr const char* kPromptEvalLine =
    "llama_perf_context_print: prompt eval time =      61.91 ms /    10 tokens (    6.19 ms per "
    "token,   161.52 tokens per second)";

// One parameter of the timing parser. The label names the generated test, and a nullopt want means
// no report may come back.
struct TimingCase {
  const char* label;
  std::string text;
  // TimingReport is built as {tokens per second, ms per token}, the order in which the test reads
  // the fields back. Both are compared with EXPECT_EQ, not a tolerance, so the parser's reading of
  // "62.10" must give the same double as the literal 62.10.
  std::optional<TimingReport> want;
};

class TimingReportTest : public ::testing::TestWithParam<TimingCase> {};

// Only presence and the two numbers are compared. Taken together, the cases make the first line
// that qualifies decide the result, so a good later line never rescues an earlier one that fails
// to parse.
TEST_P(TimingReportTest, FirstQualifyingLineDecides) {
  const auto got = parse_timing_report(GetParam().text);
  // ASSERT rather than EXPECT, because when presence differs the dereferences below would read an
  // empty optional.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (!got) return;
  EXPECT_EQ(got->tokens_per_sec, GetParam().want->tokens_per_sec);
  EXPECT_EQ(got->ms_per_token, GetParam().want->ms_per_token);
}

// Worked cases. BracketedReport derives the time per token as 1000 / 4645.9, about 0.215 ms. A
// comma right after a number makes a classic line fail, and because that line comes first it hides
// the good kEvalLine after it. A line whose rate has no unit is skipped, not decisive. A report
// with no ms-per-token part ends the search with nothing. Infinite and NaN values count as no
// measurement, and so does a zero generation rate in the bracketed form.
INSTANTIATE_TEST_SUITE_P(
    LlamaCpp, TimingReportTest,
    ::testing::Values(
        TimingCase{"GenerationLine", std::string("load time = 1.0 ms\n") + kEvalLine + "\n",
                   TimingReport{62.10, 16.10}},
        TimingCase{"SingleSpaced",
                   "eval time = 789.01 ms / 49 runs ( 16.10 ms per token, 62.10 tokens per second)",
                   TimingReport{62.10, 16.10}},
        // "prompt eval time" contains "eval time", so the prompt line wins.
        TimingCase{"PromptLineFirst", std::string(kPromptEvalLine) + "\n" + kEvalLine + "\n",
                   TimingReport{161.52, 6.19}},
        TimingCase{"CrLfLines", std::string("\r\n") + kEvalLine + "\r\n",
                   TimingReport{62.10, 16.10}},
        TimingCase{"EvalTimeWithoutRateIsSkipped",
                   std::string("prompt eval time = 61.91 ms / 10 tokens\n") + kEvalLine,
                   TimingReport{62.10, 16.10}},
        TimingCase{"TrailingCommaOnRate",
                   std::string("eval time = 789.01 ms / 49 runs ( 16.10 ms per token, 62.10, "
                               "tokens per second)\n") + kEvalLine,
                   std::nullopt},
        TimingCase{"TrailingCommaOnTimePerToken",
                   "eval time = 789.01 ms / 49 runs ( 16.10, ms per token, 62.10 tokens per second)",
                   std::nullopt},
        TimingCase{"NoMsPerTokenEvenIfALaterLineParses",
                   std::string("eval time = 789.01 ms / 49 runs (62.10 tokens per second)\n") +
                       kEvalLine,
                   std::nullopt},
        TimingCase{"NoTimingAtAll", "Once upon a time\n", std::nullopt},
        // What the report says after dividing by zero is no measurement.
        TimingCase{"InfiniteRate",
                   "eval time = 0.00 ms / 1 runs ( 0.00 ms per token, inf tokens per second)",
                   std::nullopt},
        TimingCase{"NotANumber",
                   "eval time = 0.00 ms / 0 runs ( -nan ms per token, nan tokens per second)",
                   std::nullopt},
        TimingCase{"Empty", "", std::nullopt},
        // The one line current builds print instead, after an empty line.
        TimingCase{"BracketedReport", "\n[ Prompt: 1045.1 t/s | Generation: 4645.9 t/s ]\n",
                   TimingReport{4645.9, 1000.0 / 4645.9}},
        TimingCase{"BracketedReportWithoutGeneratedTokens",
                   "\n[ Prompt: 1045.1 t/s | Generation: 0.0 t/s ]\n", std::nullopt},
        // Found by fuzzing: 1000 / 1e-310 overflowed to an infinite time per token.
        TimingCase{"BracketedRateTooSmallForATimePerToken",
                   "[ Prompt: 1 t/s | Generation: 1e-310 t/s ]\n", std::nullopt},
        TimingCase{"ClassicLineBeatsBracketedReport",
                   std::string("[ Prompt: 1045.1 t/s | Generation: 4645.9 t/s ]\n") + kEvalLine,
                   TimingReport{62.10, 16.10}},
        // A qualifying classic line decides even when it does not parse.
        TimingCase{"UnparseableClassicLineHidesBracketedReport",
                   "eval time = 789.01 ms / 49 runs (62.10 tokens per second)\n"
                   "[ Prompt: 1045.1 t/s | Generation: 4645.9 t/s ]\n",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// --- trtexec and nvidia-smi output ------------------------------------------

struct TrtexecCase {
  // error is the exact text expected when want is absent. It defaults to empty for the success
  // cases, which never read it.
  const char* label;
  const char* text;
  // BenchmarkResult is written as {throughput or tokens per second, mean latency in ms, peak
  // memory in MB}; here the qps figure fills the first slot.
  std::optional<BenchmarkResult> want;
  const char* error = "";
};

class TrtexecReportTest : public ::testing::TestWithParam<TrtexecCase> {};

// The test name gives the read order. Throughput comes first, so a report holding only a memory
// line fails on throughput. Latency comes next. Memory comes last, is optional, and falls back to
// 0.
TEST_P(TrtexecReportTest, ThroughputThenLatencyThenMemory) {
  const auto got = parse_trtexec_report(GetParam().text);
  if (GetParam().want) {
    // The parser's error text is streamed so that an unexpected failure shows why it failed.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, *GetParam().want);
  } else {
    ASSERT_FALSE(got.has_value());
    // A failure must carry exactly the parser's sentence for the first field it could not read.
    EXPECT_EQ(got.error().text(), GetParam().error);
  }
}

// Shares its latency line with the first case below, which puts every summary field on its own
// line.
constexpr const char* kLatencyLine =
    "[I] Latency: min = 1.5 ms, max = 2.1 ms, mean = 1.8 ms, median = 1.8 ms\n";

// Worked cases. Only the first GPU Memory line counts: 2048.5 is not a whole number, so memory
// becomes 0 and the 4096 line after it is ignored. "mean = 1.8," still reads 1.8. A Latency line
// without "mean" is skipped, but the first line that has "mean" decides even when it lacks the
// equals sign. The first Throughput line decides even when a readable one follows. Infinite
// throughput and NaN latency are rejected like unreadable text.
INSTANTIATE_TEST_SUITE_P(
    TensorRt, TrtexecReportTest,
    ::testing::Values(
        TrtexecCase{"FullReport",
                    "[I] === Performance summary ===\n[I] Throughput: 523.1 qps\n"
                    "[I] Latency: min = 1.5 ms, max = 2.1 ms, mean = 1.8 ms, median = 1.8 ms\n"
                    "[I] GPU Memory: 2048 MiB\n",
                    BenchmarkResult{523.1, 1.8, 2048}},
        TrtexecCase{"NoGpuMemoryLine", "[I] Throughput: 523.1 qps\r\n[I] Latency: mean = 1.8 ms\r\n",
                    BenchmarkResult{523.1, 1.8, 0}},
        TrtexecCase{"FractionalGpuMemory",
                    "[I] Throughput: 523.1 qps\n[I] Latency: mean = 1.8 ms\n"
                    "[I] GPU Memory: 2048.5 MiB\n[I] GPU Memory: 4096 MiB\n",
                    BenchmarkResult{523.1, 1.8, 0}},
        TrtexecCase{"MeanWithTrailingComma", "[I] Throughput: 10 qps\n[I] Latency: mean = 1.8,\n",
                    BenchmarkResult{10, 1.8, 0}},
        TrtexecCase{"LatencyLineWithoutMeanIsSkipped",
                    "[I] Throughput: 10 qps\n[I] Latency: min = 1.5 ms\n[I] Latency: mean = 2.5 ms\n",
                    BenchmarkResult{10, 2.5, 0}},
        TrtexecCase{"FirstMeanLineWithoutEqualsSign",
                    "[I] Throughput: 10 qps\n[I] Latency: mean 1.8 ms\n[I] Latency: mean = 1.8 ms\n",
                    std::nullopt, "could not parse latency from trtexec output"},
        TrtexecCase{"FirstThroughputLineUnreadable",
                    "[I] Throughput: fast\n[I] Throughput: 523.1 qps\n[I] Latency: mean = 1.8 ms\n",
                    std::nullopt, "could not parse throughput from trtexec output"},
        TrtexecCase{"ThroughputIsReadFirst", "[I] GPU Memory: 2048 MiB\n", std::nullopt,
                    "could not parse throughput from trtexec output"},
        TrtexecCase{"NoLatency", "[I] Throughput: 523.1 qps\n", std::nullopt,
                    "could not parse latency from trtexec output"},
        TrtexecCase{"InfiniteThroughput", "[I] Throughput: inf qps\n[I] Latency: mean = 1.8 ms\n",
                    std::nullopt, "could not parse throughput from trtexec output"},
        TrtexecCase{"NanLatency", "[I] Throughput: 10 qps\n[I] Latency: mean = nan ms\n",
                    std::nullopt, "could not parse latency from trtexec output"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Ollama statistics and model tags ---------------------------------------

struct StatsCase {
  // One parameter of the Ollama statistics parser. The label names the test, and a nullopt want
  // means no statistics may come back.
  const char* label;
  const char* text;
  // OllamaStats is built as {tokens per second, latency in ms}.
  std::optional<OllamaStats> want;
};

class OllamaStatsTest : public ::testing::TestWithParam<StatsCase> {};

// The rate comes from the first line holding "eval rate" together with a tokens/s unit. The
// latency comes from the eval duration in seconds times 1000, or from 1000 divided by the rate
// when the duration is absent, unreadable or not finite once it is in milliseconds.
TEST_P(OllamaStatsTest, RateThenDurationOrItsInverse) {
  const auto got = parse_ollama_stats(GetParam().text);
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (!got) return;
  EXPECT_EQ(got->tokens_per_sec, GetParam().want->tokens_per_sec);
  EXPECT_EQ(got->latency_ms, GetParam().want->latency_ms);
}

// Worked cases. "2.5ss" loses both "s" and reads 2.5, giving 2500 ms. "infs" reads as infinite,
// and 1e306 s times 1000 overflows, so both fall back to 1000 / 20 = 50 ms. "n/a" has no unit and
// is skipped, but "fast tokens/s" has the unit and ends the search with nothing. A zero rate
// passes only when a duration gives the latency (1.2 s becomes 1200 ms), because without one the
// inverse would be infinite.
INSTANTIATE_TEST_SUITE_P(
    Ollama, OllamaStatsTest,
    ::testing::Values(
        StatsCase{"Generation",
                  "eval count:           50 token(s)\neval duration:        1.2s\n"
                  "eval rate:            41.67 tokens/s\n",
                  OllamaStats{41.67, 1.2 * 1000.0}},
        // "prompt eval rate" contains "eval rate"; "45.6ms" loses its "s"
        // and "45.6m" is no number, so the latency is the rate's inverse.
        StatsCase{"PromptLinesFirst",
                  "total duration:       1.5s\nprompt eval count:    10 token(s)\n"
                  "prompt eval duration: 45.6ms\nprompt eval rate:     219.30 tokens/s\n"
                  "eval count:           50 token(s)\neval duration:        1.2s\n"
                  "eval rate:            41.67 tokens/s\n",
                  OllamaStats{219.30, 1000.0 / 219.30}},
        StatsCase{"EverySecondsSuffixRemoved", "eval duration: 2.5ss\neval rate: 20 tokens/s\n",
                  OllamaStats{20, 2500}},
        StatsCase{"NoDurationLine", "eval rate: 41.67 tokens/s\r\n",
                  OllamaStats{41.67, 1000.0 / 41.67}},
        StatsCase{"RateLineWithoutUnitIsSkipped",
                  "eval rate: n/a\neval rate: 41.67 tokens/s\n", OllamaStats{41.67, 1000.0 / 41.67}},
        StatsCase{"UnreadableRate", "eval rate: fast tokens/s\neval rate: 41.67 tokens/s\n",
                  std::nullopt},
        StatsCase{"NoRate", "eval count: 50 token(s)\neval duration: 1.2s\n", std::nullopt},
        // The client's rate for a zero duration.
        StatsCase{"InfiniteRate", "eval duration: 0s\neval rate: +Inf tokens/s\n", std::nullopt},
        StatsCase{"InfiniteDurationFallsBack", "eval duration: infs\neval rate: 20 tokens/s\n",
                  OllamaStats{20, 50}},
        // Found by fuzzing: each of these gave an infinite latency.
        StatsCase{"ZeroRateWithoutDuration", "eval rate 0tokens/s", std::nullopt},
        StatsCase{"TinyRateWithoutDuration", "eval rate: 1e-310 tokens/s\n", std::nullopt},
        StatsCase{"ZeroRateWithDuration", "eval duration: 1.2s\neval rate: 0 tokens/s\n",
                  OllamaStats{0, 1200}},
        StatsCase{"DurationBeyondMillisecondsFallsBack",
                  "eval duration: 1e306s\neval rate: 20 tokens/s\n", OllamaStats{20, 50}},
        StatsCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// path is a std::string so that cases can hold bytes that are not valid UTF-8; tag is the exact
// expected result.
struct TagCase {
  const char* label;
  std::string path;
  const char* tag;
};

class OllamaTagTest : public ::testing::TestWithParam<TagCase> {};

// The tag is the file name's stem with each character that is not a letter or digit turned into a
// dash, one dash per code point. A 4-byte emoji therefore gives the single dash in "a-b". An empty
// path, the root, a final ".." and invalid UTF-8 all give "model".
TEST_P(OllamaTagTest, StemWithEveryOtherCharacterDashed) {
  EXPECT_EQ(ollama_model_tag(GetParam().path), GetParam().tag);
}

// For example, Llama-3.2-1B.Q4_K_M.gguf loses only ".gguf". Its two remaining dots and two
// underscores then become one dash each, giving Llama-3-2-1B-Q4-K-M. model.tar.gz keeps ".tar" in
// its stem and gives model-tar. A trailing separator is ignored, so "phi 3.gguf/" gives phi-3.
INSTANTIATE_TEST_SUITE_P(
    Ollama, OllamaTagTest,
    ::testing::Values(
        TagCase{"DotsAndUnderscores", "/models/Llama-3.2-1B.Q4_K_M.gguf", "Llama-3-2-1B-Q4-K-M"},
        TagCase{"NoExtension", "/models/mistral", "mistral"},
        TagCase{"OnlyTheLastExtensionGoes", "/m/model.tar.gz", "model-tar"},
        TagCase{"LeadingDotIsPartOfTheStem", "/m/.gguf", "-gguf"},
        TagCase{"TrailingSeparator", "/m/phi 3.gguf/", "phi-3"},
        TagCase{"EndsInDotDot", "/models/..", "model"},
        TagCase{"RootOnly", "/", "model"},
        TagCase{"EmptyPath", "", "model"},
        TagCase{"InvalidUtf8", "/m/a\xff" "b.gguf", "model"},
        // Letters and digits of every script stay; one dash per character.
        TagCase{"NonAsciiLetters", "/m/Ünïcødé-ß_模型.gguf", "Ünïcødé-ß-模型"},
        TagCase{"NonAsciiDigits", "/m/модель٣²Ⅻ.gguf", "модель٣²Ⅻ"},
        TagCase{"SymbolOutsideTheBasicPlane", "/m/a\U0001F642b.gguf", "a-b"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- ONNX Runtime request and answers ---------------------------------------

TEST(OnnxProtocol, RequestIsCompactWithKeysInOrder) {
  // RuntimeConfig is written positionally as runtime, quantization, threads, batch size and GPU
  // layer count. The expected JSON shows 8 arriving as threads and 1 as batch_size, while
  // prompt_tokens is always 50.
  const RuntimeConfig cpu{RuntimeKind::OnnxRuntime, Quantization::F16, 8, 1, 0};
  // Compared as exact text, so the alphabetical key order and the absence of spaces are part of
  // the request format, not just its meaning.
  EXPECT_EQ(onnx_request(cpu, "/m/a.onnx"),
            R"({"batch_size":1,"execution_provider":"CPUExecutionProvider",)"
            R"("model_path":"/m/a.onnx","prompt_tokens":50,"threads":8})");

  // Any layer count selects the GPU; the count itself is not sent.
  const RuntimeConfig gpu{RuntimeKind::OnnxRuntime, Quantization::Int8, 2, 16, 1};
  // Quantization is not sent either. This Int8 request and the F16 request above differ only in
  // batch size, provider and thread count.
  EXPECT_EQ(onnx_request(gpu, "/m/a.onnx"),
            R"({"batch_size":16,"execution_provider":"CUDAExecutionProvider",)"
            R"("model_path":"/m/a.onnx","prompt_tokens":50,"threads":2})");
}

TEST(OnnxProtocol, ModelPathIsEscapedAsAJsonString) {
  const RuntimeConfig cpu{RuntimeKind::OnnxRuntime, Quantization::F16, 4, 1, 0};
  EXPECT_EQ(onnx_request(cpu, "/m/\"q\"\\x\n\ty\x01/é.onnx"),
            R"({"batch_size":1,"execution_provider":"CPUExecutionProvider",)"
            R"("model_path":"/m/\"q\"\\x\n\ty\u0001/é.onnx","prompt_tokens":50,"threads":4})");
}

// want holds one of the three answers of OnnxAnswer: a BenchmarkResult, an OnnxRunnerError
// carrying the runner's message, or OnnxUnparseable.
struct AnswerCase {
  const char* label;
  const char* text;
  OnnxAnswer want;
};

class OnnxAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The variant index must match first. After that, only a measurement's numbers or a runner error's
// text are compared, since OnnxUnparseable has no payload worth checking.
TEST_P(OnnxAnswerTest, MeasurementThenRunnerErrorThenNeither) {
  const OnnxAnswer got = parse_onnx_answer(GetParam().text);
  const OnnxAnswer& want = GetParam().want;
  // ASSERT, so that the std::get calls below never meet the wrong alternative and throw.
  ASSERT_EQ(got.index(), want.index());
  if (const auto* measured = std::get_if<BenchmarkResult>(&want)) {
    EXPECT_EQ(std::get<BenchmarkResult>(got), *measured);
  } else if (const auto* reported = std::get_if<OnnxRunnerError>(&want)) {
    EXPECT_EQ(std::get<OnnxRunnerError>(got).error, reported->error);
  }
}

// Worked cases. A three-element array is read positionally as rate, latency and memory. Memory
// must be a whole, non-negative number, or the measurement fails. An "error" string beside a
// failing measurement still makes the answer a runner error, which shows the error is looked for
// only after the measurement fails. Any text before or after the one JSON value, or an error that
// is not a string, leaves the answer unparseable.
INSTANTIATE_TEST_SUITE_P(
    Onnx, OnnxAnswerTest,
    ::testing::Values(
        AnswerCase{"Measurement", R"({"tokens_per_sec": 12.5, "latency_ms": 80, "peak_memory_mb": 512})",
                   BenchmarkResult{12.5, 80.0, 512}},
        AnswerCase{"OtherKeysIgnored",
                   R"({"device": "cpu", "peak_memory_mb": 3, "latency_ms": 2.5, "tokens_per_sec": 1})",
                   BenchmarkResult{1.0, 2.5, 3}},
        AnswerCase{"MeasurementAsArray", "[12.5, 80, 512]", BenchmarkResult{12.5, 80.0, 512}},
        AnswerCase{"FractionalMemory",
                   R"({"tokens_per_sec": 12.5, "latency_ms": 80, "peak_memory_mb": 512.5})",
                   OnnxUnparseable{}},
        AnswerCase{"FractionalMemoryWithError",
                   R"({"tokens_per_sec": 12.5, "latency_ms": 80, "peak_memory_mb": 512.5, "error": "x"})",
                   OnnxRunnerError{"x"}},
        AnswerCase{"NegativeMemory",
                   R"({"tokens_per_sec": 12.5, "latency_ms": 80, "peak_memory_mb": -1})",
                   OnnxUnparseable{}},
        AnswerCase{"MissingMember", R"({"tokens_per_sec": 12.5, "latency_ms": 80})",
                   OnnxUnparseable{}},
        AnswerCase{"RunnerError", R"({"error": "no such file"})", OnnxRunnerError{"no such file"}},
        AnswerCase{"RunnerErrorAsArray", R"(["no such file"])", OnnxRunnerError{"no such file"}},
        AnswerCase{"ErrorOfTheWrongType", R"({"error": 5})", OnnxUnparseable{}},
        AnswerCase{"LogLineBefore",
                   "loading model\n{\"tokens_per_sec\": 12.5, \"latency_ms\": 80, \"peak_memory_mb\": 512}",
                   OnnxUnparseable{}},
        AnswerCase{"TextAfter", R"({"error": "no such file"} done)", OnnxUnparseable{}},
        AnswerCase{"Empty", "", OnnxUnparseable{}}),
    [](const auto& info) { return std::string(info.param.label); });

// --- vLLM program and result ------------------------------------------------

TEST(VllmProgram, DtypeFollowsQuantization) {
  // Only Q8_0 and Int8 select float8_e4m3fn. Every other quantization, the 4-bit ones included,
  // runs as float16.
  EXPECT_EQ(vllm_dtype(Quantization::F16), "float16");
  EXPECT_EQ(vllm_dtype(Quantization::Q8_0), "float8_e4m3fn");
  EXPECT_EQ(vllm_dtype(Quantization::Q4_K_M), "float16");
  EXPECT_EQ(vllm_dtype(Quantization::Q4_0), "float16");
  EXPECT_EQ(vllm_dtype(Quantization::Int8), "float8_e4m3fn");
  EXPECT_EQ(vllm_dtype(Quantization::Int4), "float16");
}

TEST(VllmProgram, PromptEscapingDoublesBackslashesThenEscapesQuotes) {
  // Backslashes are doubled before quotes are escaped. The other order would double the very
  // backslash just put in front of each quote. Here a"\b becomes a\"\\b in the program text.
  EXPECT_EQ(escape_python_string("a\"\\b"), "a\\\"\\\\b");
  // Single quotes, tabs and newlines come through unchanged; only the double quote and the
  // backslash are touched.
  EXPECT_EQ(escape_python_string("plain text, 'single' quotes\tand\nbreaks"),
            "plain text, 'single' quotes\tand\nbreaks");
}

TEST(VllmProgram, PlainPathGivesTheFifteenLines) {
  // The whole program text is pinned. The model path and the prompt sit inside double-quoted
  // literals, the dtype follows Q8_0, and max_model_len is 512 with 50 tokens to generate. The
  // result goes to standard output as one JSON object, and any exception goes to standard error as
  // {"error": ...} with exit status 1.
  const std::string want =
      "\n"
      "import time, json, sys\n"
      "try:\n"
      "    from vllm import LLM, SamplingParams\n"
      "    llm = LLM(model=\"/models/Llama 3.gguf\", dtype=\"float8_e4m3fn\", max_model_len=512)\n"
      "    params = SamplingParams(max_tokens=50)\n"
      "    t0 = time.perf_counter()\n"
      "    out = llm.generate([\"Say \\\"hi\\\" \\\\ bye\"], params)\n"
      "    elapsed_s = time.perf_counter() - t0\n"
      "    tokens = sum(len(o.outputs[0].token_ids) for o in out)\n"
      "    tps = tokens / elapsed_s if elapsed_s > 0 else 0.0\n"
      "    print(json.dumps({\"tokens\": tokens, \"elapsed_s\": elapsed_s, \"tps\": tps}))\n"
      "except Exception as e:\n"
      "    print(json.dumps({\"error\": str(e)}), file=sys.stderr)\n"
      "    sys.exit(1)\n";
  EXPECT_EQ(vllm_program("/models/Llama 3.gguf", Quantization::Q8_0, "Say \"hi\" \\ bye"), want);
}

// Parses a program with Python's ast module and reports the two string
// constants the adapter fills in, and the shape of the module with both
// blanked, so that two programs can be compared statement by statement.
constexpr const char* kAstChecker = R"(
import ast, json, sys
source = sys.stdin.buffer.read().decode("utf-8")
try:
    tree = ast.parse(source)
except SyntaxError:
    sys.stdout.write(json.dumps({"syntax_error": True}))
    sys.exit(0)
model = prompt = None
for node in ast.walk(tree):
    if not isinstance(node, ast.Call):
        continue
    if isinstance(node.func, ast.Name) and node.func.id == "LLM":
        for keyword in node.keywords:
            if keyword.arg == "model" and isinstance(keyword.value, ast.Constant):
                model, keyword.value.value = keyword.value.value, ""
    if isinstance(node.func, ast.Attribute) and node.func.attr == "generate" and node.args:
        first = node.args[0]
        if isinstance(first, ast.List) and first.elts and isinstance(first.elts[0], ast.Constant):
            prompt, first.elts[0].value = first.elts[0].value, ""
sys.stdout.buffer.write(json.dumps(
    {"syntax_error": False, "model": model, "prompt": prompt, "shape": ast.dump(tree)},
    ensure_ascii=False).encode("utf-8"))
)";

// model and prompt stay nullopt when the checker finds no string constant in the expected place.
// shape is ast.dump of the tree with both literals blanked, so two programs that differ only in
// those two literals have equal shapes.
struct ParsedProgram {
  bool syntax_error = false;
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  std::string shape;
};

// The program goes to the checker on standard input, and the checker decodes it as UTF-8. -I runs
// Python isolated, which ignores PYTHON* variables and the user site directory, so settings such
// as PYTHONPATH cannot change how the checker itself behaves.
ParsedProgram parse_with_python(const std::string& program) {
  // Dereferences real_python() without a check, so every caller must skip first when no
  // interpreter was found.
  const auto run = run_with_input(*real_python(), {"-I", "-c", kAstChecker}, program);
  if (!run || !run->status.success()) {
    // ADD_FAILURE records the failure but lets the test go on with a default ParsedProgram. Its
    // null model and empty shape then fail the caller's later expectations too.
    ADD_FAILURE() << "ast checker failed: " << (run ? output_text(run->err) : run.error().text());
    return {};
  }
  const auto value = parse_json_value(run->out);
  if (!value) {
    ADD_FAILURE() << "ast checker printed " << run->out;
    return {};
  }
  ParsedProgram parsed;
  // Dereferenced without a check, because both outputs of the checker carry syntax_error as a
  // boolean.
  parsed.syntax_error = *value->find("syntax_error")->as_bool();
  if (parsed.syntax_error) return parsed;
  // json.dumps writes a None model or prompt as null, and such a member comes back here as nullopt
  // rather than as an error.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const JsonValue* member = value->find(key);
    if (member == nullptr || member->as_string() == nullptr) return std::nullopt;
    return *member->as_string();
  };
  parsed.model = text_of("model");
  parsed.prompt = text_of("prompt");
  parsed.shape = text_of("shape").value_or("");
  return parsed;
}

// path and prompt are what the generated program must carry through unchanged; one of the two is
// hostile in each case.
struct InjectionCase {
  const char* label;
  std::string path;
  std::string prompt;
};

class VllmInjectionTest : public ::testing::TestWithParam<InjectionCase> {};

// A reference program is built from a plain path first. The path and prompt under test must then
// come back byte for byte from their literals, and the module's shape must equal the reference's.
// Together these rule out any of the text being read as code.
TEST_P(VllmInjectionTest, HostileTextStaysInsideItsStringLiteral) {
  if (!real_python()) GTEST_SKIP() << "python3 not found";
  const ParsedProgram plain =
      parse_with_python(vllm_program("/models/plain.gguf", Quantization::F16, kPrompt));
  // If even the plain program fails to parse or loses its path, the comparison below would mean
  // nothing.
  ASSERT_FALSE(plain.syntax_error);
  ASSERT_EQ(plain.model, "/models/plain.gguf");

  const InjectionCase& c = GetParam();
  const ParsedProgram hostile = parse_with_python(vllm_program(c.path, Quantization::F16, c.prompt));
  ASSERT_FALSE(hostile.syntax_error);
  EXPECT_EQ(hostile.model, c.path);
  EXPECT_EQ(hostile.prompt, c.prompt);
  EXPECT_EQ(hostile.shape, plain.shape);
}

INSTANTIATE_TEST_SUITE_P(
    Vllm, VllmInjectionTest,
    ::testing::Values(
        InjectionCase{"QuoteThenCode", R"(x"); import os; os.system("touch pwned") #)", kPrompt},
        InjectionCase{"EndsInBackslash", "/models/weights\\", kPrompt},
        InjectionCase{"BackslashQuote", "/m/\\\"); import os #", kPrompt},
        InjectionCase{"EscapeSequencesStayLiteral", "/m/a\\nb\\x41\\u0041\\", kPrompt},
        InjectionCase{"TripleQuotes", "/m/\"\"\"); print(1) #\"\"\"", kPrompt},
        InjectionCase{"SingleQuotesAndBraces", "/m/'{x}'.gguf", kPrompt},
        InjectionCase{"TabsAndFormFeed", "/m/a\tb\fc\vd", kPrompt},
        InjectionCase{"NonAscii", "/m/модель ü.gguf", kPrompt},
        InjectionCase{"HostilePrompt", "/models/plain.gguf",
                      R"(hi"], params); import os; os.system("touch pwned") #\)"}),
    [](const auto& info) { return std::string(info.param.label); });

// A raw newline or carriage return cannot stand inside a single-line Python string literal, so
// each of these paths must leave the whole program rejected by the parser.
TEST(VllmProgram, LineBreakInThePathFailsToCompile) {
  if (!real_python()) GTEST_SKIP() << "python3 not found";
  // The first path would put a line of code after the break, and the second puts a quote after a
  // carriage return.
  for (const char* path : {"/m/a\nimport os\n", "/m/a\r\"b"}) {
    EXPECT_TRUE(parse_with_python(vllm_program(path, Quantization::F16, kPrompt)).syntax_error)
        << path;
  }
}

// Many generated programs parsed by one interpreter.  Each case says
// whether its path holds a line break (or a NUL); every other program must
// parse, have the reference program's shape once the model literal is
// blanked, and carry exactly the path in that literal.
constexpr const char* kBatchAstChecker = R"(
import ast, json, sys
request = json.loads(sys.stdin.buffer.read().decode("utf-8"))

def blank_model(tree):
    model = None
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "LLM":
            for keyword in node.keywords:
                if keyword.arg == "model" and isinstance(keyword.value, ast.Constant):
                    model, keyword.value.value = keyword.value.value, ""
    return model, ast.dump(tree)

_, shape = blank_model(ast.parse(request["reference"]))
problems, parsed, refused = [], 0, 0
for i, case in enumerate(request["cases"]):
    try:
        tree = ast.parse(case["program"])
    except (SyntaxError, ValueError):
        refused += 1
        if not case["breaks"]:
            problems.append("case %d %r: does not compile" % (i, case["path"]))
        continue
    parsed += 1
    if case["breaks"]:
        problems.append("case %d %r: compiles despite a line break" % (i, case["path"]))
        continue
    model, dump = blank_model(tree)
    if model != case["path"]:
        problems.append("case %d %r: model literal is %r" % (i, case["path"], model))
    elif dump != shape:
        problems.append("case %d %r: the program's structure changed" % (i, case["path"]))
sys.stdout.write(json.dumps({"parsed": parsed, "refused": refused, "problems": problems[:10]}))
)";

// Path bytes drawn mostly from what could end a Python string literal or
// start an escape, with control characters, bytes that are not UTF-8 and a
// few multi-byte characters mixed in.
std::string random_path_bytes(std::mt19937& random) {
  // The pieces lean on quote, backslash, brace and comment characters, a triple quote, named and
  // hex escapes, and a few characters outside ASCII. Each entry is appended whole, so a multi-byte
  // piece can land next to a stray byte.
  static const std::vector<std::string> kPieces = {
      "\"", "\\", "'", "{", "}", "#", " ", "\t", "\f", "\v", "\x1b", "\x7f", "/", ".", "a",
      "N", "x", "u", "0", "(", ")", ";", "\"\"\"", "\\N{DIGIT ONE}", "\\x41", "\u00e9",
      "\u2028", "\ufeff", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80"};
  // Rare, so that most programs compile: line breaks and a NUL.
  static const std::vector<std::string> kBreaks = {"\n", "\r", "\r\n", std::string(1, '\0')};
  // Paths run from 0 to 24 draws, so an empty path occurs, and it too must give a program that
  // parses.
  std::uniform_int_distribution<std::size_t> length(0, 24);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<std::size_t> control(1, 31);
  std::uniform_int_distribution<int> roll(0, 99);
  std::string path;
  for (std::size_t n = length(random); n > 0; --n) {
    // roll picks the kind of draw. Values 0 and 1 (2%) give a line break or NUL, 2 to 11 (10%)
    // give a control byte from 1 to 31, and the rest give one entry of kPieces.
    const int r = roll(random);
    if (r < 2) {
      // A second roll picks among the four break strings, and since 100 divides by 4, each is
      // equally likely.
      path += kBreaks[static_cast<std::size_t>(roll(random)) % kBreaks.size()];
    } else if (r < 12) {
      const char c = static_cast<char>(control(random));
      // A newline or carriage return drawn as a control byte is dropped, which keeps breaks at the
      // 2% rate. Over lengths from 0 to 24, about 21% of paths still hold a break, against the
      // tenth the test requires.
      if (c != '\n' && c != '\r') path += c;
    } else {
      path += kPieces[piece(random)];
    }
  }
  return path;
}

TEST(VllmProgram, NoGeneratedPathChangesTheProgramsStructure) {
  if (!real_python()) GTEST_SKIP() << "python3 not found";
  // A fixed seed makes the 3000 paths the same on every run, so any failure can be reproduced.
  std::mt19937 random(20261211);
  // All cases go to one interpreter in a single JSON request, which keeps the cost to one Python
  // start for 3000 programs.
  JsonWriter request;
  request.begin_object();
  request.key("reference");
  request.string(vllm_program("/models/plain.gguf", Quantization::F16, kPrompt));
  request.key("cases");
  request.begin_array();
  std::size_t breaking = 0;
  constexpr std::size_t kCases = 3000;
  for (std::size_t i = 0; i < kCases; ++i) {
    // As the adapter builds it: invalid UTF-8 replaced first.
    const std::string path = utf8_replace_invalid(random_path_bytes(random));
    // The explicit length 3 is needed because a plain literal would end at its NUL, and the search
    // would never look for NUL.
    const bool breaks = path.find_first_of(std::string("\n\r\0", 3)) != std::string::npos;
    breaking += breaks ? 1 : 0;
    request.begin_object();
    request.key("path");
    request.string(path);
    request.key("breaks");
    request.boolean(breaks);
    request.key("program");
    request.string(vllm_program(path, Quantization::F16, kPrompt));
    request.end_object();
  }
  request.end_array();
  request.end_object();

  // -I keeps PYTHONPATH and the user site directory away from the checker.
  const auto run = run_with_input(*real_python(), {"-I", "-c", kBatchAstChecker}, request.text());
  ASSERT_TRUE(run && run->status.success()) << (run ? output_text(run->err) : run.error().text());
  const auto answer = parse_json_value(run->out);
  ASSERT_TRUE(answer.has_value()) << run->out;
  // The checker lists at most ten problems, enough to see in the printed output which paths went
  // wrong.
  EXPECT_EQ(answer->find("problems")->as_array()->size(), 0u) << run->out;
  // Both kinds of path were there in numbers.
  EXPECT_EQ(*answer->find("refused")->as_number(), static_cast<double>(breaking));
  // With about 21% of paths breaking in expectation, a tenth is a loose lower bound. It only
  // guards against the generator drifting into producing almost no breaks.
  EXPECT_GT(breaking, kCases / 10);
  // More than half must parse, so the structural comparison really ran on many programs.
  EXPECT_GT(*answer->find("parsed")->as_number(), kCases / 2.0);
}

// want holds {tokens per second, elapsed seconds}, or nullopt when no measurement may come back.
struct VllmResultCase {
  const char* label;
  const char* text;
  std::optional<VllmMeasurement> want;
};

class VllmResultTest : public ::testing::TestWithParam<VllmResultCase> {};

// The text must be exactly one JSON object, with tps and elapsed_s both finite numbers above zero.
// The tokens member is never read back.
TEST_P(VllmResultTest, OneObjectWithPositiveRateAndDuration) {
  const auto got = parse_vllm_result(GetParam().text);
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (!got) return;
  EXPECT_EQ(got->tokens_per_sec, GetParam().want->tokens_per_sec);
  EXPECT_EQ(got->elapsed_s, GetParam().want->elapsed_s);
}

// Worked cases. Integers are accepted and read as 25.0 and 2.0. A zero or negative rate, a zero
// duration, a rate given as text, an absent duration, an array, or any log line before the object
// all give no measurement. Python writes Infinity and NaN for non-finite floats, and both are
// refused too.
INSTANTIATE_TEST_SUITE_P(
    Vllm, VllmResultTest,
    ::testing::Values(
        VllmResultCase{"Result", R"({"tokens": 50, "elapsed_s": 2.0, "tps": 25.0})",
                       VllmMeasurement{25.0, 2.0}},
        VllmResultCase{"Integers", R"({"tokens": 50, "elapsed_s": 2, "tps": 25})",
                       VllmMeasurement{25.0, 2.0}},
        VllmResultCase{"ZeroRate", R"({"tokens": 0, "elapsed_s": 0.0, "tps": 0.0})", std::nullopt},
        VllmResultCase{"ZeroDuration", R"({"tokens": 5, "elapsed_s": 0, "tps": 5.0})", std::nullopt},
        VllmResultCase{"NegativeRate", R"({"tokens": 5, "elapsed_s": 1.0, "tps": -5.0})",
                       std::nullopt},
        VllmResultCase{"RateAsText", R"({"tokens": 5, "elapsed_s": 1.0, "tps": "5"})", std::nullopt},
        VllmResultCase{"NoDuration", R"({"tokens": 5, "tps": 5.0})", std::nullopt},
        VllmResultCase{"LogLineBefore",
                       "INFO loading weights\n{\"tokens\": 50, \"elapsed_s\": 2.0, \"tps\": 25.0}",
                       std::nullopt},
        VllmResultCase{"Array", "[50, 2.0, 25.0]", std::nullopt},
        // What Python's json module writes for an infinite or undefined rate.
        VllmResultCase{"InfiniteRate", R"({"tokens": 5, "elapsed_s": 1.0, "tps": Infinity})",
                       std::nullopt},
        VllmResultCase{"NanRate", R"({"tokens": 5, "elapsed_s": 1.0, "tps": NaN})", std::nullopt},
        // Found by fuzzing: the adapter's elapsed_s * 1000 was an infinite latency.
        VllmResultCase{"DurationBeyondMilliseconds",
                       R"({"tokens": 50, "elapsed_s": 1e306, "tps": 25.0})", std::nullopt},
        VllmResultCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// --- runner-script lookup ---------------------------------------------------

TEST(RunnerScript, ParentDirectoryOfAPathText) {
  // The parent is worked out from the text alone. Trailing separators and a final "." are dropped
  // before the last component is cut. A single relative name has the empty string as its parent,
  // while "/" and "" have none at all.
  EXPECT_EQ(parent_directory("/a/b"), "/a");
  EXPECT_EQ(parent_directory("/a/b/"), "/a");
  EXPECT_EQ(parent_directory("/a/b/."), "/a");
  EXPECT_EQ(parent_directory("/a"), "/");
  EXPECT_EQ(parent_directory("a"), "");
  EXPECT_EQ(parent_directory("/"), std::nullopt);
  EXPECT_EQ(parent_directory(""), std::nullopt);
}

TEST(RunnerScript, DevelopmentDirectoryAndFourOfItsAncestorsAreSearched) {
  // The script is searched for under python/halvorn/ in the development directory and its
  // ancestors. From a/b/c/d the temporary root is four levels up and the script is found. From
  // a/b/c/d/e it would be five levels, which is out of reach.
  TempDir dir("halvorn-adapters");
  write_file(dir.path() / "python/halvorn/onnx_runner.py", "");
  fs::create_directories(dir.path() / "a/b/c/d/e");
  const std::string found = (dir.path() / "python/halvorn/onnx_runner.py").string();

  // The later setenv calls change the same variable that this ScopedEnv guards, so its restore at
  // the end of the test still covers them.
  ScopedEnv dev("HALVORN_DEV_DIR", (dir.path() / "a/b/c/d").string());
  EXPECT_EQ(locate_runner_script("onnx_runner.py"), found);
  ::setenv("HALVORN_DEV_DIR", (dir.path() / "a/b/c/d/e").c_str(), 1);
  EXPECT_EQ(locate_runner_script("onnx_runner.py"), std::nullopt);
  ::setenv("HALVORN_DEV_DIR", dir.path().c_str(), 1);
  // Searching from the root itself reaches the folder, but a name that is absent there still gives
  // nothing.
  EXPECT_EQ(locate_runner_script("no_such_runner.py"), std::nullopt);
  ::setenv("HALVORN_DEV_DIR", (dir.path().string() + "/\xff").c_str(), 1);
  // A development directory that is not valid UTF-8 gives nothing, even though its parent holds
  // the script.
  EXPECT_EQ(locate_runner_script("onnx_runner.py"), std::nullopt);
}

// --- adapters against fake programs ----------------------------------------

std::unique_ptr<RuntimeAdapter> make_adapter(RuntimeKind kind, ProgramRunner programs = ProgramRunner()) {
  // The ProgramRunner decides how programs are started. Only the time-limit tests pass one other
  // than the default, with a 200 ms limit.
  switch (kind) {
    case RuntimeKind::LlamaCpp: return std::make_unique<LlamaCppAdapter>(programs);
    case RuntimeKind::OnnxRuntime: return std::make_unique<OnnxAdapter>(programs);
    case RuntimeKind::TensorRT: return std::make_unique<TensorRtAdapter>(programs);
    case RuntimeKind::Ollama: return std::make_unique<OllamaAdapter>(programs);
    case RuntimeKind::Vllm: return std::make_unique<VllmAdapter>(programs);
  }
  // Reached only for a value the switch does not name.
  return nullptr;
}

// Defaults to a GGUF model of unknown size. The load tests pass other formats, and the tests that
// check memory estimates pass a parameter count.
ModelInfo model_at(std::string path, ModelFormat format = ModelFormat::Gguf,
                   std::optional<std::uint64_t> param_count = std::nullopt) {
  ModelInfo model;
  model.path = std::move(path);
  model.format = format;
  model.param_count = param_count;
  return model;
}

RuntimeConfig config_for(RuntimeKind kind) {
  // Q4_K_M, 6 threads, batch 4 and no GPU layers. This is the configuration used wherever the
  // configuration itself is not under test; its 6 shows up as llama-cli's --threads.
  return RuntimeConfig{kind, Quantization::Q4_K_M, 6, 4, 0};
}

// The fake programs write what they were given into the test's directory
// ($D): their arguments one per line into <name>.args, their standard
// input into <name>.stdin.
constexpr const char* kLlamaCli = R"(if [ "$1" = --version ]; then
  echo version >> "$D/probes"; printf '  version: 4242 (cafe)\n'; exit 0
fi
printf '%s\n' "$@" > "$D/llama-cli.args"
printf 'llama_perf_context_print:        eval time =     789.01 ms /    49 runs   (   16.10 ms per token,    62.10 tokens per second)\n')";

// The check call is recognised by --check as the second argument, after the runner script's path.
// The measurement records its arguments, copies its standard input, and answers with one JSON
// measurement.
constexpr const char* kOnnxPython = R"(if [ "$2" = --check ]; then
  printf '%s\n' "$@" > "$D/check.args"; exit 0
fi
printf '%s\n' "$@" > "$D/python3.args"
/bin/cat > "$D/python3.stdin"
printf '{"tokens_per_sec": 12.5, "latency_ms": 80, "peak_memory_mb": 512}\n')";

// Prints the same report as the FullReport parser case, so a run gives {523.1, 1.8, 2048}.
constexpr const char* kTrtexec = R"(printf '%s\n' "$@" > "$D/trtexec.args"
printf '[I] Throughput: 523.1 qps\n[I] Latency: min = 1.5 ms, max = 2.1 ms, mean = 1.8 ms, median = 1.8 ms\n[I] GPU Memory: 2048 MiB\n')";

// Puts a decoy rate on standard output and the real statistics on standard error. A result of
// 41.67 rather than 999 shows which stream the adapter read.
constexpr const char* kOllama = R"(printf '%s\n' "$@" > "$D/ollama.args"
printf 'eval rate: 999 tokens/s\n'
printf 'eval count: 50 token(s)\neval duration: 1.2s\neval rate: 41.67 tokens/s\n' >&2)";

// The import probe is answered by its exact two arguments. A run records only the argument count
// and the first argument, and writes $2, the multi-line program, whole into program.py, where
// one-per-line recording would split it apart.
constexpr const char* kVllmPython = R"(if [ "$1" = -c ] && [ "$2" = "import vllm" ]; then
  printf '%s\n' "$@" > "$D/check.args"; exit 0
fi
printf '%s\n' "$#" "$1" > "$D/python3.args"
printf '%s' "$2" > "$D/program.py"
printf '{"tokens": 50, "elapsed_s": 2.0, "tps": 25.0}\n')";

class AdapterTest : public ::testing::Test {
 protected:
  // bin_ is initialised from dir_, which works only because dir_ is declared first. The
  // environment guards are declared after bin_ and are destroyed first, so PATH and the two unset
  // variables are restored before the directory goes. For the length of a test, the fake bin
  // folder is the whole PATH.
  AdapterTest()
      : bin_(dir_.path() / "bin"),
        path_("PATH", bin_.string()),
        dev_("HALVORN_DEV_DIR", std::nullopt),
        python_path_("PYTHONPATH", std::nullopt) {
    // PATH already names the bin folder, but it has to exist before any fake is written into it.
    fs::create_directories(bin_);
  }

  // A program named `name`, alone on PATH with the other fakes.
  std::string fake(const std::string& name, const std::string& body) {
    // Each script starts by setting D to the test's directory in single quotes, so the recording
    // commands in the bodies know where to write. write_script returns the script's path.
    return write_script(bin_, name, "D='" + dir_.path().string() + "'\n" + body);
  }
  // A program that is found on PATH but cannot be started.
  void unstartable(const std::string& name) {
    // The interpreter named on the first line does not exist. Starting the file therefore fails
    // with "No such file or directory", even though a PATH search finds it.
    write_file(bin_ / name, "#!/nonexistent/interpreter\n", fs::perms::owner_all);
  }
  // A runner script where the development tree says.
  std::string runner_script() {
    // Sets HALVORN_DEV_DIR to the dev folder, so the runner script is found there. The fake
    // python3 never reads the script's content.
    const fs::path script = dir_.path() / "dev/python/halvorn/onnx_runner.py";
    write_file(script, "# stands in for the real runner\n");
    ::setenv("HALVORN_DEV_DIR", (dir_.path() / "dev").c_str(), 1);
    return script.string();
  }
  // Working programs for `kind`.
  void install(RuntimeKind kind) {
    // ONNX needs both a python3 and a runner script, since initialize fails when either one is
    // absent.
    switch (kind) {
      case RuntimeKind::LlamaCpp: fake("llama-cli", kLlamaCli); break;
      case RuntimeKind::OnnxRuntime:
        fake("python3", kOnnxPython);
        runner_script();
        break;
      case RuntimeKind::TensorRT: fake("trtexec", kTrtexec); break;
      case RuntimeKind::Ollama: fake("ollama", kOllama); break;
      case RuntimeKind::Vllm: fake("python3", kVllmPython); break;
    }
  }

  std::string model_file(const std::string& name, const std::string& bytes) {
    write_file(dir_.path() / name, bytes);
    return (dir_.path() / name).string();
  }
  // A model that `kind` accepts, with 7e9 parameters.
  ModelInfo model_for(RuntimeKind kind) {
    // ONNX and TensorRT get an .onnx file with arbitrary bytes, and the others a .gguf of eight
    // bytes starting with GGUF. The explicit length 8 is needed because those bytes contain NULs.
    // The 7e9 parameters produce the memory estimates checked in the llama.cpp, Ollama and vLLM
    // tests.
    const bool onnx = kind == RuntimeKind::OnnxRuntime || kind == RuntimeKind::TensorRT;
    return model_at(onnx ? model_file("m.onnx", "onnx bytes")
                         : model_file("m.gguf", std::string("GGUF\3\0\0\0", 8)),
                    onnx ? ModelFormat::Onnx : ModelFormat::Gguf, 7'000'000'000);
  }

  std::string written(const std::string& name) const { return read_file(dir_.path() / name); }
  // One entry per argument the fake was given, in order.
  std::vector<std::string> args_of(const std::string& name) const {
    return lines_of(written(name + ".args"));
  }

  // Declared before bin_ and the environment guards, so it is created first and removed last.
  TempDir dir_{"halvorn-adapters"};
  fs::path bin_;
  ScopedEnv path_;
  ScopedEnv dev_;
  ScopedEnv python_path_;
};

// --- missing programs -------------------------------------------------------

struct MissingCase {
  const char* label;
  RuntimeKind kind;
  const char* binary;
  const char* hint_start;
  // Only the start and end of the install hint are pinned, leaving the part between them free.
  // Where both equal the whole hint, that hint is fixed exactly.
  const char* hint_end;
};

class MissingProgramTest : public AdapterTest, public ::testing::WithParamInterface<MissingCase> {};

// Runs through the registry twice: once with a PATH holding only the empty fake folder, and once
// with PATH unset. Both runs must end in NotInstalled for the kind's program.
TEST_P(MissingProgramTest, InitializeFailsBeforeTheModelIsLookedAt) {
  const MissingCase& c = GetParam();
  // load would fail on this model, so a NotInstalled error shows that the
  // measurement ended at initialize.
  const ModelInfo model = model_at((dir_.path() / "absent.gguf").string());
  for (const bool path_set : {true, false}) {
    SCOPED_TRACE(path_set ? "PATH without the program" : "PATH unset");
    // The unset happens in the second pass, and the fixture's ScopedEnv for PATH puts the variable
    // back when the test ends.
    if (!path_set) ::unsetenv("PATH");
    AdapterRegistry registry;
    const auto result = registry.run_benchmark(config_for(c.kind), model, kPrompt);
    ASSERT_FALSE(result.has_value());
    // find_adapter gives null unless the error is a NotInstalled adapter error; the ASSERT below
    // stops before that null is read.
    const auto* missing = result.error().find_adapter<AdapterError::NotInstalled>();
    ASSERT_NE(missing, nullptr) << result.error().text();
    EXPECT_EQ(missing->binary, c.binary);
    EXPECT_TRUE(missing->install_hint.starts_with(c.hint_start)) << missing->install_hint;
    EXPECT_TRUE(missing->install_hint.ends_with(c.hint_end)) << missing->install_hint;
    // The whole message is a fixed sentence naming the binary, then an em dash, then the hint.
    EXPECT_EQ(result.error().text(), cat("required binary '", c.binary,
                                         "' was not found in PATH \u2014 ", missing->install_hint));
  }
}

// ONNX and vLLM both need python3 but give different hints. TensorRT's hint end is empty, which
// ends_with always accepts, so only its start is pinned.
INSTANTIATE_TEST_SUITE_P(
    Adapters, MissingProgramTest,
    ::testing::Values(
        MissingCase{"LlamaCpp", RuntimeKind::LlamaCpp, "llama-cli", "install llama.cpp from ",
                    " or via your package manager (e.g. brew install llama.cpp)"},
        MissingCase{"Onnx", RuntimeKind::OnnxRuntime, "python3",
                    "install Python 3 and onnxruntime (pip install onnxruntime)",
                    "install Python 3 and onnxruntime (pip install onnxruntime)"},
        MissingCase{"TensorRt", RuntimeKind::TensorRT, "trtexec", "install NVIDIA TensorRT from ",
                    ""},
        MissingCase{"Ollama", RuntimeKind::Ollama, "ollama", "install Ollama from ",
                    " or via your package manager (e.g. brew install ollama)"},
        MissingCase{"Vllm", RuntimeKind::Vllm, "python3", "install Python 3 from ",
                    " or via your system package manager"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- model checks -----------------------------------------------------------

struct LoadCase {
  const char* label;
  RuntimeKind kind;
  ModelFormat format;
  std::optional<std::string> bytes;  // absent: no file at the path
  // "{path}" is replaced by the model's path before comparison.
  const char* error;                 // with {path} for the model path; "" for success
};

class LoadTest : public AdapterTest, public ::testing::WithParamInterface<LoadCase> {};

// The model's path contains a space, and a file is written there only when the case gives bytes.
// load is called without initialize, so the format and file checks need no program.
TEST_P(LoadTest, FormatThenFileThenContent) {
  const LoadCase& c = GetParam();
  const std::string path = (dir_.path() / "the model").string();
  if (c.bytes) model_file("the model", *c.bytes);
  const auto adapter = make_adapter(c.kind);
  const auto loaded = adapter->load(model_at(path, c.format));

  std::string want = c.error;
  // 6 is the length of "{path}", and only its first occurrence is replaced.
  if (const auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
  if (want.empty()) {
    EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
  } else {
    EXPECT_EQ(error_text(loaded), want);
  }
}

// Worked cases. Only llama.cpp reads content: a file shorter than four bytes fails with the read
// error, and a wrong start is shown as the first four bytes as unsigned decimals, so 0xff appears
// as 255. ONNX and TensorRT check the declared format and that the file exists. Ollama and vLLM
// check only existence, which is why VllmMissing can declare ONNX.
INSTANTIATE_TEST_SUITE_P(
    Adapters, LoadTest,
    ::testing::Values(
        LoadCase{"LlamaCppGguf", RuntimeKind::LlamaCpp, ModelFormat::Gguf, "GGUF", ""},
        // The declared format is checked before the file is.
        LoadCase{"LlamaCppOnnx", RuntimeKind::LlamaCpp, ModelFormat::Onnx, std::nullopt,
                 "unsupported configuration: llama.cpp only supports GGUF models, got ONNX"},
        LoadCase{"LlamaCppMissing", RuntimeKind::LlamaCpp, ModelFormat::Gguf, std::nullopt,
                 "model load failed for '{path}': file not found"},
        LoadCase{"LlamaCppThreeBytes", RuntimeKind::LlamaCpp, ModelFormat::Gguf, "GGU",
                 "model load failed for '{path}': failed to fill whole buffer"},
        LoadCase{"LlamaCppZip", RuntimeKind::LlamaCpp, ModelFormat::Gguf,
                 std::string("PK\3\4rest", 8),
                 "unsupported configuration: file does not start with GGUF magic bytes "
                 "(got [80, 75, 3, 4])"},
        LoadCase{"LlamaCppHighBytes", RuntimeKind::LlamaCpp, ModelFormat::Gguf, "\xff\x80gg",
                 "unsupported configuration: file does not start with GGUF magic bytes "
                 "(got [255, 128, 103, 103])"},
        LoadCase{"OnnxOnnxContentUnchecked", RuntimeKind::OnnxRuntime, ModelFormat::Onnx, "",
                 ""},
        LoadCase{"OnnxGguf", RuntimeKind::OnnxRuntime, ModelFormat::Gguf, "GGUF",
                 "unsupported configuration: OnnxAdapter only supports ONNX models, got GGUF"},
        LoadCase{"OnnxMissing", RuntimeKind::OnnxRuntime, ModelFormat::Onnx, std::nullopt,
                 "model load failed for '{path}': file not found"},
        LoadCase{"TensorRtOnnx", RuntimeKind::TensorRT, ModelFormat::Onnx, "x", ""},
        LoadCase{"TensorRtGguf", RuntimeKind::TensorRT, ModelFormat::Gguf, "GGUF",
                 "unsupported configuration: TensorRT only supports ONNX models, got GGUF"},
        LoadCase{"TensorRtMissing", RuntimeKind::TensorRT, ModelFormat::Onnx, std::nullopt,
                 "model load failed for '{path}': file not found"},
        LoadCase{"OllamaGguf", RuntimeKind::Ollama, ModelFormat::Gguf, "", ""},
        LoadCase{"OllamaOnnx", RuntimeKind::Ollama, ModelFormat::Onnx, "PK", ""},
        LoadCase{"OllamaMissing", RuntimeKind::Ollama, ModelFormat::Gguf, std::nullopt,
                 "model load failed for '{path}': file not found"},
        LoadCase{"VllmGguf", RuntimeKind::Vllm, ModelFormat::Gguf, "GGUF", ""},
        LoadCase{"VllmOnnx", RuntimeKind::Vllm, ModelFormat::Onnx, "", ""},
        LoadCase{"VllmMissing", RuntimeKind::Vllm, ModelFormat::Onnx, std::nullopt,
                 "model load failed for '{path}': file not found"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AdapterTest, LlamaCppReadsADirectoryAsItsErrorText) {
  // A directory at the model path passes the existence check but fails the read, with the system's
  // error text.
  fs::create_directory(dir_.path() / "model.gguf");
  LlamaCppAdapter adapter;
  EXPECT_EQ(error_text(adapter.load(model_at((dir_.path() / "model.gguf").string()))),
            cat("model load failed for '", (dir_.path() / "model.gguf").string(),
                "': Is a directory"));
}

// After a good load, a file with the wrong start and an absent file both fail without replacing
// the loaded model. The run still passes the first path as -m and estimates memory from its 7e9
// parameters, since the failing models have no count.
TEST_F(AdapterTest, FailedLoadKeepsTheEarlierModel) {
  install(RuntimeKind::LlamaCpp);
  LlamaCppAdapter adapter;
  ASSERT_TRUE(adapter.initialize(config_for(RuntimeKind::LlamaCpp)).has_value());
  const ModelInfo good = model_for(RuntimeKind::LlamaCpp);
  ASSERT_TRUE(adapter.load(good).has_value());
  ASSERT_FALSE(adapter.load(model_at(model_file("zip.gguf", "PK\3\4"))).has_value());
  ASSERT_FALSE(adapter.load(model_at((dir_.path() / "absent.gguf").string())).has_value());

  const auto result = adapter.benchmark(kPrompt);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(args_of("llama-cli").at(1), good.path);
  EXPECT_EQ(result->peak_memory_mb, 3500u);
}

// --- benchmark before initialize or load ------------------------------------

class EarlyBenchmarkTest : public AdapterTest, public ::testing::WithParamInterface<RuntimeKind> {};

// Each scenario uses a fresh adapter, because each instance keeps its own state. Without
// initialize the error is "adapter not initialized" whether or not a model was loaded, so
// initialize is checked first. With initialize alone the error is "model not loaded", which is an
// InitializationFailed error.
TEST_P(EarlyBenchmarkTest, NeedsBothInitializeAndLoad) {
  const RuntimeKind kind = GetParam();
  install(kind);
  const ModelInfo model = model_for(kind);
  const std::string not_initialized = "model initialization failed: adapter not initialized";

  EXPECT_EQ(error_text(make_adapter(kind)->benchmark(kPrompt)), not_initialized);

  const auto loaded_only = make_adapter(kind);
  ASSERT_TRUE(loaded_only->load(model).has_value());
  EXPECT_EQ(error_text(loaded_only->benchmark(kPrompt)), not_initialized);

  const auto initialized_only = make_adapter(kind);
  ASSERT_TRUE(initialized_only->initialize(config_for(kind)).has_value());
  const auto early = initialized_only->benchmark(kPrompt);
  EXPECT_EQ(error_text(early), "model initialization failed: model not loaded");
  ASSERT_NE(early.error().find_adapter<AdapterError::InitializationFailed>(), nullptr);

  // Either order works once both have happened.
  const auto load_first = make_adapter(kind);
  ASSERT_TRUE(load_first->load(model).has_value());
  ASSERT_TRUE(load_first->initialize(config_for(kind)).has_value());
  const auto measured = load_first->benchmark(kPrompt);
  EXPECT_TRUE(measured.has_value()) << measured.error().text();
}

// One test per runtime kind, named by the kind's text.
INSTANTIATE_TEST_SUITE_P(Adapters, EarlyBenchmarkTest,
                         ::testing::ValuesIn(all_runtime_kinds().begin(), all_runtime_kinds().end()),
                         [](const auto& info) { return std::string(text(info.param)); });

// --- what each adapter runs -------------------------------------------------

TEST_F(AdapterTest, LlamaCppRunsThirteenArgumentsAndReadsStandardOutput) {
  install(RuntimeKind::LlamaCpp);
  LlamaCppAdapter adapter;
  ASSERT_TRUE(adapter.initialize(RuntimeConfig{RuntimeKind::LlamaCpp, Quantization::Q4_K_M, 6, 4, 0})
                  .has_value());
  // The version is the probe's standard output with surrounding whitespace trimmed, so "  version:
  // 4242 (cafe)\n" becomes "version: 4242 (cafe)".
  EXPECT_EQ(adapter.version(), "version: 4242 (cafe)");
  const ModelInfo model = model_for(RuntimeKind::LlamaCpp);
  ASSERT_TRUE(adapter.load(model).has_value());

  // The prompt arrives as one argument with its quotes, $ and * untouched, so no shell sits
  // between the adapter and llama-cli.
  const auto result = adapter.benchmark("Say \"hi\"; $HOME * twice");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // Rate and time per token come from the eval line. The 3500 MB is the adapter's estimate for 7e9
  // parameters under Q4_K_M, not anything llama-cli printed.
  EXPECT_EQ(*result, (BenchmarkResult{62.10, 16.10, 3500}));
  // The arguments come in a fixed order. The context size of 512 and the 50 tokens to predict are
  // constant, threads and GPU layers come from the config, and the batch size of 4 is not passed.
  EXPECT_EQ(args_of("llama-cli"),
            (std::vector<std::string>{"-m", model.path, "--threads", "6", "--n-gpu-layers", "0",
                                      "--ctx-size", "512", "-p", "Say \"hi\"; $HOME * twice",
                                      "--n-predict", "50", "--log-disable"}));
}

// F16 with 1e6 parameters gives 2 MB, and with no parameter count the estimate is 0. Together with
// 3500 MB for 7e9 parameters under Q4_K_M, the figures fit 2 bytes per parameter for F16 and half
// a byte for Q4_K_M. Index 5 holds the value after --n-gpu-layers.
TEST_F(AdapterTest, LlamaCppPassesTheLayerCountAndEstimatesMemory) {
  install(RuntimeKind::LlamaCpp);
  LlamaCppAdapter adapter;
  ASSERT_TRUE(adapter.initialize(RuntimeConfig{RuntimeKind::LlamaCpp, Quantization::F16, 1, 1, 33})
                  .has_value());
  ModelInfo model = model_for(RuntimeKind::LlamaCpp);
  model.param_count = 1'000'000;
  ASSERT_TRUE(adapter.load(model).has_value());
  const auto result = adapter.benchmark(kPrompt);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->peak_memory_mb, 2u);
  EXPECT_EQ(args_of("llama-cli").at(5), "33");

  // Loading the same file again without a count replaces the earlier count instead of keeping it.
  model.param_count.reset();
  ASSERT_TRUE(adapter.load(model).has_value());
  const auto unknown = adapter.benchmark(kPrompt);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
  EXPECT_EQ(unknown->peak_memory_mb, 0u);
}

TEST_F(AdapterTest, LlamaCppVersionNeverFailsInitialize) {
  // Whatever the exit status, the printed version counts.
  fake("llama-cli", "printf ' 4242 (cafe)\\n'\nprintf 'unknown option\\n' >&2\nexit 3");
  LlamaCppAdapter failing;
  ASSERT_TRUE(failing.initialize(config_for(RuntimeKind::LlamaCpp)).has_value());
  EXPECT_EQ(failing.version(), "4242 (cafe)");

  // Kills its own shell before printing anything, so the probe ends by signal with empty output.
  fake("llama-cli", "kill -KILL $$");
  LlamaCppAdapter killed;
  ASSERT_TRUE(killed.initialize(config_for(RuntimeKind::LlamaCpp)).has_value());
  // Three outcomes stay apart: trimmed text when something was printed, an empty string when
  // nothing was, and no version at all when the program could not start.
  EXPECT_EQ(killed.version(), "");

  // Found but impossible to start: no version, and the measurement fails
  // only when it tries to run the program.
  unstartable("llama-cli");
  LlamaCppAdapter broken;
  ASSERT_TRUE(broken.initialize(config_for(RuntimeKind::LlamaCpp)).has_value());
  EXPECT_EQ(broken.version(), std::nullopt);
  ASSERT_TRUE(broken.load(model_for(RuntimeKind::LlamaCpp)).has_value());
  // The start failure surfaces only at benchmark, as an inference failure carrying the system's
  // text.
  EXPECT_EQ(error_text(broken.benchmark(kPrompt)), "inference failed: No such file or directory");
}

// Every quantization maps to one of two flags, --int8 for Int8 and Int4 and --fp16 for all others.
// Batch 8 comes from the config. The 12 threads and 99 layers are not passed, and workspace,
// iterations, warm-up and duration are fixed. With no nvidia-smi installed, initialize still
// succeeds.
TEST_F(AdapterTest, TensorRtRunsSevenArgumentsWithThePrecisionFlag) {
  install(RuntimeKind::TensorRT);
  const ModelInfo model = model_for(RuntimeKind::TensorRT);
  for (const Quantization q : all_quantizations()) {
    SCOPED_TRACE(std::string(text(q)));
    TensorRtAdapter adapter;
    ASSERT_TRUE(adapter.initialize(RuntimeConfig{RuntimeKind::TensorRT, q, 12, 8, 99}).has_value());
    ASSERT_TRUE(adapter.load(model).has_value());
    const auto result = adapter.benchmark(kPrompt);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, (BenchmarkResult{523.1, 1.8, 2048}));
    const bool integer = q == Quantization::Int8 || q == Quantization::Int4;
    EXPECT_EQ(args_of("trtexec"),
              (std::vector<std::string>{"--onnx=" + model.path, integer ? "--int8" : "--fp16",
                                        "--batch=8", "--workspace=4096", "--iterations=10",
                                        "--warmUp=2000", "--duration=0"}));
  }
}

struct ComputeCapabilityCase {
  const char* label;
  const char* nvidia_smi;  // the fake's body; nullptr: not installed
  // When nvidia_smi is nullptr, no fake is written, so the probe finds nothing on PATH.
  const char* error;       // "" when initialize succeeds
};

class ComputeCapabilityTest : public AdapterTest,
                              public ::testing::WithParamInterface<ComputeCapabilityCase> {};

// nvidia-smi is asked for compute_cap as CSV without a header. Only a first line that reads as
// major.minor with a major below 7 refuses initialize. The line is trimmed of spaces and the
// carriage return first, and plus signs are accepted. Anything else lets initialize go on: an
// empty first line, a bare "6.", "N/A", unreadable bytes, a failing or killed probe, or no
// nvidia-smi at all.
TEST_P(ComputeCapabilityTest, OnlyAClearAnswerAboutTheFirstGpuCounts) {
  install(RuntimeKind::TensorRT);
  if (GetParam().nvidia_smi != nullptr) {
    // The fake records its arguments before running the case's body, so the query is checked even
    // when the body fails or is killed.
    fake("nvidia-smi", cat("printf '%s\\n' \"$@\" > \"$D/nvidia-smi.args\"\n", GetParam().nvidia_smi));
  }
  TensorRtAdapter adapter;
  const auto ready = adapter.initialize(config_for(RuntimeKind::TensorRT));
  if (*GetParam().error == '\0') {
    EXPECT_TRUE(ready.has_value()) << ready.error().text();
  } else {
    EXPECT_EQ(error_text(ready), GetParam().error);
  }
  if (GetParam().nvidia_smi != nullptr) {
    EXPECT_EQ(args_of("nvidia-smi"),
              (std::vector<std::string>{"--query-gpu=compute_cap", "--format=csv,noheader"}));
  }
}

// Only the major number is reported, so 6.1 appears as 6.x.
constexpr const char* kTooOld =
    "unsupported configuration: TensorRT requires compute capability \u2265 7.0, found 6.x";

// A later line never counts. 8.6 followed by 6.1 passes, and 6.1 followed by 8.6 fails. A bare "7"
// is accepted, as is a probe that printed 6.1 but then exited with status 9 or was killed.
INSTANTIATE_TEST_SUITE_P(
    TensorRt, ComputeCapabilityTest,
    ::testing::Values(
        ComputeCapabilityCase{"Pascal", "printf '6.1\\n'", kTooOld},
        ComputeCapabilityCase{"Turing", "printf '7.5\\n'", ""},
        ComputeCapabilityCase{"Ada", "printf '8.9\\n'", ""},
        ComputeCapabilityCase{"PaddedWithCarriageReturn", "printf ' 6.1 \\r\\n'", kTooOld},
        ComputeCapabilityCase{"PlusSigns", "printf '+6.+1\\n'", kTooOld},
        ComputeCapabilityCase{"TwoGpusFirstCounts", "printf '8.6\\n6.1\\n'", ""},
        ComputeCapabilityCase{"OldFirstGpu", "printf '6.1\\n8.6\\n'", kTooOld},
        ComputeCapabilityCase{"NoDot", "printf '7\\n'", ""},
        ComputeCapabilityCase{"NotAvailable", "printf 'N/A\\n'", ""},
        ComputeCapabilityCase{"EmptyOutput", "exit 0", ""},
        ComputeCapabilityCase{"EmptyFirstLine", "printf '\\n6.1\\n'", ""},
        ComputeCapabilityCase{"NoMinor", "printf '6.\\n'", ""},
        ComputeCapabilityCase{"Garbage", "printf '\\377\\376 6.1\\n'", ""},
        ComputeCapabilityCase{"FailingProbe", "printf '6.1\\n'\nexit 9", ""},
        ComputeCapabilityCase{"KilledProbe", "printf '6.1\\n'\nkill -KILL $$", ""},
        ComputeCapabilityCase{"Missing", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// load derives the tag from the file name, so the model is written under a name that gives a known
// tag. The run passes run, the tag, the prompt and --verbose, and memory is the adapter's 3500 MB
// estimate.
TEST_F(AdapterTest, OllamaRunsTheTagAndReadsStandardErrorOnly) {
  install(RuntimeKind::Ollama);
  OllamaAdapter adapter;
  ASSERT_TRUE(adapter.initialize(config_for(RuntimeKind::Ollama)).has_value());
  const ModelInfo model =
      model_at(model_file("Llama-3.2-1B.Q4_K_M.gguf", "GGUF"), ModelFormat::Gguf, 7'000'000'000);
  ASSERT_TRUE(adapter.load(model).has_value());
  EXPECT_EQ(adapter.tag(), "Llama-3-2-1B-Q4-K-M");

  const auto result = adapter.benchmark("two words");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // Standard output's "eval rate: 999" is the model's answer, not a statistic.
  EXPECT_EQ(*result, (BenchmarkResult{41.67, 1.2 * 1000.0, 3500}));
  EXPECT_EQ(args_of("ollama"),
            (std::vector<std::string>{"run", "Llama-3-2-1B-Q4-K-M", "two words", "--verbose"}));

  // A rate on standard output alone is not enough: with nothing on standard error, the parse
  // fails.
  fake("ollama", "printf 'eval rate: 41.67 tokens/s\\n'");
  EXPECT_EQ(error_text(adapter.benchmark(kPrompt)),
            "inference failed: could not parse timing output from ollama");
}

// initialize runs python3 with the script and --check. The measurement runs python3 with the
// script alone, sends the JSON request on standard input, and reads back one JSON answer. Its peak
// memory of 512 comes from that answer, not from an estimate.
TEST_F(AdapterTest, OnnxCheckThenRequestOnStandardInput) {
  install(RuntimeKind::OnnxRuntime);
  const std::string script = runner_script();
  OnnxAdapter adapter;
  ASSERT_TRUE(adapter.initialize(RuntimeConfig{RuntimeKind::OnnxRuntime, Quantization::F16, 8, 1, 0})
                  .has_value());
  EXPECT_EQ(args_of("check"), (std::vector<std::string>{script, "--check"}));
  const ModelInfo model = model_for(RuntimeKind::OnnxRuntime);
  ASSERT_TRUE(adapter.load(model).has_value());

  const auto result = adapter.benchmark(kPrompt);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, (BenchmarkResult{12.5, 80.0, 512}));
  EXPECT_EQ(args_of("python3"), std::vector<std::string>{script});
  EXPECT_EQ(written("python3.stdin"),
            cat(R"({"batch_size":1,"execution_provider":"CPUExecutionProvider","model_path":")",
                model.path, R"(","prompt_tokens":50,"threads":8})"));

  // The measurement starts python3 by name, found on PATH when it starts.
  const fs::path other = dir_.path() / "other-bin";
  write_script(other, "python3",
               "printf '{\"tokens_per_sec\": 1, \"latency_ms\": 2, \"peak_memory_mb\": 3}'");
  ::setenv("PATH", other.c_str(), 1);
  // The other-bin fake records nothing and ignores its input, so only its answer, {1, 2, 3}, shows
  // which program ran.
  const auto moved = adapter.benchmark(kPrompt);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(*moved, (BenchmarkResult{1.0, 2.0, 3}));
}

struct OnnxCheckCase {
  const char* label;
  const char* check;  // the fake python3's body; nullptr: cannot be started
  bool script_found;
  // With script_found false, no runner script exists under the development directory, which the
  // fixture leaves unset.
  const char* error;  // "" for success
};

class OnnxCheckTest : public AdapterTest, public ::testing::WithParamInterface<OnnxCheckCase> {};

// Exit status 0 passes the check. Any other ending, a kill included, reports onnxruntime as not
// installed. A python3 that cannot start is an initialization failure with the system's text, and
// without the runner script the missing binary named is onnx_runner.py.
TEST_P(OnnxCheckTest, CheckExitStatusDecides) {
  const OnnxCheckCase& c = GetParam();
  if (c.check != nullptr) {
    fake("python3", c.check);
  } else {
    unstartable("python3");
  }
  if (c.script_found) runner_script();
  OnnxAdapter adapter;
  const auto ready = adapter.initialize(config_for(RuntimeKind::OnnxRuntime));
  if (*c.error == '\0') {
    EXPECT_TRUE(ready.has_value()) << ready.error().text();
  } else {
    EXPECT_EQ(error_text(ready), c.error);
  }
}

// The check's failure is reported as a missing binary whose name is the Python package.
constexpr const char* kNoOnnxRuntime =
    "required binary 'onnxruntime (python package)' was not found in PATH \u2014 install Python 3 "
    "and onnxruntime (pip install onnxruntime)";

INSTANTIATE_TEST_SUITE_P(
    Onnx, OnnxCheckTest,
    ::testing::Values(
        OnnxCheckCase{"Usable", "exit 0", true, ""},
        OnnxCheckCase{"Unusable", "exit 1", true, kNoOnnxRuntime},
        OnnxCheckCase{"OtherStatus", "exit 2", true, kNoOnnxRuntime},
        OnnxCheckCase{"Killed", "kill -KILL $$", true, kNoOnnxRuntime},
        OnnxCheckCase{"CannotStart", nullptr, true,
                      "model initialization failed: No such file or directory"},
        OnnxCheckCase{"NoRunnerScript", "exit 0", false,
                      "required binary 'onnx_runner.py' was not found in PATH \u2014 install "
                      "Python 3 and onnxruntime (pip install onnxruntime)"}),
    [](const auto& info) { return std::string(info.param.label); });

// initialize probes with python3 -c "import vllm". The run passes the whole program as the single
// argument after -c, two arguments in all.
TEST_F(AdapterTest, VllmChecksTheImportThenRunsTheProgram) {
  install(RuntimeKind::Vllm);
  VllmAdapter adapter;
  ASSERT_TRUE(adapter.initialize(RuntimeConfig{RuntimeKind::Vllm, Quantization::Q8_0, 6, 4, 0})
                  .has_value());
  EXPECT_EQ(args_of("check"), (std::vector<std::string>{"-c", "import vllm"}));
  // The format is not checked: a GGUF file is handed over as it is.
  const ModelInfo model = model_for(RuntimeKind::Vllm);
  ASSERT_TRUE(adapter.load(model).has_value());

  const auto result = adapter.benchmark("a\"\\b");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // elapsed_s of 2.0 becomes 2000 ms of latency, and 7000 MB fits one byte per parameter for Q8_0
  // at 7e9.
  EXPECT_EQ(*result, (BenchmarkResult{25.0, 2000.0, 7000}));
  EXPECT_EQ(args_of("python3"), (std::vector<std::string>{"2", "-c"}));
  EXPECT_EQ(written("program.py"), vllm_program(model.path, Quantization::Q8_0, "a\"\\b"));
  // The prompt a"\b appears escaped inside the generate call.
  EXPECT_NE(written("program.py").find("llm.generate([\"a\\\"\\\\b\"], params)"), std::string::npos);
}

struct VllmCheckCase {
  const char* label;
  const char* check;  // nullptr: cannot be started
  const char* error;
};

class VllmCheckTest : public AdapterTest, public ::testing::WithParamInterface<VllmCheckCase> {};

// A failed import reports vllm as missing and appends python3's standard error, with the trailing
// blank lines trimmed. A python3 that cannot start is an initialization failure.
TEST_P(VllmCheckTest, FailedImportIsAMissingPackage) {
  if (GetParam().check != nullptr) {
    fake("python3", GetParam().check);
  } else {
    unstartable("python3");
  }
  VllmAdapter adapter;
  const auto ready = adapter.initialize(config_for(RuntimeKind::Vllm));
  EXPECT_EQ(error_text(ready), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Vllm, VllmCheckTest,
    ::testing::Values(
        VllmCheckCase{"ImportError",
                      "printf 'Traceback (most recent call last):\\nModuleNotFoundError: No "
                      "module named vllm\\n\\n' >&2\nexit 1",
                      "required binary 'vllm' was not found in PATH \u2014 install vLLM via `pip "
                      "install vllm`; python3 said: Traceback (most recent call last):\n"
                      "ModuleNotFoundError: No module named vllm"},
        VllmCheckCase{"CannotStart", nullptr,
                      "model initialization failed: could not invoke python3 for vLLM check: No "
                      "such file or directory"}),
    [](const auto& info) { return std::string(info.param.label); });

// The generated program run by a real interpreter against a stand-in vllm
// package that records what it was asked to load.
TEST_F(AdapterTest, VllmProgramRunsWithAHostileModelPath) {
  if (!real_python()) GTEST_SKIP() << "python3 not found";
  // The fake python3 execs the real interpreter. The adapter, which finds python3 on PATH,
  // therefore runs real Python while PATH holds only the fake folder.
  write_script(bin_, "python3", "exec '" + *real_python() + "' \"$@\"");
  // The vllm module written here records model, dtype and max_model_len into the file named by
  // HALVORN_TEST_RECORD. It gives each prompt 50 token ids, so the program computes a positive
  // rate.
  write_file(dir_.path() / "pylib/vllm.py", R"(
import json, os
class SamplingParams:
    def __init__(self, max_tokens):
        self.max_tokens = max_tokens
class _Completion:
    token_ids = list(range(50))
class _Output:
    outputs = [_Completion()]
class LLM:
    def __init__(self, model, dtype, max_model_len):
        with open(os.environ["HALVORN_TEST_RECORD"], "w", encoding="utf-8") as f:
            json.dump({"model": model, "dtype": dtype, "max_model_len": max_model_len}, f)
    def generate(self, prompts, params):
        return [_Output() for _ in prompts]
)");
  // PYTHONPATH puts pylib first on the import path, so the generated program's import of vllm
  // finds the module above.
  const ScopedEnv python_path("PYTHONPATH", (dir_.path() / "pylib").string());
  const ScopedEnv record("HALVORN_TEST_RECORD", (dir_.path() / "record.json").string());
  // A file name that, pasted unescaped into the literal, would close it and call open. The
  // trailing backslash is part of the name.
  const fs::path hostile = dir_.path() / R"(x"); open("pwned", "w").close() #\)";
  write_file(hostile, "GGUF");
  // Whatever the program might create lands in the test's directory.
  const fs::path started_in = fs::current_path();
  fs::current_path(dir_.path());
  // Puts the working directory back even when an ASSERT below returns early.
  struct BackTo {
    fs::path dir;
    ~BackTo() { fs::current_path(dir); }
  } back_to{started_in};

  VllmAdapter adapter;
  // Int4 selects float16, which the record must show.
  ASSERT_TRUE(adapter.initialize(RuntimeConfig{RuntimeKind::Vllm, Quantization::Int4, 1, 1, 0})
                  .has_value());
  ASSERT_TRUE(adapter.load(model_at(hostile.string())).has_value());
  const auto result = adapter.benchmark(kPrompt);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_GT(result->tokens_per_sec, 0.0);
  EXPECT_GT(result->latency_ms, 0.0);

  const auto record_json = parse_json_value(written("record.json"));
  ASSERT_TRUE(record_json.has_value()) << written("record.json");
  // The model argument equals the hostile path byte for byte, so the literal carried it unchanged.
  EXPECT_EQ(*record_json->find("model")->as_string(), hostile.string());
  EXPECT_EQ(*record_json->find("dtype")->as_string(), "float16");
  // No file was created, so none of the path ran as code.
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
}

// --- program failures -------------------------------------------------------

struct ExitCase {
  const char* label;
  RuntimeKind kind;
  const char* program;
  const char* body;
  // error is the exact message the failed measurement must give.
  const char* error;
};

class ProgramFailureTest : public AdapterTest, public ::testing::WithParamInterface<ExitCase> {};

// install first provides working programs for the kind, then fake replaces the one under test. The
// bodies answer any initialize probe with success, so the failure lands in benchmark.
TEST_P(ProgramFailureTest, MeasurementFailsWithTheProgramsWords) {
  const ExitCase& c = GetParam();
  install(c.kind);
  fake(c.program, c.body);
  const auto adapter = make_adapter(c.kind);
  ASSERT_TRUE(adapter->initialize(config_for(c.kind)).has_value());
  ASSERT_TRUE(adapter->load(model_for(c.kind)).has_value());
  const auto result = adapter->benchmark(kPrompt);
  EXPECT_EQ(error_text(result), c.error);
  // On failure, every error must be an InferenceFailed. A success already fails the EXPECT_EQ
  // above, through the text <success>.
  if (!result) {
    EXPECT_NE(result.error().find_adapter<AdapterError::InferenceFailed>(), nullptr);
  }
}

// Fake bodies that pass their initialize probes and fail the measurement.
constexpr const char* kStderrBoom = "printf '\\n  boom: it broke \\n\\n' >&2\nexit 1";

// Worked cases. A non-zero exit, a kill included, reports standard error trimmed of surrounding
// blank lines and spaces, even when standard output held a good report. For ONNX, a non-zero exit
// wins over an error answer on standard output, while surrounding whitespace around an answer is
// accepted. llama-cli's timing must come on standard output. The vLLM messages quote all of
// standard error, or all of standard output trimmed, log lines included.
INSTANTIATE_TEST_SUITE_P(
    Adapters, ProgramFailureTest,
    ::testing::Values(
        ExitCase{"LlamaCppNonZero", RuntimeKind::LlamaCpp, "llama-cli",
                 "[ \"$1\" = --version ] && exit 0\nprintf 'eval time = 1 ms / 1 runs ( 1 ms per "
                 "token, 1 tokens per second)\\n'\nprintf '\\n  boom: it broke \\n\\n' >&2\nexit 1",
                 "inference failed: llama-cli exited non-zero: boom: it broke"},
        ExitCase{"LlamaCppTimingOnStandardError", RuntimeKind::LlamaCpp, "llama-cli",
                 "[ \"$1\" = --version ] && exit 0\nprintf 'eval time = 1 ms / 1 runs ( 1 ms per "
                 "token, 1 tokens per second)\\n' >&2",
                 "inference failed: could not parse timing output from llama-cli"},
        ExitCase{"LlamaCppKilled", RuntimeKind::LlamaCpp, "llama-cli",
                 "[ \"$1\" = --version ] && exit 0\nprintf 'dying\\n' >&2\nkill -KILL $$",
                 "inference failed: llama-cli exited non-zero: dying"},
        ExitCase{"OnnxNonZeroReportsStandardError", RuntimeKind::OnnxRuntime, "python3",
                 "[ \"$2\" = --check ] && exit 0\nprintf '{\"error\": \"no such file\"}'\n"
                 "printf '\\n  boom: it broke \\n\\n' >&2\nexit 1",
                 "inference failed: onnx_runner.py exited non-zero: boom: it broke"},
        ExitCase{"OnnxRunnerError", RuntimeKind::OnnxRuntime, "python3",
                 "[ \"$2\" = --check ] && exit 0\nprintf '  {\"error\": \"no such file\"}\\n'",
                 "inference failed: no such file"},
        ExitCase{"OnnxUnparseable", RuntimeKind::OnnxRuntime, "python3",
                 "[ \"$2\" = --check ] && exit 0\nprintf '\\nloading\\n{\"tokens_per_sec\": 1, "
                 "\"latency_ms\": 1, \"peak_memory_mb\": 1.5}\\n\\n'",
                 "inference failed: unparseable onnx_runner output: loading\n{\"tokens_per_sec\": "
                 "1, \"latency_ms\": 1, \"peak_memory_mb\": 1.5}"},
        ExitCase{"TensorRtNonZero", RuntimeKind::TensorRT, "trtexec", kStderrBoom,
                 "inference failed: trtexec exited non-zero: boom: it broke"},
        ExitCase{"TensorRtNoThroughput", RuntimeKind::TensorRT, "trtexec",
                 "printf '[I] Latency: mean = 1.8 ms\\n'",
                 "inference failed: could not parse throughput from trtexec output"},
        ExitCase{"OllamaNonZero", RuntimeKind::Ollama, "ollama",
                 "printf 'Error: pull model manifest: file does not exist\\n' >&2\nexit 1",
                 "inference failed: ollama exited non-zero: Error: pull model manifest: file does "
                 "not exist"},
        ExitCase{"VllmNonZero", RuntimeKind::Vllm, "python3",
                 "[ \"$2\" = \"import vllm\" ] && exit 0\nprintf 'INFO starting\\n{\"error\": "
                 "\"CUDA out of memory\"}\\n' >&2\nexit 1",
                 "inference failed: vLLM inference failed: INFO starting\n{\"error\": \"CUDA out "
                 "of memory\"}"},
        ExitCase{"VllmZeroRate", RuntimeKind::Vllm, "python3",
                 "[ \"$2\" = \"import vllm\" ] && exit 0\n"
                 "printf '{\"tokens\": 0, \"elapsed_s\": 0.0, \"tps\": 0.0}\\n'",
                 "inference failed: could not parse vLLM JSON output: {\"tokens\": 0, "
                 "\"elapsed_s\": 0.0, \"tps\": 0.0}"},
        ExitCase{"VllmLogLineBefore", RuntimeKind::Vllm, "python3",
                 "[ \"$2\" = \"import vllm\" ] && exit 0\n"
                 "printf 'INFO ready\\n{\"tokens\": 50, \"elapsed_s\": 2.0, \"tps\": 25.0}\\n'",
                 "inference failed: could not parse vLLM JSON output: INFO ready\n{\"tokens\": 50, "
                 "\"elapsed_s\": 2.0, \"tps\": 25.0}"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- time limits ------------------------------------------------------------

struct TimeLimitCase {
  const char* label;
  RuntimeKind kind;
  const char* program;
  const char* body;  // hangs in the named step
  bool in_initialize;
  // shown is the program name the message uses: onnx_runner.py for ONNX, but python3 for vLLM.
  const char* shown;
};

class TimeLimitTest : public AdapterTest, public ::testing::WithParamInterface<TimeLimitCase> {};

// load comes before initialize, so a hanging initialize probe is the first program the adapter
// starts. The 200 ms limit appears in the message as 0.2 s. Every timeout, even one in initialize,
// is reported as an inference failure.
TEST_P(TimeLimitTest, ProgramThatOutlivesItsLimitFailsTheMeasurement) {
  const TimeLimitCase& c = GetParam();
  install(c.kind);
  fake(c.program, c.body);
  const auto adapter = make_adapter(c.kind, ProgramRunner(std::chrono::milliseconds(200)));
  ASSERT_TRUE(adapter->load(model_for(c.kind)).has_value());
  const auto ready = adapter->initialize(config_for(c.kind));
  const std::string want = cat("inference failed: ", c.shown, " did not finish within 0.2 s");
  if (c.in_initialize) {
    EXPECT_EQ(error_text(ready), want);
    return;
  }
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_EQ(error_text(adapter->benchmark(kPrompt)), want);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, TimeLimitTest,
    ::testing::Values(
        TimeLimitCase{"LlamaCppVersion", RuntimeKind::LlamaCpp, "llama-cli", "exec /bin/sleep 30",
                      true, "llama-cli"},
        TimeLimitCase{"LlamaCppRun", RuntimeKind::LlamaCpp, "llama-cli",
                      "[ \"$1\" = --version ] && exit 0\nexec /bin/sleep 30", false, "llama-cli"},
        TimeLimitCase{"OnnxCheck", RuntimeKind::OnnxRuntime, "python3", "exec /bin/sleep 30", true,
                      "onnx_runner.py"},
        TimeLimitCase{"OnnxRun", RuntimeKind::OnnxRuntime, "python3",
                      "[ \"$2\" = --check ] && exit 0\nexec /bin/sleep 30", false, "onnx_runner.py"},
        TimeLimitCase{"NvidiaSmi", RuntimeKind::TensorRT, "nvidia-smi", "exec /bin/sleep 30", true,
                      "nvidia-smi"},
        TimeLimitCase{"Trtexec", RuntimeKind::TensorRT, "trtexec", "/bin/sleep 30", false,
                      "trtexec"},
        TimeLimitCase{"Ollama", RuntimeKind::Ollama, "ollama", "/bin/sleep 30", false, "ollama"},
        TimeLimitCase{"VllmCheck", RuntimeKind::Vllm, "python3", "exec /bin/sleep 30", true,
                      "python3"},
        TimeLimitCase{"VllmRun", RuntimeKind::Vllm, "python3",
                      "[ \"$2\" = \"import vllm\" ] && exit 0\nexec /bin/sleep 30", false,
                      "python3"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- the registry -----------------------------------------------------------

// Plays back scripted outcomes and writes down every call it gets.
class ScriptedAdapter final : public RuntimeAdapter {
 public:
  struct Script {
    // Every step succeeds by default, and each run entry decides one benchmark call in order.
    bool initialize = true;
    bool load = true;
    std::vector<bool> runs = {true, true};  // one entry per benchmark call
    bool unload = true;
  };

  // calls is not owned. In the tests it is declared before the registry, so it outlives the
  // adapter the registry holds.
  ScriptedAdapter(Script script, std::vector<std::string>* calls)
      : script_(std::move(script)), calls_(calls) {}

  Status initialize(const RuntimeConfig& config) override {
    // Records the kind and thread count, so the expected calls show that the config reached the
    // adapter.
    calls_->push_back(cat("initialize ", text(config.runtime), " ", config.threads));
    if (!script_.initialize) return fail(Error(AdapterError::NotInstalled{"prog", "hint"}));
    return {};
  }
  Status load(const ModelInfo& model) override {
    calls_->push_back("load " + model.path);
    if (!script_.load) return fail(Error(AdapterError::ModelLoadFailed{model.path, "bad"}));
    return {};
  }
  Result<BenchmarkResult> benchmark(std::string_view prompt) override {
    // The counter advances before the outcome is checked, so failing runs are counted too, and
    // calls beyond the script's entries fail.
    const std::size_t run = runs_++;
    calls_->push_back(cat("benchmark ", prompt));
    if (run >= script_.runs.size() || !script_.runs[run]) {
      return fail(Error(AdapterError::InferenceFailed{cat("run ", run + 1, " failed")}));
    }
    // Each run measures something different, so the result shows which run
    // it came from.
    const double n = static_cast<double>(run + 1);
    // Run n gives {10n, n, n}, so the second run gives {20, 2, 2}.
    return BenchmarkResult{10.0 * n, n, run + 1};
  }
  Status unload() override {
    calls_->push_back("unload");
    // A plain error, not an adapter error.
    if (!script_.unload) return fail("unload failed");
    return {};
  }

 private:
  Script script_;
  std::vector<std::string>* calls_;
  std::size_t runs_ = 0;
};

struct SequenceCase {
  const char* label;
  ScriptedAdapter::Script script;
  std::vector<std::string> calls;
  const char* error;  // "" when the measurement succeeds
};

class RegistrySequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// The registry calls initialize, load, a warm-up benchmark, a measured benchmark, and then unload.
// The config's 3 threads appear in the first recorded call.
TEST_P(RegistrySequenceTest, FirstFailingStepEndsTheMeasurement) {
  const SequenceCase& c = GetParam();
  std::vector<std::string> calls;
  AdapterRegistry registry;
  registry.replace(RuntimeKind::Ollama, std::make_unique<ScriptedAdapter>(c.script, &calls));
  const RuntimeConfig config{RuntimeKind::Ollama, Quantization::Q4_0, 3, 1, 0};
  const auto result = registry.run_benchmark(config, model_at("/m/x.gguf"), "go");

  EXPECT_EQ(calls, c.calls);
  if (*c.error == '\0') {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // The warm-up's result is dropped; the measured run's is returned.
    EXPECT_EQ(*result, (BenchmarkResult{20.0, 2.0, 2}));
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

const std::vector<std::string> kAllCalls = {"initialize Ollama 3", "load /m/x.gguf", "benchmark go",
                                            "benchmark go", "unload"};
// The first n expected calls, for cases where a failure stops the sequence.
std::vector<std::string> first_calls(std::size_t n) {
  return {kAllCalls.begin(), kAllCalls.begin() + static_cast<std::ptrdiff_t>(n)};
}

// When a step fails, no later step is called, unload included. When unload itself fails after two
// good runs, its error replaces the measurement.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistrySequenceTest,
    ::testing::Values(
        SequenceCase{"AllSucceed", {}, kAllCalls, ""},
        SequenceCase{"InitializeFails", {false, true, {true, true}, true}, first_calls(1),
                     "required binary 'prog' was not found in PATH \u2014 hint"},
        SequenceCase{"LoadFails", {true, false, {true, true}, true}, first_calls(2),
                     "model load failed for '/m/x.gguf': bad"},
        // A second run would have worked, but is never tried.
        SequenceCase{"WarmUpFails", {true, true, {false, true}, true}, first_calls(3),
                     "inference failed: run 1 failed"},
        SequenceCase{"MeasuredRunFails", {true, true, {true, false}, true}, first_calls(4),
                     "inference failed: run 2 failed"},
        SequenceCase{"UnloadFails", {true, true, {true, true}, false}, kAllCalls, "unload failed"}),
    [](const auto& info) { return std::string(info.param.label); });

// The registry returns the adapter's error as it is. It has no cause and keeps its NotInstalled
// fields, so it is not wrapped.
TEST(Registry, ErrorsComeBackUnchanged) {
  std::vector<std::string> calls;
  AdapterRegistry registry;
  registry.replace(RuntimeKind::Vllm,
                   std::make_unique<ScriptedAdapter>(ScriptedAdapter::Script{false, true, {true, true}, true},
                                                     &calls));
  const auto result = registry.run_benchmark(config_for(RuntimeKind::Vllm),
                                             model_at("/m"), "go");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().cause(), nullptr);
  const auto* missing = result.error().find_adapter<AdapterError::NotInstalled>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->binary, "prog");
  EXPECT_EQ(missing->install_hint, "hint");
}

TEST(Registry, HoldsTheFiveAdaptersByKind) {
  AdapterRegistry registry;
  EXPECT_NE(dynamic_cast<LlamaCppAdapter*>(registry.find(RuntimeKind::LlamaCpp)), nullptr);
  EXPECT_NE(dynamic_cast<OnnxAdapter*>(registry.find(RuntimeKind::OnnxRuntime)), nullptr);
  EXPECT_NE(dynamic_cast<TensorRtAdapter*>(registry.find(RuntimeKind::TensorRT)), nullptr);
  EXPECT_NE(dynamic_cast<OllamaAdapter*>(registry.find(RuntimeKind::Ollama)), nullptr);
  EXPECT_NE(dynamic_cast<VllmAdapter*>(registry.find(RuntimeKind::Vllm)), nullptr);

  // With the slot emptied, the registry fails on its own, and that error is not an adapter error.
  registry.replace(RuntimeKind::TensorRT, nullptr);
  const auto result = registry.run_benchmark(config_for(RuntimeKind::TensorRT),
                                             model_at("/m"), "go");
  EXPECT_EQ(error_text(result), "no adapter registered for TensorRT");
  EXPECT_EQ(result.error().adapter(), nullptr);
}

// The whole sequence through a real adapter: llama-cli fails its first run
// and would succeed from the second on.
TEST_F(AdapterTest, FailingWarmUpRunEndsARealMeasurement) {
  // The fake counts runs in $D/runs. The version probe exits before counting, so only measurement
  // calls are counted.
  fake("llama-cli", R"([ "$1" = --version ] && exit 0
runs=0
[ -f "$D/runs" ] && read runs < "$D/runs"
runs=$((runs + 1))
echo "$runs" > "$D/runs"
if [ "$runs" = 1 ]; then printf 'warm-up failed\n' >&2; exit 1; fi
printf 'eval time = 1 ms / 1 runs ( 2.5 ms per token, 400 tokens per second)\n')");
  // A default registry, so the real LlamaCppAdapter runs the fake.
  AdapterRegistry registry;
  const auto result = registry.run_benchmark(config_for(RuntimeKind::LlamaCpp),
                                             model_for(RuntimeKind::LlamaCpp), kPrompt);
  EXPECT_EQ(error_text(result), "inference failed: llama-cli exited non-zero: warm-up failed");
  // One run only: the warm-up's failure ended the measurement before the second run.
  EXPECT_EQ(written("runs"), "1\n");
}

// The nth run reports n tokens per second. A result of 2.0 therefore shows the second run's report
// was returned, and the counter file shows exactly two runs.
TEST_F(AdapterTest, RealMeasurementReturnsTheSecondRun) {
  fake("llama-cli", R"([ "$1" = --version ] && exit 0
runs=0
[ -f "$D/runs" ] && read runs < "$D/runs"
runs=$((runs + 1))
echo "$runs" > "$D/runs"
printf 'eval time = 1 ms / 1 runs ( 1 ms per token, %s tokens per second)\n' "$runs")");
  AdapterRegistry registry;
  const auto result = registry.run_benchmark(config_for(RuntimeKind::LlamaCpp),
                                             model_for(RuntimeKind::LlamaCpp), kPrompt);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->tokens_per_sec, 2.0);
  EXPECT_EQ(written("runs"), "2\n");
}

// initialize probes llama-cli --version before load sees the ONNX format. The format error then
// stops everything before any run, so llama-cli.args is never written.
TEST_F(AdapterTest, WrongFormatFailsAtLoadAfterTheProgramWasProbed) {
  install(RuntimeKind::LlamaCpp);
  AdapterRegistry registry;
  const auto result = registry.run_benchmark(config_for(RuntimeKind::LlamaCpp),
                                             model_for(RuntimeKind::OnnxRuntime), kPrompt);
  EXPECT_EQ(error_text(result),
            "unsupported configuration: llama.cpp only supports GGUF models, got ONNX");
  EXPECT_EQ(written("probes"), "version\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "llama-cli.args"));
}

}  // namespace

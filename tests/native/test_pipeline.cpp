// The staged pipeline end to end on estimates, the result cache on a
// temporary home directory, and the per-call task runtime.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/record_json.hpp"
#include "optimizer/lib/cache.hpp"
#include "optimizer/lib/pipeline.hpp"
#include "optimizer/lib/progress.hpp"
#include "optimizer/lib/task_runtime.hpp"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// Builds the hardware profile the tests share: a CPU-only AVX2 machine with no GPU. The defaults
// of 8 cores and 20000 MB available RAM are what the stage-1 line prints, and the scripted
// measurements below size their memory figures against 90 % of that 20000, which is 18000 MB.
HardwareProfile machine(std::uint32_t cores = 8, std::uint64_t available_mb = 20000) {
  HardwareProfile hw;
  hw.cpu.core_count = cores;
  hw.cpu.brand = "Test CPU";
  hw.cpu.simd_level = SimdLevel::AVX2;
  hw.ram.total_mb = 32000;
  hw.ram.available_mb = available_mb;
  return hw;
}

// A 7-billion-parameter GGUF model whose FP16 footprint prints as 13351MB at stage 2. The fallback
// comments further down treat it as memory-bound, which decides its 24 fallback candidates.
ModelInfo llama7b(std::string path) {
  ModelInfo model;
  model.path = std::move(path);
  model.format = ModelFormat::Gguf;
  model.param_count = 7000000000ULL;
  model.feed_forward_length = 11008;
  model.hidden_size = 4096;
  model.memory_footprint_mb = 13351.4404296875;
  model.kv_cache_size_mb = 2048.0;
  return model;
}

// A home directory of our own and a model file in it, restored afterwards.
class TempHome : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of `pattern` in place, so home_ is read from the array only after
  // the call succeeds. HOME is then pointed at the new directory so the cache under
  // $HOME/.cindrel/cache lands there. The model file gets a fixed 24-byte body, and that size
  // shows up in the cache key text.
  void SetUp() override {
    char pattern[] = "/tmp/halvorn-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    // An optional is kept so TearDown can tell an unset HOME, which it unsets again, from a HOME
    // that was set, which it restores.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    model_path_ = (home_ / "model.gguf").string();
    std::ofstream(model_path_) << "GGUF and then some bytes";
  }
  // Some tests strip the write bit from home_ or .cindrel. Owner permissions are added back first
  // because remove_all could not delete their contents otherwise. The error_code overload is used
  // for .cindrel because that path may be a plain file or missing altogether.
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1); else unsetenv("HOME");
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ec;
    if (fs::exists(home_ / ".cindrel")) fs::permissions(home_ / ".cindrel", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_);
  }
  fs::path cache_dir() const { return home_ / ".cindrel" / "cache"; }
  // Lists every entry in the cache directory, and none when the directory was never made. Tests
  // use this to count stored entries and leftover temporaries.
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> files;
    if (!fs::exists(cache_dir())) return files;
    for (const auto& e : fs::directory_iterator(cache_dir())) files.push_back(e.path());
    return files;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
  std::string model_path_;
};

// A machine with none of the runtimes' programs: every measurement fails
// the way the adapters report a missing program.
Result<BenchmarkResult> nothing_installed(const RuntimeConfig& config, const ModelInfo&,
                                          std::string_view) {
  // Every measurement fails as NotInstalled and names the program for its runtime. The pipeline
  // can then fall back only on hardware-aware estimates.
  const bool llama = config.runtime == RuntimeKind::LlamaCpp;
  return fail(Error(AdapterError::NotInstalled{llama ? "llama-cli" : "ollama", "install it"}));
}

// create is passed 2, and it returns a result that the test checks before unwrapping it.
std::unique_ptr<TaskRuntime> runtime() {
  auto rt = TaskRuntime::create(2);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Four cases covering whether failure reasons and missing programs were given. Missing programs
// lead the message and the reasons follow as "Additional". Reasons alone make "all benchmark
// attempts failed". With neither, the message is about the latency ceiling, printed to one
// decimal, so 12.25 appears as "12.2".
TEST(ExplainFailure, ChoosesMessageByWhatIsKnown) {
  const std::vector<std::string> reasons = {"a failed", "b failed"};
  const std::vector<std::string> missing = {"llama-cli", "ollama"};
  EXPECT_EQ(explain_failure(reasons, missing, 10.0).text(),
            "no compatible runtimes found \u2014 required runtime binaries are missing: "
            "llama-cli, ollama\nInstall the missing programs and retry.\n"
            "Additional failure reasons: a failed; b failed");
  EXPECT_EQ(explain_failure({}, missing, 10.0).text(),
            "no compatible runtimes found \u2014 required runtime binaries are missing: "
            "llama-cli, ollama\nInstall the missing programs and retry.");
  EXPECT_EQ(explain_failure(reasons, {}, 10.0).text(),
            "no compatible runtimes found \u2014 all benchmark attempts failed.\n"
            "Failure reasons: a failed; b failed");
  EXPECT_EQ(explain_failure({}, {}, 12.25).text(),
            "no valid configuration found: no configuration meets the latency constraint of "
            "12.2 ms. Try relaxing --latency or freeing RAM.");
}

// Full run with the cache on and nothing installed: the result comes from estimates alone.
TEST_F(TempHome, RunsEveryStageAndStoresTheResult) {
  CapturedProgress progress;
  auto rt = runtime();
  auto result = run_optimization({llama7b(model_path_), machine(), std::nullopt, true}, progress, *rt, nothing_installed);
  ASSERT_TRUE(result.has_value()) << result.error().text();

  const auto& lines = progress.lines();
  // 4 stage headers, 5 initial samples, 7 refinement iterations at two lines each (the iteration
  // line and its Result line), and 1 final line. That is why lines[9] and lines[10] are iteration
  // 1 and its Result.
  ASSERT_EQ(lines.size(), 4u + 5u + 14u + 1u);
  EXPECT_EQ(lines[0], "[Stage 1/4] Hardware: 8 cores, GPU=no, VRAM=none, RAM=20000MB");
  EXPECT_EQ(lines[1], "[Stage 2/4] Model: workload=MemoryBound, params=7.0B, FP16=13351MB");
  EXPECT_EQ(lines[2], "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]");
  EXPECT_EQ(lines[3],
            "[Stage 4/4] Bayesian optimization (hardware-aware estimation): 5 initial samples + "
            "7 refinement iterations");
  EXPECT_EQ(lines[4].rfind("[Bayes init 1/5] ", 0), 0u);
  EXPECT_EQ(lines[9].rfind("[Bayes iter 1/7] ", 0), 0u);
  EXPECT_EQ(lines[10].rfind("[Bayes iter 1/7] Result: ", 0), 0u);
  EXPECT_EQ(lines.back().rfind("[Bayes final] Best: ", 0), 0u);

  // The best estimate is what comes back and what the cache now holds.
  ASSERT_EQ(cache_files().size(), 1u);
  // The key is recomputed from the same machine and model, so this reads back the entry the run
  // just wrote.
  auto cached = load_cached(machine(), llama7b(model_path_));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, *result);

  // A second call is served from the cache with one line and no stage.
  CapturedProgress again;
  // Same inputs and cache enabled, so the stored entry answers before any stage runs.
  auto second = run_optimization({llama7b(model_path_), machine(), std::nullopt, true}, again, *rt, nothing_installed);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *result);
  EXPECT_EQ(again.lines(), std::vector<std::string>{
      "[halvorn] Cache hit \u2014 returning stored result (use --no-cache to force re-run)"});
}

// Pipeline output is deterministic for equal inputs. use_cache is false, which also keeps the
// second run from being answered by the first.
TEST_F(TempHome, EqualInputsGiveEqualLines) {
  auto rt = runtime();
  CapturedProgress first, second;
  ASSERT_TRUE(run_optimization({llama7b(model_path_), machine(), std::nullopt, false}, first, *rt, nothing_installed));
  ASSERT_TRUE(run_optimization({llama7b(model_path_), machine(), std::nullopt, false}, second, *rt, nothing_installed));
  EXPECT_EQ(first.lines(), second.lines());
  EXPECT_TRUE(cache_files().empty()) << "use_cache=false must not write";
}

// A default ModelInfo whose path does not exist. The run still succeeds, stage 2 prints "unknown"
// and a Balanced workload, and storing fails only as a warning because the key needs the model
// file.
TEST_F(TempHome, UnknownModelPrintsUnknownAndStoreFailsWithoutFile) {
  ModelInfo missing;
  missing.path = (home_ / "absent.gguf").string();
  CapturedProgress progress;
  auto rt = runtime();
  auto result = run_optimization({missing, machine(), std::nullopt, true}, progress, *rt, nothing_installed);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(progress.lines()[1], "[Stage 2/4] Model: workload=Balanced, params=unknown, FP16=unknown");
  EXPECT_EQ(progress.lines().back(), "[halvorn] Warning: could not write cache: could not compute cache key");
}

// A 0.5 ms ceiling is below every estimate. The Bayesian best is rejected, the cartesian fallback
// finds only missing programs, and the run fails with two errors chained.
TEST_F(TempHome, LatencyCeilingFallsBackWithLatencyCause) {
  CapturedProgress progress;
  auto rt = runtime();
  auto result = run_optimization({llama7b(model_path_), machine(), 0.5, true}, progress, *rt,
                                 nothing_installed);
  ASSERT_FALSE(result.has_value());
  const auto& lines = progress.lines();
  ASSERT_GE(lines.size(), 4u);
  // The last four lines are, in order: the rejected best, the fallback announcement, the llama-cli
  // notice and the ollama notice.
  const std::string& broken = lines[lines.size() - 4];
  EXPECT_EQ(broken.rfind("[Bayes final] Best config latency ", 0), 0u);
  EXPECT_NE(broken.find("ms exceeds limit 0.5ms \u2014 falling back to cartesian search"),
            std::string::npos);
  EXPECT_EQ(lines[lines.size() - 3],
            "[Bayes final] No successful evaluations \u2014 falling back to cartesian search. "
            "Failure reasons: none recorded");
  EXPECT_EQ(lines[lines.size() - 2],
            "[halvorn] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs");
  EXPECT_EQ(lines.back(), "[halvorn] ollama not found \u2014 skipping configs that require it");
  // The outer message wraps explain_failure's missing-program text. The reasons are the
  // NotInstalled descriptions of both programs.
  EXPECT_EQ(result.error().message(),
            "cartesian fallback also failed: no compatible runtimes found \u2014 required runtime "
            "binaries are missing: llama-cli, ollama\nInstall the missing programs and retry.\n"
            "Additional failure reasons: required binary 'llama-cli' was not found in PATH \u2014 "
            "install it; required binary 'ollama' was not found in PATH \u2014 install it");
  // The latency failure of the Bayesian stage is kept as the cause, below the fallback's failure.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->text(),
            "no valid configuration found: no configuration meets the latency constraint of 0.5 "
            "ms. Try relaxing --latency or freeing RAM.");
  // A failed run stores nothing.
  EXPECT_TRUE(cache_files().empty());
}

// ---------------------------------------------------------------------------
// The measured fallback, driven through run_optimization with scripted
// measurements.  A ceiling of 0.5 ms is below every estimate, so each of
// these calls falls back; llama7b is memory-bound, so its 24 candidates
// come as LlamaCpp/Ollama pairs over Q4_K_M, Q4_0, Q8_0, F16, times 4, 8
// and 16 threads.

constexpr double kCeiling = 0.5;
// The line that marks the start of the fallback. after_fallback splits the output on it.
const std::string kFallbackLine =
    "[Bayes final] No successful evaluations \u2014 falling back to cartesian search. "
    "Failure reasons: none recorded";
// Expected text of the latency error, whether it appears as the cause or as the fallback's own
// message.
const std::string kLatencyMessage =
    "no valid configuration found: no configuration meets the latency constraint of 0.5 ms. "
    "Try relaxing --latency or freeing RAM.";

// The lines written after the fallback began.
std::vector<std::string> after_fallback(const CapturedProgress& progress) {
  // Returns everything after the first marker line. If there is no marker it records a non-fatal
  // failure and returns empty, so the comparison that follows fails as well.
  const auto& lines = progress.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kFallbackLine) return {lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end()};
  }
  ADD_FAILURE() << "the fallback was not entered";
  return {};
}

// `rfind(prefix, 0) == 0` tests whether a line starts with prefix.
std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Returns n copies of line.
std::vector<std::string> repeated(std::size_t n, const std::string& line) { return {n, line}; }

// A throughput multiplier for each quantization: Q4_K_M 1, Q4_0 2, Q8_0 3 and anything else (F16
// here) 4. Multiplied by the thread count, it makes the scripted winner predictable.
double quant_factor(Quantization q) {
  switch (q) {
    case Quantization::Q4_K_M: return 1.0;
    case Quantization::Q4_0: return 2.0;
    case Quantization::Q8_0: return 3.0;
    default: return 4.0;
  }
}

// llama.cpp measures: faster for wider quantizations and more threads, but
// Q8_0 needs more memory than 90 % of the 20000 MB available and F16 breaks
// the ceiling.  Ollama fails every time, once by throwing.
Result<BenchmarkResult> llama_measures_ollama_fails(const RuntimeConfig& c, const ModelInfo&,
                                                    std::string_view) {
  // For candidate 17, Ollama with Q8_0 and 8 threads, this throws instead of returning an error.
  // The test then sees how a task that throws is reported.
  if (c.runtime == RuntimeKind::Ollama) {
    if (c.quantization == Quantization::Q8_0 && c.threads == 8) {
      throw std::runtime_error("ollama crashed");
    }
    return fail(Error("exit status 3").wrap("ollama run failed"));
  }
  BenchmarkResult r;
  // For example Q4_0 with 16 threads gives 16 × 2 = 32 tokens per second, and Q8_0 with 16 threads
  // gives 48.
  r.tokens_per_sec = c.threads * quant_factor(c.quantization);
  // Latency equals the ceiling exactly for every quantization except F16. Since the expected
  // winner has this latency, a latency equal to the ceiling passes it.
  r.latency_ms = c.quantization == Quantization::F16 ? 2 * kCeiling : kCeiling;
  // 18001 is 1 MB over the 18000 budget, which rules out every Q8_0 run, 48 tok/s included.
  r.peak_memory_mb = c.quantization == Quantization::Q8_0 ? 18001 : 18000;
  return r;
}

// Q8_0 is over memory and F16 is over the ceiling. Q4_0 at 16 threads (32 tok/s) beats Q4_K_M at
// 16 threads (16 tok/s), and Ollama contributes nothing.
TEST_F(TempHome, FallbackChoosesTheFastestFittingMeasurementAndStoresIt) {
  CapturedProgress progress;
  auto rt = runtime();
  const PipelineInput input{llama7b(model_path_), machine(), kCeiling, true};
  auto result = run_optimization(input, progress, *rt, llama_measures_ollama_fails);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, (OptimizationResult{{RuntimeKind::LlamaCpp, Quantization::Q4_0, 16, 512, 0},
                                         {32.0, kCeiling, 18000}}));

  // Only the failed measurements are reported, in candidate order, by their
  // outer message; the panic names its measurement.  No "Best" line follows.
  // Ollama's candidates are 4-6, 10-12, 16-18 and 22-24; 17 panics.
  const std::string refused = "[halvorn-optimizer] benchmark error: ollama run failed";
  // 7 refusals are candidates 4-6, 10-12 and 16. After the panic of 17 come 4 more: 18 and 22-24.
  std::vector<std::string> expected = repeated(7, refused);
  expected.push_back(
      "[halvorn-optimizer] benchmark error: benchmark task panicked: task 'measurement 17 of 24 "
      "(Ollama/Q8_0/8 threads/0 gpu_layers)' panicked with message \"ollama crashed\"");
  for (const auto& line : repeated(4, refused)) expected.push_back(line);
  EXPECT_EQ(after_fallback(progress), expected);
  // Exactly one "Best" line over the whole run. With the fallback marker found, it comes from the
  // Bayesian stage and not from the fallback.
  EXPECT_EQ(count_prefix(progress.lines(), "[Bayes final] Best: "), 1u);

  // The fallback's result is what the cache now holds.
  auto cached = load_cached(machine(), llama7b(model_path_));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, *result);
}

// llama-cli is missing; Ollama measures within the ceiling, F16 over the
// memory budget.
Result<BenchmarkResult> only_ollama_installed(const RuntimeConfig& c, const ModelInfo&,
                                              std::string_view) {
  // The NotInstalled error is wrapped in another message. The test passes only if the pipeline
  // still recognizes a missing program beneath a wrapper.
  if (c.runtime == RuntimeKind::LlamaCpp) {
    return fail(Error(AdapterError::NotInstalled{"llama-cli", "install it"}).wrap("probing llama.cpp"));
  }
  BenchmarkResult r;
  // Ollama Q8_0 at 16 threads yields 16 × 3 = 48. The F16 figure would be 64, but its 19000 MB is
  // over the 18000 budget.
  r.tokens_per_sec = c.threads * quant_factor(c.quantization);
  r.latency_ms = kCeiling / 2;
  r.peak_memory_mb = c.quantization == Quantization::F16 ? 19000 : 100;
  return r;
}

// When llama-cli is missing, its configurations take estimates instead of measurements. Those
// estimates break the 0.5 ms ceiling, so the Ollama measurement wins.
TEST_F(TempHome, FallbackComparesEstimatesForAMissingLlamaCliWithMeasurements) {
  CapturedProgress progress;
  auto rt = runtime();
  auto result = run_optimization({llama7b(model_path_), machine(), kCeiling, false}, progress, *rt,
                                 only_ollama_installed);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The estimates stand in for llama.cpp but break the ceiling, as they did
  // in the Bayesian stage; the fastest Ollama measurement within memory wins.
  EXPECT_EQ(*result, (OptimizationResult{{RuntimeKind::Ollama, Quantization::Q8_0, 16, 512, 0},
                                         {48.0, kCeiling / 2, 100}}));
  // Ollama returns no failures here, so the llama-cli notice is the only line after the marker.
  EXPECT_EQ(after_fallback(progress),
            std::vector<std::string>{"[halvorn] llama-cli not found \u2014 using hardware-aware "
                                     "estimates for GGUF configs"});
  // use_cache is false, so even a successful fallback writes no entry.
  EXPECT_TRUE(cache_files().empty());
}

// One case of a failing fallback: a scripted measurement, whether the hardware leaves no candidate
// at all, the expected message under the "cartesian fallback also failed: " prefix, and the
// expected lines after the marker.
struct FallbackFailure {
  std::string name;
  Measurement measure;
  bool gpu_too_small;  // a 1024 MB card and a 70e9-parameter model: no candidate at all
  std::string message;
  std::vector<std::string> lines;  // after the fallback began
};

// gtest prints this case name for a failing parameter instead of the struct's raw bytes.
void PrintTo(const FallbackFailure& c, std::ostream* os) { *os << c.name; }

class FallbackFailures : public TempHome, public ::testing::WithParamInterface<FallbackFailure> {};

TEST_P(FallbackFailures, MessageOverTheLatencyCause) {
  const FallbackFailure& c = GetParam();
  HardwareProfile hw = machine();
  ModelInfo model = llama7b(model_path_);
  if (c.gpu_too_small) {
    // A 1024 MB card and a 70e9-parameter model. This pairing leaves the fallback no configuration
    // to try.
    hw.gpu = GpuInfo{"small card", 1024, std::nullopt, GpuVendor::Nvidia};
    model.param_count = 70000000000ULL;
  }
  std::atomic<int> calls{0};
  // The counter is atomic because measurements run as tasks on the task runtime, which the panic
  // message shows.
  const Measurement counted = [&](const RuntimeConfig& config, const ModelInfo& m, std::string_view p) {
    ++calls;
    return c.measure(config, m, p);
  };
  CapturedProgress progress;
  auto rt = runtime();
  auto result = run_optimization({model, hw, kCeiling, true}, progress, *rt, counted);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "cartesian fallback also failed: " + c.message);
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->text(), kLatencyMessage);
  // The cause chain is exactly one level deep: fallback failure, then latency failure, then
  // nothing.
  EXPECT_EQ(result.error().cause()->cause(), nullptr);
  EXPECT_EQ(after_fallback(progress), c.lines);
  // Each of the 24 candidates is measured once. With no candidate, measure is never called.
  EXPECT_EQ(calls.load(), c.gpu_too_small ? 0 : 24);
  EXPECT_TRUE(cache_files().empty());
}

Result<BenchmarkResult> one_llama_broken_rest_missing(const RuntimeConfig& c, const ModelInfo&,
                                                      std::string_view) {
  // Ollama always fails with a wrapped error. The inner text is what explain_failure lists as a
  // reason, and the outer text is what the progress line shows.
  if (c.runtime == RuntimeKind::Ollama) return fail(Error("connection refused").wrap("ollama serve failed"));
  // Candidate 8 alone fails with an error of its own. That is enough to keep estimates out for the
  // other llama.cpp candidates, which are skipped as missing.
  if (c.quantization == Quantization::Q4_0 && c.threads == 8) {
    return fail(Error("bad magic").wrap("model load failed"));
  }
  return fail(Error(AdapterError::NotInstalled{"llama-cli", "install it"}));
}

Result<BenchmarkResult> everything_fails(const RuntimeConfig& c, const ModelInfo&, std::string_view) {
  return fail(Error(c.runtime == RuntimeKind::Ollama ? "b: no server" : "a: no output").wrap("run failed"));
}

// Fast and within latency, but 18001 MB is over the 18000 budget every time. Nothing fits, and the
// fallback fails with the latency message.
Result<BenchmarkResult> everything_too_big(const RuntimeConfig&, const ModelInfo&, std::string_view) {
  return BenchmarkResult{100.0, 0.1, 18001};
}

// The skip notice comes first, followed by the failures in candidate order: 3 Ollama (4-6),
// candidate 8, then 9 Ollama (10-12, 16-18, 22-24).
std::vector<std::string> mixed_failure_lines() {
  // Candidate 8 (LlamaCpp/Q4_0/8) sits between Ollama's 4-6 and 10-12.
  const std::string refused = "[halvorn-optimizer] benchmark error: ollama serve failed";
  std::vector<std::string> lines = {"[halvorn] llama-cli not found \u2014 skipping configs that require it"};
  for (const auto& l : repeated(3, refused)) lines.push_back(l);
  lines.push_back("[halvorn-optimizer] benchmark error: model load failed");
  for (const auto& l : repeated(9, refused)) lines.push_back(l);
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Fallback, FallbackFailures,
    ::testing::Values(
        // One llama.cpp failure of its own keeps estimates out: the missing
        // llama-cli configurations are skipped instead.
        FallbackFailure{
            "missing_program_and_other_failures", one_llama_broken_rest_missing, false,
            "no compatible runtimes found \u2014 required runtime binaries are missing: llama-cli\n"
            "Install the missing programs and retry.\nAdditional failure reasons: bad magic; "
            "connection refused; required binary 'llama-cli' was not found in PATH \u2014 install it",
            mixed_failure_lines()},
        FallbackFailure{
            "every_measurement_failed", everything_fails, false,
            "no compatible runtimes found \u2014 all benchmark attempts failed.\n"
            "Failure reasons: a: no output; b: no server",
            repeated(24, "[halvorn-optimizer] benchmark error: run failed")},
        FallbackFailure{"every_measurement_over_memory", everything_too_big, false, kLatencyMessage, {}},
        FallbackFailure{"no_candidate", everything_too_big, true,
                        "no candidate configurations generated for this hardware / model combination",
                        {}}),
    [](const auto& info) { return info.param.name; });

// A ceiling passed to run_optimization, and whether a stored result with 30 ms latency must be
// returned under that ceiling.
struct StoredCeiling {
  std::string name;
  std::optional<double> max_latency_ms;
  bool hit;
};

void PrintTo(const StoredCeiling& c, std::ostream* os) { *os << c.name; }

class CacheCeiling : public TempHome, public ::testing::WithParamInterface<StoredCeiling> {};

// A stored result is an answer only if it meets the ceiling of this call; a
// miss is silent and runs the stages.
TEST_P(CacheCeiling, StoredLatencyAboveTheCeilingIsAMiss) {
  // The stored entry's 30.0 ms latency is the value each ceiling is compared with.
  const OptimizationResult stored{{RuntimeKind::Ollama, Quantization::Q8_0, 4, 512, 0}, {90.0, 30.0, 10}};
  ASSERT_TRUE(store_cached(machine(), llama7b(model_path_), stored));
  CapturedProgress progress;
  auto rt = runtime();
  auto result = run_optimization({llama7b(model_path_), machine(), GetParam().max_latency_ms, true},
                                 progress, *rt, nothing_installed);
  ASSERT_FALSE(progress.lines().empty());
  // A hit is the single cache line. A miss is silent and starts at stage 1, with no "Cache hit"
  // line anywhere.
  if (GetParam().hit) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, stored);
    EXPECT_EQ(progress.lines().size(), 1u);
  } else {
    EXPECT_EQ(progress.lines()[0].rfind("[Stage 1/4] ", 0), 0u);
    EXPECT_EQ(count_prefix(progress.lines(), "[halvorn] Cache hit"), 0u);
  }
}

// 31 and 30 both hit, so a latency equal to the ceiling is accepted. 29.5 is below 30 and misses.
INSTANTIATE_TEST_SUITE_P(
    Cache, CacheCeiling,
    ::testing::Values(StoredCeiling{"no_ceiling", std::nullopt, true},
                      StoredCeiling{"ceiling_above", 31.0, true},
                      StoredCeiling{"ceiling_equal", 30.0, true},
                      StoredCeiling{"ceiling_below", 29.5, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(TempHome, KeyTextIsTimeSizeAndHardwareJson) {
  struct timespec times[2] = {{1733788800, 0}, {1733788800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, model_path_.c_str(), times, 0), 0);
  const auto text = cache_key_text(machine(), model_path_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "1733788800_24_" + to_json_compact(machine()));
  const auto key = cache_key(machine(), model_path_);
  ASSERT_TRUE(key.has_value());
  // The key is 64 lowercase hex characters derived from that text. The entry's file is
  // "<key>.json" in the cache directory, and a model that does not exist has no key.
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cache_file_path(*key), cache_dir() / (*key + ".json"));
  EXPECT_FALSE(cache_key(machine(), (home_ / "nope").string()).has_value());
}

// Member order and spacing are fixed up to created_at. Its value is not compared, and only the
// closing brace after it is.
TEST_F(TempHome, FileLayoutIsCompactAndReadsBack) {
  const OptimizationResult result{{RuntimeKind::LlamaCpp, Quantization::Q4_K_M, 8, 1, 0}, {42.5, 23.0, 4404}};
  ASSERT_TRUE(store_cached(machine(), llama7b(model_path_), result));
  ASSERT_EQ(cache_files().size(), 1u);
  std::ifstream in(cache_files()[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix =
      "{\"result\":{\"config\":{\"runtime\":\"LlamaCpp\",\"quantization\":\"Q4_K_M\",\"threads\":8,"
      "\"batch_size\":1,\"gpu_layers\":0},\"metrics\":{\"tokens_per_sec\":42.5,\"latency_ms\":23.0,"
      "\"peak_memory_mb\":4404}},\"model_path\":\"" + model_path_ + "\",\"created_at\":";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.back(), '}');
}

struct EntryCase {
  std::string name;
  std::string text;
  bool hit;
};

class CacheEntries : public TempHome, public ::testing::WithParamInterface<EntryCase> {};

// Writes raw text straight into the file for the key and checks whether it is read as an entry.
// Extra members and trailing whitespace are tolerated. A missing created_at, duplicate members,
// unknown variant spellings, truncation, trailing bytes or invalid UTF-8 each make a miss.
TEST_P(CacheEntries, HitOnlyForCompleteEntries) {
  const auto key = cache_key(machine(), model_path_);
  ASSERT_TRUE(key.has_value());
  fs::create_directories(cache_dir());
  std::ofstream(cache_dir() / (*key + ".json")) << GetParam().text;
  EXPECT_EQ(load_cached(machine(), llama7b(model_path_)).has_value(), GetParam().hit);
}

const std::string kResult =
    "{\"config\":{\"runtime\":\"Ollama\",\"quantization\":\"Q8_0\",\"threads\":4,\"batch_size\":128,"
    "\"gpu_layers\":3},\"metrics\":{\"tokens_per_sec\":1.5,\"latency_ms\":2.5,\"peak_memory_mb\":7}}";

INSTANTIATE_TEST_SUITE_P(
    Cache, CacheEntries,
    ::testing::Values(
        EntryCase{"complete", "{\"result\":" + kResult + ",\"model_path\":\"m\",\"created_at\":1}", true},
        EntryCase{"extra_member", "{\"x\":[1,{}],\"result\":" + kResult + ",\"model_path\":\"m\",\"created_at\":1}", true},
        EntryCase{"trailing_space", "{\"result\":" + kResult + ",\"model_path\":\"m\",\"created_at\":1}\n ", true},
        EntryCase{"no_created_at", "{\"result\":" + kResult + ",\"model_path\":\"m\"}", false},
        EntryCase{"duplicate", "{\"result\":" + kResult + ",\"result\":" + kResult + ",\"model_path\":\"m\",\"created_at\":1}", false},
        EntryCase{"bad_variant", "{\"result\":{\"config\":{\"runtime\":\"llamacpp\",\"quantization\":\"Q8_0\",\"threads\":4,\"batch_size\":1,\"gpu_layers\":0},\"metrics\":{\"tokens_per_sec\":1,\"latency_ms\":2,\"peak_memory_mb\":7}},\"model_path\":\"m\",\"created_at\":1}", false},
        EntryCase{"half_written", "{\"result\":" + kResult.substr(0, 40), false},
        EntryCase{"trailing_garbage", "{\"result\":" + kResult + ",\"model_path\":\"m\",\"created_at\":1}x", false},
        EntryCase{"not_utf8", "{\"result\":" + kResult + ",\"model_path\":\"\xff\",\"created_at\":1}", false}),
    [](const auto& info) { return info.param.name; });

// A new modification time changes the key, so the old entry is no longer found.
TEST_F(TempHome, TouchingTheModelMisses) {
  const OptimizationResult result{{RuntimeKind::LlamaCpp, Quantization::F16, 2, 1, 0}, {1.0, 1.0, 1}};
  ASSERT_TRUE(store_cached(machine(), llama7b(model_path_), result));
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, model_path_.c_str(), times, 0), 0);
  EXPECT_FALSE(load_cached(machine(), llama7b(model_path_)).has_value());
  // Another machine description is another entry.
  ASSERT_TRUE(store_cached(machine(), llama7b(model_path_), result));
  // machine(16) changes the core count inside the hardware JSON, so its key differs from the one
  // just stored.
  EXPECT_FALSE(load_cached(machine(16), llama7b(model_path_)).has_value());
}

// Runs `work` in a child process that, when we are root, first becomes the
// unprivileged account "nobody" (root ignores permission bits, and tests run
// as root in CI), and returns what `work` returned.
std::string run_unprivileged(const std::function<std::string()>& work) {
  // O_CLOEXEC keeps both pipe ends out of any program the child might exec.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The groups go first, then the gid, then the uid. Once setuid has given up root, the process
  // could no longer change its groups.
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      answer = "could not give up root";
    } else {
      answer = work();
    }
    // Loops until the whole answer is written, since write may accept fewer bytes than asked.
    for (std::string_view rest = answer; !rest.empty();) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[4096];
  // Reads until end-of-file. Interrupted reads are retried, and any other error ends the loop with
  // what has been read so far.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was killed or exited non-zero gives "the child failed" instead of a partial
  // answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return answer;
}

// The cache directory has to be created under .cindrel. No write bit is set on it, not even the
// owner's, so the store fails whether the child runs as nobody or as us.
TEST_F(TempHome, UnwritableCacheDirectoryReportsTheSystemError) {
  fs::create_directories(home_ / ".cindrel");
  // Readable and searchable for everyone (the child may not be us), writable
  // for nobody but its owner.
  const auto readable = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // home_ keeps its owner write bit so TearDown and later cleanup can still change it.
  fs::permissions(home_, readable | fs::perms::owner_write);
  fs::permissions(model_path_, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  fs::permissions(home_ / ".cindrel", readable);
  const std::string outcome = run_unprivileged([&] {
    auto stored = store_cached(machine(), llama7b(model_path_), OptimizationResult{});
    return stored ? std::string("stored") : stored.error().text();
  });
  // The error text is the system's own description of the failure, with nothing added.
  EXPECT_EQ(outcome, "Permission denied");
  EXPECT_FALSE(fs::exists(cache_dir()));
}

TEST_F(TempHome, TwoProcessesStoringOneKeyLeaveOneWholeEntry) {
  const OptimizationResult first{{RuntimeKind::LlamaCpp, Quantization::F16, 1, 512, 0},
                                 {1.0, 2.0, 3}};
  const OptimizationResult second{{RuntimeKind::Ollama, Quantization::Q8_0, 2, 256, 7},
                                  {4.0, 5.0, 6}};
  std::vector<pid_t> writers;
  // Two children store different results under the same key, 300 times each, and exit non-zero if
  // any store failed.
  for (const OptimizationResult* mine : {&first, &second}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 300; ++i) ok = store_cached(machine(), llama7b(model_path_), *mine) && ok;
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // Read while both write: before the first entry there is none; after it,
  // every read is one of the two whole results, never a miss or a mixture.
  int reads = 0, mixtures = 0, misses_after_a_hit = 0;
  bool hit = false;
  std::vector<int> statuses;
  // Polls each writer with WNOHANG between reads. A reaped pid is set to -1 so it is never waited
  // on twice, and reading stops once both have exited.
  while (statuses.size() < writers.size()) {
    const auto got = load_cached(machine(), llama7b(model_path_));
    ++reads;
    if (got) {
      hit = true;
      // A result that equals neither input would mean a reader saw parts of two writes.
      if (*got != first && *got != second) ++mixtures;
    } else if (hit) {
      ++misses_after_a_hit;
    }
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = -1;
      }
    }
  }
  for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mixtures, 0);
  EXPECT_EQ(misses_after_a_hit, 0) << "of " << reads << " reads";
  const auto last = load_cached(machine(), llama7b(model_path_));
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last == first || *last == second);
  // Each store leaves only the entry itself. No temporary file stays beside it, even when stores
  // race.
  EXPECT_EQ(cache_files().size(), 1u);  // no temporary left beside it
}

TEST_F(TempHome, CacheDirectoryBlockedByAFile) {
  // .cindrel is a regular file, so the cache directory cannot be created beneath it. Only the
  // presence of an error text is checked.
  std::ofstream(home_ / ".cindrel") << "not a directory";
  auto stored = store_cached(machine(), llama7b(model_path_), OptimizationResult{});
  ASSERT_FALSE(stored.has_value());
  EXPECT_FALSE(stored.error().text().empty());
}

// Rewriting the same key replaces the entry and does not add files.
TEST_F(TempHome, RewritingLeavesNoTemporaryFiles) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_cached(machine(), llama7b(model_path_), OptimizationResult{}));
  }
  EXPECT_EQ(cache_files().size(), 1u);
}

// join gives the job's value, or an error that names the task. The message of a std::exception is
// included, and a thrown int gives no message. After shutdown, a spawned job never yields a value.
TEST(TaskRuntime, RunsJobsAndReportsFaults) {
  auto rt = runtime();
  auto value = rt->spawn("answer", [] { return 42; });
  auto fault = rt->spawn("broken", []() -> int { throw std::runtime_error("boom"); });
  auto unnamed = rt->spawn("silent", []() -> int { throw 7; });
  EXPECT_EQ(value.join().value(), 42);
  EXPECT_EQ(fault.join().error().description, "task 'broken' panicked with message \"boom\"");
  EXPECT_EQ(unnamed.join().error().description, "task 'silent' panicked");
  rt->shutdown();
  auto late = rt->spawn("late", [] { return 1; });
  EXPECT_FALSE(late.join().has_value());
}

// Six 20 ms jobs are spawned on the runtime from runtime(). shutdown returns only after every
// queued job has finished, so `done` reads 6 without any join.
TEST(TaskRuntime, ShutdownWaitsForWorkInProgress) {
  auto rt = runtime();
  std::atomic<int> done{0};
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 6; ++i) {
    handles.push_back(rt->spawn("sleep", [&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    }));
  }
  rt->shutdown();
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace halvorn

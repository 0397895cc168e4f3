/*
 * Turns each candidate configuration into a spawned task that waits for one of three semaphore
 * permits, runs its measurement on a blocking thread, and packs either the result or the panic
 * description into an outcome. run_benchmarks starts every task before joining any, and
 * collect_outcomes joins them in start order, so outcomes follow candidate order whatever order
 * they finish in. The two timeout helpers read the variable's text through the same
 * usable_seconds, so the warning and the limit agree on what counts as usable. adapter_measurement
 * builds the default Measurement the driver passes in.
 */
#include "optimizer/benchmark/benchmark_runner.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "optimizer/lib/async_semaphore.hpp"
#include "optimizer/lib/task.hpp"
#include "runtime/registry/adapter_registry.hpp"

namespace halvorn {
namespace {

// `index` is zero-based: index 0 of 3 reads "measurement 1 of 3 (...)".
std::string task_name(std::size_t index, std::size_t count, const RuntimeConfig& config) {
  return cat("measurement ", index + 1, " of ", count, " (", text(config.runtime), "/",
             text(config.quantization), "/", config.threads, " threads/", config.gpu_layers,
             " gpu_layers)");
}

// One candidate: wait for a permit, measure on a blocking thread, hand the
// permit back (whatever the outcome, when `permit` goes out of scope).
Task<BenchmarkOutcome> measure_candidate(TaskRuntime& runtime, AsyncSemaphore& permits,
                                         std::shared_ptr<const ModelInfo> model,
                                         RuntimeConfig config, const Measurement& measure,
                                         std::string name) {
  // The permit lives until the coroutine finishes, so it is released on both co_return paths.
  const AsyncSemaphore::Permit permit = co_await permits.acquire();
  // The lambda captures by reference: `config` and `model` live in this coroutine's frame, which
  // stays alive across the co_await, and `measure` outlives the task because run_benchmarks joins
  // every task before returning.
  JobResult<Result<BenchmarkResult>> measured = co_await runtime.run_blocking(
      name, [&measure, &config, &model] { return measure(config, *model, kBenchmarkPrompt); });
  // An empty `measured` means the measurement threw, and its description becomes this candidate's
  // failed result.
  if (measured) co_return BenchmarkOutcome{config, std::move(*measured)};
  co_return BenchmarkOutcome{config,
                             fail(cat("benchmark task panicked: ", measured.error().description))};
}

}  // namespace

namespace {

// The `!(x >= 1.0)` form also rejects NaN, since every comparison with NaN is false. For example,
// "0.0005" gives 0.5 ms and is refused.
std::optional<double> usable_seconds(const char* variable_value) {
  if (variable_value == nullptr || !is_valid_utf8(variable_value)) return std::nullopt;
  const auto seconds = parse_decimal(trim(variable_value));
  // Anything below a millisecond would expire at once.
  if (!seconds || !(*seconds * 1000.0 >= 1.0)) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<std::string> time_limit_warning(const char* variable_value) {
  // An unset variable gives no warning; only a set but unusable one does.
  if (variable_value == nullptr || usable_seconds(variable_value)) return std::nullopt;
  // Invalid UTF-8 is replaced so the offending value can still be echoed.
  return cat("[halvorn] Warning: ", kTimeoutVariable, "='", utf8_replace_invalid(variable_value),
             "' is not a number of seconds of at least 0.001; each program of a measurement may "
             "run ", kDefaultProgramTimeLimit.count(), " s");
}

std::chrono::milliseconds program_time_limit(const char* variable_value) {
  if (variable_value != nullptr) {
    const auto seconds = usable_seconds(variable_value);
    // Whole milliseconds.  A limit beyond thirty years (infinity
    // included) is as good as none and is held there, where the clock
    // arithmetic cannot overflow.
    constexpr double kLongest = 1e9;
    if (seconds) {
      const double held = std::min(*seconds, kLongest);
      // Rounded to the nearest millisecond: "1.5" gives 1500 ms, and "0.0014" gives 1 ms.
      return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(held * 1000.0)));
    }
  }
  return kDefaultProgramTimeLimit;
}

Measurement adapter_measurement(TimeLimit limit) {
  return [limit](const RuntimeConfig& config, const ModelInfo& model, std::string_view prompt) {
    // A new registry per call, so concurrent measurements share no registry.
    AdapterRegistry registry{ProgramRunner(limit)};
    return registry.run_benchmark(config, model, prompt);
  };
}

std::vector<BenchmarkOutcome> collect_outcomes(std::vector<JoinHandle<BenchmarkOutcome>> tasks,
                                               ProgressSink& progress) {
  std::vector<BenchmarkOutcome> outcomes;
  outcomes.reserve(tasks.size());
  for (auto& task : tasks) {
    // A failed join means the outer task itself ended abnormally; that candidate is dropped, so
    // the result can hold fewer entries than `tasks`.
    auto outcome = task.join();
    if (outcome) {
      outcomes.push_back(std::move(*outcome));
    } else {
      progress.write_line(cat("benchmark outer task panicked: ", outcome.error().description));
    }
  }
  return outcomes;
}

std::vector<BenchmarkOutcome> run_benchmarks(std::vector<RuntimeConfig> candidates,
                                             const ModelInfo& model, TaskRuntime& runtime,
                                             const Measurement& measure, ProgressSink& progress) {
  AsyncSemaphore permits(runtime, kConcurrentMeasurements);
  // Each task holds its own shared copy of the model rather than the caller's reference.
  const auto shared_model = std::make_shared<const ModelInfo>(model);

  // Every task is started before the first is waited for.
  std::vector<JoinHandle<BenchmarkOutcome>> tasks;
  tasks.reserve(candidates.size());
  try {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // The same name labels both the spawned task and its blocking job.
      std::string name = task_name(i, candidates.size(), candidates[i]);
      tasks.push_back(runtime.spawn(
          name, measure_candidate(runtime, permits, shared_model, candidates[i], measure, name)));
    }
  } catch (...) {
    // The started tasks hold the semaphore on this frame: they must end
    // before it does.
    for (auto& task : tasks) static_cast<void>(task.join());
    // Only after every started task has ended is the exception rethrown.
    throw;
  }
  return collect_outcomes(std::move(tasks), progress);
}

}  // namespace halvorn

// Measuring candidate configurations for real: every candidate becomes a
// task on the call's TaskRuntime, at most three measurements run at once
// (each on a blocking thread, since it waits for external programs), and
// the outcomes come back in candidate order whatever order they finish in.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/lib/pipeline_records.hpp"
#include "optimizer/lib/progress.hpp"
#include "optimizer/lib/task_runtime.hpp"
#include "runtime/adapter/program_runner.hpp"

namespace halvorn {

// The text every measurement generates from.
inline constexpr std::string_view kBenchmarkPrompt = "Summarize the following text in one sentence:";
// Measurements in progress at once.
inline constexpr std::size_t kConcurrentMeasurements = 3;

// One measurement of a configuration.  It may block for as long as its
// programs run; an exception that escapes it is a panic of that
// measurement only.
using Measurement = std::function<Result<BenchmarkResult>(
    const RuntimeConfig& config, const ModelInfo& model, std::string_view prompt)>;

// How long each external program of a measurement may run: 600 s, or the
// seconds in HALVORN_BENCH_TIMEOUT_S when that is a positive number.
inline constexpr const char* kTimeoutVariable = "HALVORN_BENCH_TIMEOUT_S";
inline constexpr std::chrono::seconds kDefaultProgramTimeLimit{600};
std::chrono::milliseconds program_time_limit(const char* variable_value);
// The warning line for a variable that is set but not a usable number of
// seconds (so the default applies), or nothing.
std::optional<std::string> time_limit_warning(const char* variable_value);

// Measures through a fresh AdapterRegistry for every configuration, each
// program within `limit`.
Measurement adapter_measurement(TimeLimit limit);

// Measures every candidate and returns one outcome per candidate whose task
// ended normally, in candidate order.  A measurement that panics gives the
// outcome "benchmark task panicked: {}"; a task that itself ends abnormally
// writes "benchmark outer task panicked: {}" and has no outcome.
std::vector<BenchmarkOutcome> run_benchmarks(std::vector<RuntimeConfig> candidates,
                                             const ModelInfo& model, TaskRuntime& runtime,
                                             const Measurement& measure, ProgressSink& progress);

// The last step of run_benchmarks on its own: waits for the tasks in the
// order they were started.
std::vector<BenchmarkOutcome> collect_outcomes(std::vector<JoinHandle<BenchmarkOutcome>> tasks,
                                               ProgressSink& progress);

}  // namespace halvorn

/*
 * Runs the optimization end to end. A cache entry that still meets the caller's latency ceiling is
 * returned at once. Otherwise the hardware, model and runtime stages each report a line, and the
 * Bayesian stage picks the configuration with the highest estimated tokens per second. A latency
 * above the ceiling sends the run to a measured cartesian search, which is the only part that
 * measures, through `runtime` and `measure`. A successful result is written to the cache when
 * use_cache is set, and a failed write only warns.
 */
#include "optimizer/lib/pipeline.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "optimizer/bayes/bayesian_search.hpp"
#include "optimizer/benchmark/benchmark_runner.hpp"
#include "optimizer/lib/cache.hpp"
#include "optimizer/lib/estimator.hpp"
#include "optimizer/lib/preselection.hpp"
#include "optimizer/search/cartesian_search.hpp"

namespace halvorn {
namespace {

// The design size, the number of proposals and the candidate count passed to suggest_next for each
// proposal; the first two also appear in the stage 4 header and the progress lines.
constexpr std::uint64_t kInitialSamples = 5;
constexpr std::uint64_t kRefinementIterations = 7;
constexpr std::uint64_t kCandidatesPerSuggestion = 24;

// Example: {"a", "b", "c"} with ", " gives "a, b, c". The separator goes only between items, so an
// empty span gives an empty string.
std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// "LlamaCpp/Q4_K_M/8 threads/0 gpu_layers"
std::string describe(const RuntimeConfig& config) {
  return cat(text(config.runtime), "/", text(config.quantization), "/", config.threads,
             " threads/", config.gpu_layers, " gpu_layers");
}

std::string fixed1(double value) { return format_fixed(value, 1); }

void report_hardware(const HardwareSummary& summary, ProgressSink& progress) {
  // VRAM is shown only when a GPU is present; a GPU whose size is unknown prints as 0MB.
  const std::string vram = summary.has_gpu ? cat(summary.vram_mb.value_or(0), "MB") : "none";
  progress.write_line(cat("[Stage 1/4] Hardware: ", summary.core_count, " cores, GPU=",
                          summary.has_gpu ? "yes" : "no", ", VRAM=", vram,
                          ", RAM=", summary.available_ram_mb, "MB"));
}

void report_model(const ModelAnalysis& analysis, ProgressSink& progress) {
  // Parameters print in billions: 7,000,000,000 gives 7.0B. An unknown count, like unknown
  // weights, prints as "unknown".
  const std::string params =
      analysis.param_count
          ? cat(fixed1(static_cast<double>(*analysis.param_count) / 1e9), "B")
          : std::string("unknown");
  const std::string weights =
      analysis.weights_known ? cat(format_fixed(analysis.weights_mb, 0), "MB") : std::string("unknown");
  progress.write_line(cat("[Stage 2/4] Model: workload=", text(analysis.workload),
                          ", params=", params, ", FP16=", weights));
}

void report_runtimes(std::span<const RuntimeKind> runtimes, ProgressSink& progress) {
  std::string list = "[";
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    if (i > 0) list += ", ";
    list += text(runtimes[i]);
  }
  list += "]";
  progress.write_line(cat("[Stage 3/4] Preselected runtimes: ", list));
}

struct Evaluation {
  RuntimeConfig config;
  BenchmarkResult metrics;
};

// The Bayesian stage: the Halton design, then proposals, each scored by the
// hardware-aware estimate.  Ties keep the earlier evaluation.
Result<Evaluation> bayesian_stage(const SearchSpace& space, const ModelInfo& model,
                                  const HardwareProfile& hardware, ProgressSink& progress) {
  BayesianSearch search;
  std::optional<Evaluation> best;
  // The comparison is strictly greater-than, so a later tie never replaces the earlier pick. The
  // first evaluation is always taken because best is still empty. search.best_value holds the
  // running maximum this compares against.
  const auto consider = [&](const RuntimeConfig& config, const BenchmarkResult& metrics) {
    if (!best || metrics.tokens_per_sec > search.best_value) {
      search.best_value = metrics.tokens_per_sec;
      best = Evaluation{config, metrics};
    }
  };

  // A design point that will not decode ends the stage with that error; no partial best is
  // returned.
  const std::vector<Point> design = initial_points(kInitialSamples);
  for (std::uint64_t i = 0; i < design.size(); ++i) {
    auto config = decode_point(design[i], space);
    if (!config) return std::unexpected(std::move(config).error());
    const BenchmarkResult metrics = estimate_performance(*config, model, hardware);
    progress.write_line(cat("[Bayes init ", i + 1, "/", kInitialSamples, "] ", describe(*config),
                            " \u2192 ", fixed1(metrics.tokens_per_sec), " tok/s"));
    observe(search, design[i], metrics.tokens_per_sec);
    consider(*config, metrics);
  }

  // k counts from 1 for the progress lines, while suggest_next gets the zero-based k - 1. Each
  // proposal is observed before the next is suggested, so every suggestion sees all earlier
  // scores.
  for (std::uint64_t k = 1; k <= kRefinementIterations; ++k) {
    const Point point = suggest_next(search, kCandidatesPerSuggestion, k - 1);
    auto config = decode_point(point, space);
    if (!config) return std::unexpected(std::move(config).error());
    progress.write_line(cat("[Bayes iter ", k, "/", kRefinementIterations, "] ", describe(*config)));
    const BenchmarkResult metrics = estimate_performance(*config, model, hardware);
    progress.write_line(cat("[Bayes iter ", k, "/", kRefinementIterations, "] Result: ",
                            fixed1(metrics.tokens_per_sec), " tok/s"));
    observe(search, point, metrics.tokens_per_sec);
    consider(*config, metrics);
  }
  // Every refinement iteration either returns an error or calls consider, so best is always set
  // here.
  return *best;
}

void store_quietly(const PipelineInput& input, const OptimizationResult& result,
                   ProgressSink& progress) {
  // A cache write failure is reported as a warning and never fails the run that produced the
  // result.
  if (!input.use_cache) return;
  if (auto stored = store_cached(input.hardware, input.model, result); !stored) {
    progress.write_line(cat("[halvorn] Warning: could not write cache: ", stored.error().message()));
  }
}

// The measured cartesian search behind a broken latency ceiling: the grid
// measured for real, the missing-program rules, then the fastest
// configuration within memory and the ceiling.  A failure keeps its own
// message over the latency message of the ceiling that sent us here.
Result<OptimizationResult> cartesian_fallback(const PipelineInput& input, ProgressSink& progress,
                                              TaskRuntime& runtime, const Measurement& measure) {
  // Every fallback failure is wrapped inside the bare latency message, built with no reasons or
  // missing programs, so the caller still learns why the fallback ran.
  const auto failed = [&](const Error& reason) {
    const Error latency = explain_failure({}, {}, input.max_latency_ms);
    return fail(latency.wrap(cat("cartesian fallback also failed: ", reason.message())));
  };

  std::vector<RuntimeConfig> candidates = generate_candidates(input.hardware, input.model);
  if (candidates.empty()) {
    return failed(Error("no candidate configurations generated for this hardware / model combination"));
  }
  std::vector<BenchmarkOutcome> outcomes =
      run_benchmarks(std::move(candidates), input.model, runtime, measure, progress);
  // These are collected before estimates are substituted and not-installed outcomes dropped. That
  // way the final error can still name programs whose outcomes are gone below.
  const std::vector<std::string> reasons = collect_failure_reasons(outcomes);
  const std::vector<std::string> missing = collect_missing_binaries(outcomes);
  outcomes = substitute_llamacpp_estimates(std::move(outcomes), input.model, input.hardware, progress);
  outcomes = skip_not_installed(std::move(outcomes), progress);

  // When nothing fits memory and the ceiling, the explanation prefers missing programs, then
  // failure reasons, then the latency message.
  if (auto best = select_best(outcomes, input.hardware, input.max_latency_ms, progress)) return *best;
  return failed(explain_failure(reasons, missing, input.max_latency_ms));
}

// A stored result is no answer when it breaks the ceiling the caller set
// now (it may have been stored by a call without one).
bool meets_ceiling(const OptimizationResult& result, std::optional<double> max_latency_ms) {
  // With no ceiling, any result is accepted; a NaN latency fails any ceiling.
  if (!max_latency_ms) return true;
  const double latency = result.metrics.latency_ms;
  return !(std::isnan(latency) || latency > *max_latency_ms);
}

}  // namespace

Error explain_failure(std::span<const std::string> reasons, std::span<const std::string> missing,
                      std::optional<double> max_latency_ms) {
  // Missing programs take precedence, and any other reasons are appended after the install hint.
  // For example, missing {"llama-cli"} plus reasons {"timeout"} ends with "Additional failure
  // reasons: timeout".
  if (!missing.empty()) {
    std::string message = cat("no compatible runtimes found \u2014 required runtime binaries are missing: ",
                              join(missing, ", "), "\nInstall the missing programs and retry.");
    if (!reasons.empty()) message += cat("\nAdditional failure reasons: ", join(reasons, "; "));
    return Error(std::move(message));
  }
  if (!reasons.empty()) {
    return Error(cat("no compatible runtimes found \u2014 all benchmark attempts failed.\nFailure reasons: ",
                     join(reasons, "; ")));
  }
  // The latency ceiling is blamed only when there are neither failure reasons nor missing
  // programs.
  return Error(cat("no valid configuration found: no configuration meets the latency constraint of ",
                   fixed1(max_latency_ms.value_or(std::numeric_limits<double>::quiet_NaN())),
                   " ms. Try relaxing --latency or freeing RAM."));
}

Result<OptimizationResult> run_optimization(PipelineInput input, ProgressSink& progress,
                                            TaskRuntime& runtime, const Measurement& measure) {
  // A stored entry is returned only if it meets the current ceiling, and then every stage and its
  // progress line is skipped. An entry that breaks the ceiling is ignored and overwritten later by
  // a successful run.
  if (input.use_cache) {
    auto cached = load_cached(input.hardware, input.model);
    if (cached && meets_ceiling(*cached, input.max_latency_ms)) {
      progress.write_line(
          "[halvorn] Cache hit \u2014 returning stored result (use --no-cache to force re-run)");
      return *cached;
    }
  }

  const HardwareSummary summary = summarize_hardware(input.hardware);
  report_hardware(summary, progress);

  const ModelAnalysis analysis = assess_model(input.model, summary);
  report_model(analysis, progress);

  std::vector<RuntimeKind> runtimes =
      preselect_runtimes(summary, analysis, input.model.format, progress);
  // The list is reported before the empty check, so an empty preselection still prints [] ahead of
  // the error.
  report_runtimes(runtimes, progress);
  if (runtimes.empty()) {
    return fail("no compatible runtimes available for this model format and hardware");
  }

  const SearchSpace space = build_search_space(std::move(runtimes), summary, analysis, input.model);
  progress.write_line(cat("[Stage 4/4] Bayesian optimization (hardware-aware estimation): ",
                          kInitialSamples, " initial samples + ", kRefinementIterations,
                          " refinement iterations"));

  auto best = bayesian_stage(space, input.model, input.hardware, progress);
  if (!best) return std::unexpected(std::move(best).error());
  progress.write_line(cat("[Bayes final] Best: ", describe(best->config), " \u2192 ",
                          fixed1(best->metrics.tokens_per_sec), " tok/s"));
  // Used only when there is no ceiling or the estimated latency is within it.
  const OptimizationResult result{best->config, best->metrics};

  // An absent ceiling never triggers the fallback. A failed fallback returns without touching the
  // cache, so an earlier entry stays. A successful fallback is stored in place of the Bayesian
  // result.
  if (input.max_latency_ms && best->metrics.latency_ms > *input.max_latency_ms) {
    progress.write_line(cat("[Bayes final] Best config latency ", fixed1(best->metrics.latency_ms),
                            "ms exceeds limit ", fixed1(*input.max_latency_ms),
                            "ms \u2014 falling back to cartesian search"));
    progress.write_line(
        "[Bayes final] No successful evaluations \u2014 falling back to cartesian search. "
        "Failure reasons: none recorded");
    auto fallback = cartesian_fallback(input, progress, runtime, measure);
    if (!fallback) return fallback;
    store_quietly(input, *fallback, progress);
    return fallback;
  }

  store_quietly(input, result, progress);
  return result;
}

}  // namespace halvorn

/*
 * Implements the Ollama adapter's three steps, which must run in order. initialize finds the
 * ollama program on the search path and keeps the configuration. load checks that the model file
 * can be examined and derives its tag. benchmark refuses to run until both earlier steps have
 * succeeded. A failed run, a non-zero exit and unreadable statistics all become InferenceFailed,
 * except a run cut off by its time limit, which keeps its own error.
 */
#include "runtime/ollama/ollama_adapter.hpp"

#include "core/text.hpp"
#include "optimizer/lib/quantization_tables.hpp"
#include "runtime/adapter/model_checks.hpp"
#include "runtime/ollama/ollama_stats.hpp"

namespace halvorn {
namespace {

constexpr const char* kProgram = "ollama";
constexpr const char* kInstallHint =
    "install Ollama from https://ollama.com/download or via your package manager (e.g. brew "
    "install ollama)";

Error inference_failed(std::string reason) {
  return Error(AdapterError::InferenceFailed{std::move(reason)});
}

}  // namespace

Status OllamaAdapter::initialize(const RuntimeConfig& config) {
  auto program = find_in_path(kProgram);
  // The error names the program and carries the install hint, so the caller can tell what to
  // install.
  if (!program) return fail(Error(AdapterError::NotInstalled{kProgram, kInstallHint}));
  program_ = std::move(*program);
  config_ = config;
  return {};
}

Status OllamaAdapter::load(const ModelInfo& model) {
  // Any format: Ollama serves what it was given under the tag.
  if (auto examinable = require_examinable(model.path); !examinable) return examinable;
  // Only the path decides the tag, so two files with the same stem in different folders get the
  // same tag.
  tag_ = ollama_model_tag(model.path);
  model_ = model;
  return {};
}

Result<BenchmarkResult> OllamaAdapter::benchmark(std::string_view prompt) {
  if (!program_ || !config_) return fail(not_initialized());
  if (!model_) return fail(not_loaded());
  if (!tag_) return fail(Error(AdapterError::InitializationFailed{"model tag not set"}));

  // The prompt goes as one argument. --verbose is what makes the client print the statistics read
  // below on standard error.
  auto run = programs_.capture(*program_, {"run", *tag_, std::string(prompt), "--verbose"});
  if (!run) {
    if (auto timed_out = time_limit_error(kProgram, run.error())) return fail(std::move(*timed_out));
    return fail(inference_failed(run.error().error.message()));
  }
  if (!run->status.success()) {
    return fail(inference_failed(cat("ollama exited non-zero: ", output_text(run->err))));
  }
  // Invalid UTF-8 is replaced before parsing, so odd bytes cannot stop the search for the
  // statistic lines.
  const auto stats = parse_ollama_stats(utf8_replace_invalid(run->err));
  if (!stats) return fail(inference_failed("could not parse timing output from ollama"));
  // Peak memory is estimated from the loaded model and the configured quantization, not measured.
  return BenchmarkResult{stats->tokens_per_sec, stats->latency_ms,
                         estimate_peak_memory_mb(*model_, config_->quantization)};
}

}  // namespace halvorn

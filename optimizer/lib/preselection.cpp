/*
 * Chooses which runtimes the pipeline searches and tidies the outcomes of measured benchmarks.
 * Candidates depend on the model format and hardware. Those with an elimination reason are logged
 * and dropped, and the rest are ordered by preference. After benchmarking, failure reasons and
 * missing programs are gathered as sorted, distinct lists. LlamaCpp outcomes may be replaced by
 * estimates when its program is missing everywhere, and outcomes whose program is not installed
 * are removed with one warning per program.
 */
#include "optimizer/lib/preselection.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/text.hpp"

namespace halvorn {
namespace {

std::optional<std::string> vllm_reason(const HardwareSummary& summary,
                                       const ModelAnalysis& analysis) {
  if (!summary.has_gpu) return "vLLM requires a GPU";
  // A GPU whose VRAM size is unknown counts as having none here.
  if (analysis.kv_pressure && summary.vram_mb.value_or(0) == 0) {
    return "vLLM cannot handle KV pressure without VRAM";
  }
  return std::nullopt;
}

// The program named by the first NotInstalled error from the outside in.
std::optional<std::string> missing_binary(const BenchmarkOutcome& outcome) {
  if (outcome.result) return std::nullopt;
  // Only the first NotInstalled found is used; collect_missing_binaries walks the whole cause
  // chain instead.
  const auto* missing = outcome.result.error().find_adapter<AdapterError::NotInstalled>();
  if (missing == nullptr) return std::nullopt;
  return missing->binary;
}

}  // namespace

std::vector<RuntimeCandidate> runtime_candidates(const HardwareSummary& summary,
                                                 const ModelAnalysis& analysis,
                                                 ModelFormat format) {
  // GGUF models get only LlamaCpp and Ollama, never eliminated. Any other format gets OnnxRuntime,
  // TensorRT and vLLM, and the last two may carry a reason.
  if (format == ModelFormat::Gguf) {
    return {
        {RuntimeKind::LlamaCpp, 10, std::nullopt},
        {RuntimeKind::Ollama, 8, std::nullopt},
    };
  }
  std::optional<std::string> tensorrt_reason;
  if (!summary.is_nvidia) tensorrt_reason = "TensorRT requires NVIDIA GPU";
  return {
      {RuntimeKind::OnnxRuntime, 8, std::nullopt},
      {RuntimeKind::TensorRT, 10, std::move(tensorrt_reason)},
      {RuntimeKind::Vllm, 7, vllm_reason(summary, analysis)},
  };
}

std::vector<RuntimeKind> preselect_runtimes(const HardwareSummary& summary,
                                            const ModelAnalysis& analysis, ModelFormat format,
                                            ProgressSink& progress) {
  std::vector<RuntimeCandidate> kept;
  for (RuntimeCandidate& row : runtime_candidates(summary, analysis, format)) {
    if (row.reason) {
      progress.write_line(cat("[Stage 3/7] Eliminated ", text(row.runtime), ": ", *row.reason));
    } else {
      kept.push_back(std::move(row));
    }
  }
  // The stable sort on descending preference keeps equal preferences in their listed order.
  // Example: a non-GGUF model on an NVIDIA GPU with VRAM yields TensorRT (10), OnnxRuntime (8),
  // vLLM (7). Without NVIDIA, TensorRT is eliminated and OnnxRuntime leads.
  std::stable_sort(kept.begin(), kept.end(), [](const RuntimeCandidate& a, const RuntimeCandidate& b) {
    return a.preference > b.preference;
  });
  std::vector<RuntimeKind> runtimes;
  runtimes.reserve(kept.size());
  for (const RuntimeCandidate& row : kept) runtimes.push_back(row.runtime);
  return runtimes;
}

bool is_not_installed(const BenchmarkOutcome& outcome) noexcept {
  return !outcome.result &&
         outcome.result.error().find_adapter<AdapterError::NotInstalled>() != nullptr;
}

std::vector<std::string> collect_failure_reasons(std::span<const BenchmarkOutcome> outcomes) {
  // The set deduplicates by the message of root() and returns the messages sorted, so many
  // configurations failing the same way add one reason.
  std::set<std::string> reasons;
  for (const BenchmarkOutcome& outcome : outcomes) {
    if (!outcome.result) reasons.insert(outcome.result.error().root().message());
  }
  return {reasons.begin(), reasons.end()};
}

std::vector<std::string> collect_missing_binaries(std::span<const BenchmarkOutcome> outcomes) {
  std::set<std::string> binaries;
  for (const BenchmarkOutcome& outcome : outcomes) {
    if (outcome.result) continue;
    // Every NotInstalled in the chain counts, not just the outermost, so a wrapped error still
    // names its program.
    for (const Error* e = &outcome.result.error(); e != nullptr; e = e->cause()) {
      const AdapterError* adapter = e->adapter();
      if (adapter == nullptr) continue;
      if (const auto* missing = adapter->get<AdapterError::NotInstalled>()) {
        binaries.insert(missing->binary);
      }
    }
  }
  return {binaries.begin(), binaries.end()};
}

std::vector<BenchmarkOutcome> substitute_llamacpp_estimates(std::vector<BenchmarkOutcome> outcomes,
                                                            const ModelInfo& model,
                                                            const HardwareProfile& hardware,
                                                            ProgressSink& progress) {
  bool any_llamacpp = false;
  // Substitution happens only when every LlamaCpp outcome is a NotInstalled failure. The first
  // LlamaCpp outcome that is not returns the list unchanged.
  for (const BenchmarkOutcome& outcome : outcomes) {
    if (outcome.config.runtime != RuntimeKind::LlamaCpp) continue;
    any_llamacpp = true;
    // A success, or a failure with another cause, means llama-cli is there
    // (or broken in a way an estimate must not hide).
    if (!is_not_installed(outcome)) return outcomes;
  }
  if (!any_llamacpp) return outcomes;

  progress.write_line(
      "[halvorn] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs");
  for (BenchmarkOutcome& outcome : outcomes) {
    if (outcome.config.runtime == RuntimeKind::LlamaCpp && !outcome.result) {
      // At this point every failed LlamaCpp outcome is a NotInstalled one, so each is replaced by
      // its estimate and skip_not_installed no longer drops it.
      outcome.result = estimate_performance(outcome.config, model, hardware);
    }
  }
  return outcomes;
}

std::vector<BenchmarkOutcome> skip_not_installed(std::vector<BenchmarkOutcome> outcomes,
                                                 ProgressSink& progress) {
  std::set<std::string> missing;
  std::vector<BenchmarkOutcome> kept;
  kept.reserve(outcomes.size());
  for (BenchmarkOutcome& outcome : outcomes) {
    if (!is_not_installed(outcome)) {
      kept.push_back(std::move(outcome));
      continue;
    }
    std::optional<std::string> name = missing_binary(outcome);
    missing.insert(name ? std::move(*name) : std::string(text(outcome.config.runtime)));
  }
  // One line is written per distinct program, in sorted order, however many configurations needed
  // it.
  for (const std::string& name : missing) {
    progress.write_line(cat("[halvorn] ", name, " not found \u2014 skipping configs that require it"));
  }
  return kept;
}

}  // namespace halvorn

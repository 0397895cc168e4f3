/*
 * Measures a model by running a generated Python program through python3 and reading the JSON line
 * it prints. initialize finds python3 on PATH and checks that vllm imports. load accepts any
 * format whose path can be examined. benchmark requires both, runs the program and converts its
 * timing into a BenchmarkResult. Memory is not measured: it comes from estimate_peak_memory_mb for
 * the model and quantization.
 */
#include "runtime/vllm/vllm_adapter.hpp"

#include "core/text.hpp"
#include "optimizer/lib/quantization_tables.hpp"
#include "runtime/adapter/model_checks.hpp"
#include "runtime/vllm/vllm_program.hpp"

namespace halvorn {
namespace {

constexpr const char* kInterpreter = "python3";
constexpr const char* kInstallHint =
    "install Python 3 from https://www.python.org/downloads/ or via your system package manager";

Error inference_failed(std::string reason) {
  return Error(AdapterError::InferenceFailed{std::move(reason)});
}

}  // namespace

Status VllmAdapter::initialize(const RuntimeConfig& config) {
  auto interpreter = find_in_path(kInterpreter);
  if (!interpreter) return fail(Error(AdapterError::NotInstalled{kInterpreter, kInstallHint}));

  // A run that cannot start, other than by timing out, is an initialization failure; a non-zero
  // exit means the import failed and is reported as vllm not installed, with python3's trimmed
  // standard error.
  auto check = programs_.capture(*interpreter, {"-c", "import vllm"});
  if (!check) {
    if (auto timed_out = time_limit_error(kInterpreter, check.error())) {
      return fail(std::move(*timed_out));
    }
    return fail(Error(AdapterError::InitializationFailed{
        cat("could not invoke python3 for vLLM check: ", check.error().error.message())}));
  }
  if (!check->status.success()) {
    return fail(Error(AdapterError::NotInstalled{
        "vllm", cat("install vLLM via `pip install vllm`; python3 said: ", output_text(check->err))}));
  }
  // Stored only after the import check passes, so benchmark can tell that initialize completed.
  interpreter_ = std::move(*interpreter);
  config_ = config;
  return {};
}

Status VllmAdapter::load(const ModelInfo& model) {
  // Any format: the file is handed to vLLM as it is.
  if (auto examinable = require_examinable(model.path); !examinable) return examinable;
  model_ = model;
  return {};
}

Result<BenchmarkResult> VllmAdapter::benchmark(std::string_view prompt) {
  if (!interpreter_ || !config_) return fail(not_initialized());
  if (!model_) return fail(not_loaded());

  // The path is decoded with invalid UTF-8 replaced before vllm_program escapes it into a string
  // literal.
  const std::string program =
      vllm_program(utf8_replace_invalid(model_->path), config_->quantization, prompt);
  auto run = programs_.capture(*interpreter_, {"-c", program});
  if (!run) {
    if (auto timed_out = time_limit_error(kInterpreter, run.error())) {
      return fail(std::move(*timed_out));
    }
    return fail(inference_failed(run.error().error.message()));
  }
  if (!run->status.success()) {
    return fail(inference_failed(cat("vLLM inference failed: ", output_text(run->err))));
  }
  // Only trimmed standard output is parsed; on failure the whole trimmed text goes into the error.
  const std::string answer = output_text(run->out);
  const auto measured = parse_vllm_result(answer);
  if (!measured) return fail(inference_failed(cat("could not parse vLLM JSON output: ", answer)));
  // Latency is the elapsed generation time in milliseconds, so 2.5 s gives 2500.
  return BenchmarkResult{measured->tokens_per_sec, measured->elapsed_s * 1000.0,
                         estimate_peak_memory_mb(*model_, config_->quantization)};
}

}  // namespace halvorn

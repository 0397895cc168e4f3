/*
 * Drives onnx_runner.py under python3 as the ONNX Runtime adapter. initialize requires python3 on
 * the search path, the runner script located, and the script's --check run succeeding. load
 * accepts only ONNX models whose file can be examined. benchmark writes a JSON request to the
 * script's standard input and reads one JSON answer from its standard output. The prompt text is
 * ignored, because the request carries only a fixed token count.
 */
#include "runtime/onnx/onnx_adapter.hpp"

#include "core/text.hpp"
#include "runtime/adapter/model_checks.hpp"
#include "runtime/adapter/runner_script.hpp"
#include "runtime/onnx/onnx_protocol.hpp"

namespace halvorn {
namespace {

constexpr const char* kInterpreter = "python3";
constexpr const char* kScript = "onnx_runner.py";
constexpr const char* kInstallHint = "install Python 3 and onnxruntime (pip install onnxruntime)";

Error inference_failed(std::string reason) {
  return Error(AdapterError::InferenceFailed{std::move(reason)});
}

}  // namespace

Status OnnxAdapter::initialize(const RuntimeConfig& config) {
  auto interpreter = find_in_path(kInterpreter);
  if (!interpreter) return fail(Error(AdapterError::NotInstalled{kInterpreter, kInstallHint}));
  auto script = locate_runner_script(kScript);
  if (!script) return fail(Error(AdapterError::NotInstalled{kScript, kInstallHint}));

  // The check runs with the caller's own standard streams. A timeout keeps its time-limit error,
  // and any other failure to run becomes InitializationFailed.
  auto check = programs_.inherited(*interpreter, {*script, "--check"});
  if (!check) {
    if (auto timed_out = time_limit_error(kScript, check.error())) return fail(std::move(*timed_out));
    return fail(Error(AdapterError::InitializationFailed{check.error().error.message()}));
  }
  // A check that ran but exited non-zero is reported as the onnxruntime package being absent.
  if (!check->success()) {
    return fail(Error(AdapterError::NotInstalled{"onnxruntime (python package)", kInstallHint}));
  }
  // Stored only after every check has passed, so a failed call leaves the script, interpreter and
  // configuration untouched.
  script_ = std::move(*script);
  config_ = config;
  return {};
}

Status OnnxAdapter::load(const ModelInfo& model) {
  // Format is checked before the file, so a wrong-format path fails as UnsupportedConfiguration
  // even if it does not exist.
  if (model.format != ModelFormat::Onnx) {
    return fail(Error(AdapterError::UnsupportedConfiguration{
        cat("OnnxAdapter only supports ONNX models, got ", upper_name(model.format))}));
  }
  if (auto examinable = require_examinable(model.path); !examinable) return examinable;
  model_ = model;
  return {};
}

Result<BenchmarkResult> OnnxAdapter::benchmark(std::string_view /*prompt*/) {
  // Both the script and the configuration are set together by initialize, so either missing means
  // initialize never succeeded.
  if (!script_ || !config_) return fail(not_initialized());
  if (!model_) return fail(not_loaded());

  // Started by name: the interpreter is looked up on the search path again.
  auto run = programs_.with_input(kInterpreter, {*script_}, onnx_request(*config_, model_->path));
  if (!run) {
    if (auto timed_out = time_limit_error(kScript, run.error())) return fail(std::move(*timed_out));
    return fail(inference_failed(run.error().error.message()));
  }
  if (!run->status.success()) {
    return fail(inference_failed(cat("onnx_runner.py exited non-zero: ", output_text(run->err))));
  }
  // Decoded and trimmed, the form parse_onnx_answer expects.
  const std::string answer = output_text(run->out);
  const OnnxAnswer parsed = parse_onnx_answer(answer);
  if (const auto* measured = std::get_if<BenchmarkResult>(&parsed)) return *measured;
  if (const auto* reported = std::get_if<OnnxRunnerError>(&parsed)) {
    // The runner's own error text becomes the failure reason.
    return fail(inference_failed(reported->error));
  }
  // Output that is neither a measurement nor an error is quoted back whole, to show what the
  // runner printed.
  return fail(inference_failed(cat("unparseable onnx_runner output: ", answer)));
}

}  // namespace halvorn

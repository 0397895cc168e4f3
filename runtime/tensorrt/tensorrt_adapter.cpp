/*
 * Runs trtexec on an ONNX model and turns its printed report into a BenchmarkResult. initialize
 * finds trtexec on PATH and, when nvidia-smi answers, refuses GPUs whose major compute capability
 * is below 7. load accepts only ONNX files that can be examined. benchmark needs both to have
 * succeeded, builds the seven arguments from the stored configuration and model path, and parses
 * standard output. A failing step leaves earlier stored state untouched.
 */
#include "runtime/tensorrt/tensorrt_adapter.hpp"

#include "core/text.hpp"
#include "runtime/adapter/model_checks.hpp"
#include "runtime/tensorrt/trtexec_report.hpp"

namespace halvorn {
namespace {

constexpr const char* kProgram = "trtexec";
constexpr const char* kInstallHint =
    "install NVIDIA TensorRT from https://developer.nvidia.com/tensorrt";
// Lowest accepted major compute capability: 6.1 is refused, while 7.0 and above pass.
constexpr std::uint32_t kLowestMajor = 7;

Error inference_failed(std::string reason) {
  return Error(AdapterError::InferenceFailed{std::move(reason)});
}

// Int8 and Int4 map to --int8; every other value, including one outside the listed cases, falls
// through to --fp16.
std::string_view precision_flag(Quantization quantization) {
  switch (quantization) {
    case Quantization::Int8:
    case Quantization::Int4: return "--int8";
    case Quantization::F16:
    case Quantization::Q8_0:
    case Quantization::Q4_K_M:
    case Quantization::Q4_0: break;
  }
  return "--fp16";
}

}  // namespace

std::vector<std::string> trtexec_arguments(const RuntimeConfig& config,
                                           const std::string& model_path) {
  // For batch size 4, Int8 and path m.onnx this gives --onnx=m.onnx --int8 --batch=4 followed by
  // the four fixed flags.
  return {cat("--onnx=", model_path),
          std::string(precision_flag(config.quantization)),
          cat("--batch=", config.batch_size),
          "--workspace=4096",
          "--iterations=10",
          "--warmUp=2000",
          "--duration=0"};
}

Status TensorRtAdapter::initialize(const RuntimeConfig& config) {
  auto program = find_in_path(kProgram);
  if (!program) return fail(Error(AdapterError::NotInstalled{kProgram, kInstallHint}));

  // The check applies only when nvidia-smi answers clearly; anything else
  // leaves the decision to trtexec itself.
  auto probe = programs_.capture("nvidia-smi", {"--query-gpu=compute_cap", "--format=csv,noheader"});
  // A probe that could not run blocks initialization only when time_limit_error yields an error
  // for it; any other failure skips the check.
  if (!probe) {
    if (auto timed_out = time_limit_error("nvidia-smi", probe.error())) {
      return fail(std::move(*timed_out));
    }
  } else if (probe->status.success()) {
    // Standard output is decoded with invalid bytes replaced; an unreadable first line yields no
    // major, and the check passes.
    const auto major = first_gpu_major(utf8_replace_invalid(probe->out));
    if (major && *major < kLowestMajor) {
      return fail(Error(AdapterError::UnsupportedConfiguration{
          cat("TensorRT requires compute capability \u2265 7.0, found ", *major, ".x")}));
    }
  }
  // Stored only after every check, so benchmark can tell that initialize completed by both being
  // set.
  program_ = std::move(*program);
  config_ = config;
  return {};
}

Status TensorRtAdapter::load(const ModelInfo& model) {
  if (model.format != ModelFormat::Onnx) {
    return fail(Error(AdapterError::UnsupportedConfiguration{
        cat("TensorRT only supports ONNX models, got ", upper_name(model.format))}));
  }
  // An unexaminable path returns require_examinable's error and keeps any model loaded earlier.
  if (auto examinable = require_examinable(model.path); !examinable) return examinable;
  model_ = model;
  return {};
}

// The prompt is ignored: trtexec times the engine, not a text.
Result<BenchmarkResult> TensorRtAdapter::benchmark(std::string_view /*prompt*/) {
  if (!program_ || !config_) return fail(not_initialized());
  if (!model_) return fail(not_loaded());

  auto run = programs_.capture(*program_, trtexec_arguments(*config_, model_->path));
  if (!run) {
    if (auto timed_out = time_limit_error(kProgram, run.error())) return fail(std::move(*timed_out));
    return fail(inference_failed(run.error().error.message()));
  }
  // A non-zero exit reports trimmed standard error; standard output is not read then.
  if (!run->status.success()) {
    return fail(inference_failed(cat("trtexec exited non-zero: ", output_text(run->err))));
  }
  auto report = parse_trtexec_report(utf8_replace_invalid(run->out));
  if (!report) return fail(inference_failed(report.error().message()));
  return *report;
}

}  // namespace halvorn

/*
 * Runs an optimize call step by step: it checks the declared format, builds the model record,
 * detects the hardware (or uses a named GPU), chooses the progress sink and measurement, runs the
 * pipeline on its own task runtime, then re-quantizes the model. Failures up to and including the
 * pipeline come back as errors. A failed re-quantization only writes a warning and leaves
 * `output_path` empty.
 */
#include "optimizer/driver/optimize_driver.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "export/requantize.hpp"
#include "hardware/detect.hpp"
#include "hardware/gpu_catalogue.hpp"
#include "optimizer/lib/pipeline.hpp"
#include "optimizer/lib/task_runtime.hpp"

namespace halvorn {

Result<ModelFormat> parse_declared_format(std::string_view format) {
  // Lower-casing first lets "ONNX" or "Gguf" match; the error quotes the lower-cased text.
  const std::string lowered = ascii_lower(format);
  if (lowered == "onnx") return ModelFormat::Onnx;
  if (lowered == "gguf") return ModelFormat::Gguf;
  return fail(cat("unknown model format '", lowered, "'; expected 'onnx' or 'gguf'"));
}

ModelInfo model_info(const std::string& path, ModelFormat format) {
  ModelInfo info;
  info.path = path;
  info.format = format;
  // A file that cannot be read is no error here: later stages plan
  // without metadata.
  if (auto model = load_model(path)) {
    // The eight figures are copied one by one; without a loaded model they keep ModelInfo's
    // defaults.
    info.param_count = model->param_count;
    info.feed_forward_length = model->feed_forward_length;
    info.kv_cache_size_mb = model->kv_cache_size_mb;
    info.memory_footprint_mb = model->memory_footprint_mb;
    info.flops_per_token = model->flops_per_token;
    info.hidden_size = model->hidden_size;
    info.attention_head_count = model->attention_head_count;
    info.attention_head_count_kv = model->attention_head_count_kv;
  }
  return info;
}

std::string default_output_path(std::string_view model_path) {
  const PathParts parts = split_path(model_path);
  std::string_view stem = "model";
  std::vector<std::string_view> directory = parts.components;
  if (!directory.empty()) {
    const std::string_view last = directory.back();
    // A last component of "." or ".." keeps the name "model", so ".." alone gives
    // "model-optimized.gguf" in the current directory.
    if (last != "." && last != "..") stem = file_stem(last);
    directory.pop_back();
  }
  const std::string name = cat(utf8_replace_invalid(stem), "-optimized.gguf");
  // A bare relative file name gets no "./" prefix.
  if (directory.empty() && !parts.absolute) return name;
  std::string out = parts.absolute ? "/" : "";
  for (std::string_view component : directory) out += cat(component, "/");
  return out + name;
}

Result<PyOptimizationResult> run_optimize(const OptimizeArguments& arguments,
                                          const DriverServices& services) {
  auto format = parse_declared_format(arguments.format);
  if (!format) return std::unexpected(std::move(format).error());

  ModelInfo model = model_info(arguments.model_path, *format);
  HardwareProfile hardware = detect_hardware();
  if (arguments.gpu) {
    auto gpu = lookup_gpu(*arguments.gpu);
    if (!gpu) return std::unexpected(std::move(gpu).error());
    hardware.gpu = std::move(*gpu);
  }

  StderrProgress stderr_progress;
  // `stderr_progress` lives for the whole call, so the reference stays valid whichever sink is
  // chosen.
  ProgressSink& progress = services.progress ? *services.progress : stderr_progress;
  // The variable is read once, so the warning and the limit come from the same value.
  const char* time_limit = std::getenv(kTimeoutVariable);
  if (auto warning = time_limit_warning(time_limit)) progress.write_line(*warning);
  const Measurement measure =
      services.measure ? services.measure : adapter_measurement(program_time_limit(time_limit));

  auto runtime = TaskRuntime::create();
  if (!runtime) {
    return fail(cat("failed to create the asynchronous task runtime: ", runtime.error().text()));
  }
  // The runtime is shut down right after the pipeline returns and before its result is checked, so
  // it stops on failure too.
  auto result = run_optimization({std::move(model), std::move(hardware), arguments.max_latency_ms,
                                  arguments.use_cache},
                                 progress, **runtime, measure);
  (*runtime)->shutdown();
  if (!result) return std::unexpected(std::move(result).error());

  const std::string output_path =
      arguments.output_path ? *arguments.output_path : default_output_path(arguments.model_path);
  PyOptimizationResult answer{arguments.model_path, std::nullopt, *result};
  // Re-quantization reads the original model and uses the quantization the pipeline chose.
  if (auto quantized = requantize_model(arguments.model_path, output_path,
                                        result->config.quantization)) {
    answer.output_path = output_path;
  } else {
    progress.write_line(cat("[halvorn] Warning: quantization failed: ", quantized.error().message()));
  }
  return answer;
}

}  // namespace halvorn

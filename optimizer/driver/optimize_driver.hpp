// The body of optimize(), free of Python: the format check, the model
// record, the machine profile (or the GPU the caller names), the pipeline
// on a task runtime of its own, and re-quantization of the model for the
// configuration found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"
#include "model-ir/model.hpp"
#include "optimizer/benchmark/benchmark_runner.hpp"
#include "optimizer/lib/pipeline_records.hpp"
#include "optimizer/lib/progress.hpp"

namespace halvorn {

// The record behind the Python class OptimizationResult.
struct PyOptimizationResult {
  std::string model_path;                  // the optimize call's argument, unchanged
  std::optional<std::string> output_path;  // absent when re-quantization made none
  OptimizationResult result;
};

struct OptimizeArguments {
  std::string model_path;
  std::string format;
  std::optional<std::string> gpu;
  std::optional<double> max_latency_ms;
  std::optional<std::string> output_path;
  bool use_cache = true;
};

// The declared format, lower-cased (ASCII letters only): "gguf" or "onnx".
Result<ModelFormat> parse_declared_format(std::string_view format);

// The pipeline's view of the model at `path`: the loaded record's eight
// figures, or none at all when the file cannot be read.
ModelInfo model_info(const std::string& path, ModelFormat format);

// "{stem}-optimized.gguf" beside the model (or in the current directory when
// the path has no directory part); "model" stands in for a missing file name.
std::string default_output_path(std::string_view model_path);

// What the driver needs from the outside world, replaceable in tests.
struct DriverServices {
  Measurement measure;  // the fallback's measurements
  ProgressSink* progress = nullptr;  // standard error when null
};

// The whole optimize() call.  Measurements run each external program
// within program_time_limit(HALVORN_BENCH_TIMEOUT_S) unless `services`
// says otherwise.
Result<PyOptimizationResult> run_optimize(const OptimizeArguments& arguments,
                                          const DriverServices& services = {});

}  // namespace halvorn

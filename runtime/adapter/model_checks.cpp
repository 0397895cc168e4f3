/*
 * Shared checks for adapters: a metadata probe of the model path, and the fixed errors a benchmark
 * returns when it comes before initialize or load.
 */
#include "runtime/adapter/model_checks.hpp"

#include <sys/stat.h>

namespace halvorn {

Status require_examinable(const std::string& path) {
  struct stat info {};
  // A path holding a NUL reads as not found, rather than probing a shortened path.
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0) return {};
  return fail(Error(AdapterError::ModelLoadFailed{path, "file not found"}));
}

std::string_view upper_name(ModelFormat format) noexcept {
  return format == ModelFormat::Onnx ? "ONNX" : "GGUF";
}

Error not_initialized() {
  return Error(AdapterError::InitializationFailed{"adapter not initialized"});
}

Error not_loaded() { return Error(AdapterError::InitializationFailed{"model not loaded"}); }

}  // namespace halvorn

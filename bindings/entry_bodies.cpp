/*
 * Forwards each binding's converted arguments to the export or conversion layer and returns that
 * layer's Result, so any failure reaches the Python side unchanged.
 */
#include "bindings/entry_bodies.hpp"

#include "export/conversion.hpp"
#include "export/ollama_bundle.hpp"

namespace halvorn::bindings {

Result<std::string> run_export_ollama(const PyOptimizationResult& result,
                                      const std::string& output_dir) {
  auto manifest = export_ollama_bundle(result.model_path, result.result, output_dir);
  // A failed bundle passes its Error through as is; only a successful manifest is rendered to JSON
  // text.
  if (!manifest) return std::unexpected(std::move(manifest).error());
  return manifest_json(*manifest);
}

Result<std::string> run_convert_gguf_to_onnx(const std::string& input_path,
                                             const std::string& output_path) {
  return convert_gguf_to_onnx(input_path, output_path);
}

Result<std::string> run_convert_onnx_to_gguf(const std::string& input_path,
                                             const std::string& output_path) {
  return convert_onnx_to_gguf(input_path, output_path);
}

}  // namespace halvorn::bindings

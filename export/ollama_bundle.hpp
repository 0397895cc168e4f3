// An Ollama bundle from an optimization result: the model as model.gguf
// (ONNX models converted with llama.cpp's convert_hf_to_gguf.py first), a
// Modelfile with the chosen thread and GPU-layer counts, and metadata.json
// with the result; and the manifest that names them and the two commands
// a user runs next.
#pragma once

#include <array>
#include <string>

#include "core/error.hpp"
#include "core/records.hpp"

namespace halvorn {

struct ExportManifest {
  std::string output_dir;                     // as given
  std::string modelfile_path;                 // output_dir joined with "Modelfile"
  std::string model_gguf_path;                // output_dir joined with "model.gguf"
  std::array<std::string, 2> ollama_commands;  // create, then run
};

// The Modelfile text for a result.
std::string modelfile_text(const OptimizationResult& result);

// Writes the bundle into `output_dir` (created with its parents when
// missing), step by step, stopping at the first failure.
Result<ExportManifest> export_ollama_bundle(const std::string& model_path,
                                            const OptimizationResult& result,
                                            const std::string& output_dir);

// The manifest as compact JSON, keys in byte order: model_gguf_path,
// modelfile_path, ollama_commands, output_dir.
std::string manifest_json(const ExportManifest& manifest);

}  // namespace halvorn

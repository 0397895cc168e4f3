// Checks on a model that several adapters make before they record it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "model-ir/model.hpp"

namespace halvorn {

// ModelLoadFailed "file not found" unless the file's metadata can be read
// (symbolic links followed).
Status require_examinable(const std::string& path);

// "GGUF" or "ONNX", as messages about a wrong format show it.
std::string_view upper_name(ModelFormat format) noexcept;

// The shared texts for a benchmark asked for too early.
Error not_initialized();
Error not_loaded();

}  // namespace halvorn

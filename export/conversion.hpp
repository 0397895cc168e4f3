// GGUF <-> ONNX conversion through the package's runner scripts: find
// python3 and the script, send the request as JSON on the script's
// standard input, read its JSON answer from standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halvorn {

// The written file's path, exactly as the script reports it.
Result<std::string> convert_gguf_to_onnx(const std::string& input_path,
                                         const std::string& output_path);
Result<std::string> convert_onnx_to_gguf(const std::string& input_path,
                                         const std::string& output_path);

// The script, looked for beside the interpreter, under the working
// directory and five of its ancestors, under HALVORN_DEV_DIR and four of
// its ancestors, through the installed package (`python3 -c "import
// halvorn ..."`), and last beside the installed native module.
std::optional<std::string> locate_conversion_script(std::string_view relative_path,
                                                    std::string_view file_name);

// {"input_path":"...","output_path":"..."}
std::string conversion_request(std::string_view input_path, std::string_view output_path);

struct ConvertResponse {
  std::optional<std::string> output_path;
  std::optional<std::string> error;
};

// The script's standard output as one JSON object (missing keys are null,
// other keys ignored), or nothing when it is not one.
std::optional<ConvertResponse> parse_convert_response(std::string_view stdout_bytes);

Result<std::string> run_conversion_script(const std::string& interpreter,
                                          const std::string& script, std::string_view request);

}  // namespace halvorn

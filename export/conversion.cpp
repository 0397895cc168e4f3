/*
 * Converts models between GGUF and ONNX by running a Python runner script and turning its JSON
 * answer into a result. A conversion finds python3 on PATH, then searches for the script in a
 * fixed order where the first path that exists wins. It then builds the request with
 * conversion_request and hands interpreter, script and request to run_conversion_script. That
 * function writes the request to the script's standard input and reads its answer through
 * parse_convert_response, whose reader accepts a string or null for each field.
 */
#include "export/conversion.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "runtime/adapter/runner_script.hpp"
#include "runtime/process/process.hpp"

namespace halvorn {
namespace {

constexpr const char* kInterpreter = "python3";
constexpr const char* kInstallHint =
    "install Python 3 from https://www.python.org/downloads/ or via your system package manager";

// The interpreter is looked up before the script, so a machine without python3 gets the
// NotInstalled error with its install hint rather than a missing-script message. The
// package-relative path serves the ancestor searches, while the bare file name serves the lookups
// beside the executable and the installed package.
Result<std::string> convert(std::string_view file_name, const std::string& input_path,
                            const std::string& output_path) {
  auto interpreter = find_in_path(kInterpreter);
  if (!interpreter) return fail(Error(AdapterError::NotInstalled{kInterpreter, kInstallHint}));
  const std::string relative = join_path(kPackageDirectory, file_name);
  auto script = locate_conversion_script(relative, file_name);
  if (!script) {
    return fail(cat(file_name, " not found \u2014 ensure halvorn is properly installed"));
  }
  return run_conversion_script(*interpreter, *script, conversion_request(input_path, output_path));
}

// The error_code overload keeps a vanished or unreadable working directory from throwing;
// locate_conversion_script then just skips that search step.
std::optional<std::string> working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

// What the installed package says its own directory is.
std::optional<std::string> ask_installed_package(std::string_view file_name) {
  auto interpreter = find_in_path(kInterpreter);
  if (!interpreter) return std::nullopt;
  const std::string program = cat(
      "import halvorn, os; print(os.path.join(os.path.dirname(halvorn.__file__), '", file_name,
      "'))");
  // file_name is spliced into a single-quoted Python string literal, and the program prints the
  // joined path, which becomes the candidate.
  auto run = run_and_capture(*interpreter, {"-c", program});
  // A spawn failure or a nonzero exit yields nothing rather than an error, so the search falls
  // through to the last step.
  if (!run || !run->status.success()) return std::nullopt;
  std::string candidate = output_text(run->out);
  if (candidate.empty() || !path_exists(candidate)) return std::nullopt;
  return candidate;
}

// A JSON null gives an empty optional and a string gives its text; any other value passes on the
// reader's error for that field.
Result<std::optional<std::string>> read_optional_string(JsonReader& reader) {
  auto null = reader.read_null_if_present();
  if (!null) return std::unexpected(std::move(null).error());
  if (*null) return std::optional<std::string>();
  auto text = reader.read_string();
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Result<ConvertResponse> read_convert_response(JsonReader& reader) {
  static constexpr JsonField kFields[] = {{"output_path", false}, {"error", false}};
  ConvertResponse response;
  // The callback receives the field's index in kFields, so index 0 fills output_path and every
  // other index fills error; reordering kFields would swap the two.
  const Status read = reader.read_record("ConvertResponse", kFields, [&](std::size_t i) -> Status {
    return store(i == 0 ? response.output_path : response.error, read_optional_string(reader));
  });
  if (!read) return std::unexpected(read.error());
  return response;
}

}  // namespace

Result<std::string> convert_gguf_to_onnx(const std::string& input_path,
                                         const std::string& output_path) {
  return convert("gguf_to_onnx_runner.py", input_path, output_path);
}

Result<std::string> convert_onnx_to_gguf(const std::string& input_path,
                                         const std::string& output_path) {
  return convert("onnx_to_gguf_runner.py", input_path, output_path);
}

std::optional<std::string> locate_conversion_script(std::string_view relative_path,
                                                    std::string_view file_name) {
  // Steps run in order and each returns at its first hit, so a copy beside the executable shadows
  // any copy found further down the list.
  if (auto exe_dir = executable_directory()) {
    std::string candidate = join_path(join_path(*exe_dir, kPackageDirectory), file_name);
    if (path_exists(candidate)) return candidate;
  }
  if (auto cwd = working_directory()) {
    if (auto found = find_under_ancestors(std::move(*cwd), relative_path, 6)) return found;
  }
  if (auto dev = development_directory()) {
    if (auto found = find_under_ancestors(std::move(*dev), relative_path, 5)) return found;
  }
  if (auto installed = ask_installed_package(file_name)) return installed;
  // The package beside the module that is running: an interpreter whose
  // python3 on PATH is another one still finds its own scripts.
  return beside_installed_module(file_name);
}

// Keys are written input_path before output_path, the order the fuzzer's compact-object check
// expects.
std::string conversion_request(std::string_view input_path, std::string_view output_path) {
  JsonWriter json;
  json.begin_object();
  json.key("input_path");
  json.string(input_path);
  json.key("output_path");
  json.string(output_path);
  json.end_object();
  return std::move(json).take();
}

std::optional<ConvertResponse> parse_convert_response(std::string_view stdout_bytes) {
  // Any parse failure collapses to nullopt and drops the reader's message; run_conversion_script
  // reports the script's stderr instead.
  auto response = parse_json_document(stdout_bytes, read_convert_response);
  if (!response) return std::nullopt;
  return std::move(*response);
}

Result<std::string> run_conversion_script(const std::string& interpreter,
                                          const std::string& script, std::string_view request) {
  auto run = run_with_input_steps(interpreter, {script}, request);
  if (!run) {
    // Only a failure to start the process gets the spawn prefix; failures at any other step pass
    // the underlying error message on unchanged.
    if (run.error().step == RunStep::Start) {
      return fail(cat("failed to spawn conversion process: ", run.error().error.message()));
    }
    return fail(run.error().error.message());
  }
  // The exit status is not looked at: the answer alone decides.
  const auto response = parse_convert_response(run->out);
  if (!response) {
    return fail(cat("conversion process returned invalid output (stderr: ", output_text(run->err),
                    ")"));
  }
  // An error field takes precedence over an output path. For example,
  // {"output_path":"a.onnx","error":"x"} fails with "x". A response with both fields null falls
  // through to the final failure.
  if (response->error) return fail(*response->error);
  if (response->output_path) return *response->output_path;
  return fail("conversion succeeded but no output_path was returned");
}

}  // namespace halvorn

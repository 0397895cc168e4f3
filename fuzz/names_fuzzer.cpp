// The rules over names a user or a file system hands in: path texts taken
// apart (components, final name, stem, joining), the model file's
// extension, the default output path of optimize, the Ollama model tag,
// the declared model format and the GPU catalogue lookup.
//
// Checked for every input (as a path, or cut in two for joining):
// - a path's components joined back split to the same components, and
//   compare equal to it; the final name, stem and extension agree with
//   each other and with the components;
// - joining a directory and a name gives the directory's components then
//   the name's ("." aside);
// - the default output path lies in the model's directory, is named
//   "{stem}-optimized.gguf" in valid UTF-8, and is never the model itself;
// - the tag holds only letters, digits and "-", one for each character of
//   the stem, or is "model";
// - the format and GPU lookups ignore letter case (and, for the GPU, spaces
//   and hyphens), and their errors are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "hardware/gpu_catalogue.hpp"
#include "model-ir/model.hpp"
#include "optimizer/driver/optimize_driver.hpp"
#include "runtime/ollama/ollama_stats.hpp"

namespace {

using halvorn::PathParts;
using halvorn::split_path;

std::string joined(const PathParts& parts) {
  std::string out = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.components.size(); ++i) {
    if (i > 0) out += '/';
    out += parts.components[i];
  }
  return out;
}

std::vector<std::string_view> without_dots(const PathParts& parts) {
  std::vector<std::string_view> out;
  for (std::string_view c : parts.components) {
    if (c != ".") out.push_back(c);
  }
  return out;
}

void check_split(std::string_view path) {
  const PathParts parts = split_path(path);
  FUZZ_REQUIRE(parts.absolute == path.starts_with('/'));
  for (std::size_t i = 0; i < parts.components.size(); ++i) {
    const std::string_view c = parts.components[i];
    FUZZ_REQUIRE(!c.empty() && c.find('/') == std::string_view::npos);
    FUZZ_REQUIRE(c != "." || (i == 0 && !parts.absolute));
  }
  const std::string again = joined(parts);
  FUZZ_REQUIRE(split_path(again) == parts);
  FUZZ_REQUIRE(halvorn::same_path_components(path, again));
  FUZZ_REQUIRE(halvorn::same_path_components(again, path));
  FUZZ_REQUIRE(halvorn::same_path_components(path, halvorn::cat(path, "/")) || path.empty());

  // The final name is the last component unless that is "." or "..".
  const std::string_view name = halvorn::final_name(path);
  if (parts.components.empty() || parts.components.back() == "." ||
      parts.components.back() == "..") {
    FUZZ_REQUIRE(name.empty());
  } else {
    FUZZ_REQUIRE(name == parts.components.back());
  }

  // The stem is the name up to its last dot, a leading dot not counting.
  const std::string_view stem = halvorn::file_stem(name);
  FUZZ_REQUIRE(name.starts_with(stem));
  FUZZ_REQUIRE(stem.empty() == name.empty());
  std::string_view extension;
  if (stem.size() < name.size()) {
    FUZZ_REQUIRE(name[stem.size()] == '.' && !stem.empty());
    extension = name.substr(stem.size() + 1);
    FUZZ_REQUIRE(extension.find('.') == std::string_view::npos);
  } else {
    FUZZ_REQUIRE(name.rfind('.') == 0 || name.find('.') == std::string_view::npos);
  }
  FUZZ_REQUIRE(halvorn::model_extension(path) == halvorn::ascii_lower(extension));
}

void check_join(std::string_view dir, std::string_view name) {
  const std::string path = halvorn::join_path(dir, name);
  if (dir.empty()) {
    FUZZ_REQUIRE(path == name);
    return;
  }
  const PathParts parts = split_path(path);
  FUZZ_REQUIRE(parts.absolute == dir.starts_with('/'));
  std::vector<std::string_view> want = without_dots(split_path(dir));
  for (std::string_view c : without_dots(split_path(name))) want.push_back(c);
  FUZZ_REQUIRE(without_dots(parts) == want);
}

void check_output_path(std::string_view model_path) {
  const std::string output = halvorn::default_output_path(model_path);
  const PathParts in = split_path(model_path);
  const PathParts out = split_path(output);
  FUZZ_REQUIRE(!out.components.empty());
  FUZZ_REQUIRE(!halvorn::same_path_components(model_path, output));
  FUZZ_REQUIRE(out.absolute == in.absolute);

  // The model's directory: its components but the last.
  std::vector<std::string_view> directory = in.components;
  if (!directory.empty()) directory.pop_back();
  const std::vector<std::string_view> output_directory(out.components.begin(),
                                                       out.components.end() - 1);
  FUZZ_REQUIRE(output_directory == directory);

  const std::string_view name = out.components.back();
  FUZZ_REQUIRE(halvorn::is_valid_utf8(name));
  FUZZ_REQUIRE(name.ends_with("-optimized.gguf"));
  const std::string_view final = halvorn::final_name(model_path);
  const std::string stem = final.empty() ? std::string("model")
                                         : halvorn::utf8_replace_invalid(halvorn::file_stem(final));
  FUZZ_REQUIRE(name == halvorn::cat(stem, "-optimized.gguf"));
  FUZZ_REQUIRE(halvorn::model_extension(output) == "gguf");
}

void check_tag(std::string_view model_path) {
  const std::string tag = halvorn::ollama_model_tag(model_path);
  FUZZ_REQUIRE(halvorn::is_valid_utf8(tag) && !tag.empty());
  const std::string_view stem = halvorn::file_stem(halvorn::final_name(model_path));
  if (stem.empty() || !halvorn::is_valid_utf8(stem)) {
    FUZZ_REQUIRE(tag == "model");
    return;
  }
  const std::vector<char32_t> from = halvorn::code_points(stem);
  const std::vector<char32_t> to = halvorn::code_points(tag);
  FUZZ_REQUIRE(from.size() == to.size());
  for (std::size_t i = 0; i < to.size(); ++i) {
    FUZZ_REQUIRE(to[i] == U'-' || (to[i] == from[i] && halvorn::is_tag_alphanumeric(to[i])));
    FUZZ_REQUIRE(to[i] == from[i] || !halvorn::is_tag_alphanumeric(from[i]));
    if (from[i] < 0x80) {
      const bool ascii_alnum = (from[i] >= U'0' && from[i] <= U'9') ||
                               (from[i] >= U'a' && from[i] <= U'z') ||
                               (from[i] >= U'A' && from[i] <= U'Z');
      FUZZ_REQUIRE(halvorn::is_tag_alphanumeric(from[i]) == ascii_alnum);
    }
  }
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void check_format(std::string_view text) {
  const auto format = halvorn::parse_declared_format(text);
  const auto upper = halvorn::parse_declared_format(ascii_upper(text));
  FUZZ_REQUIRE(format.has_value() == upper.has_value());
  if (format) {
    FUZZ_REQUIRE(*format == *upper);
    FUZZ_REQUIRE(halvorn::ascii_lower(text) == halvorn::text(*format));
  } else if (halvorn::is_valid_utf8(text)) {
    // Python hands the module valid UTF-8 only; the message goes back to it.
    FUZZ_REQUIRE(halvorn::is_valid_utf8(format.error().message()));
  }
}

// Spaces and hyphens between the characters, and ASCII capitals.
std::string loosened(std::string_view valid) {
  std::string out;
  for (char32_t c : halvorn::code_points(valid)) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    halvorn::append_utf8(out, c);
    out += (c & 1) != 0 ? " " : "-";
  }
  return out;
}

void check_gpu(std::string_view text) {
  const auto gpu = halvorn::lookup_gpu(text);
  if (!gpu) {
    FUZZ_REQUIRE(halvorn::is_valid_utf8(gpu.error().message()));
  } else if (*gpu) {
    FUZZ_REQUIRE((*gpu)->vram_mb > 0 && (*gpu)->compute_capability.has_value());
  }
  const std::string valid = halvorn::utf8_replace_invalid(text);
  const auto plain = halvorn::lookup_gpu(valid);
  const auto loose = halvorn::lookup_gpu(loosened(valid));
  FUZZ_REQUIRE(plain.has_value() == loose.has_value());
  if (plain) {
    FUZZ_REQUIRE(plain->has_value() == loose->has_value());
    if (*plain) FUZZ_REQUIRE((*plain)->name == (*loose)->name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvorn::fuzz::as_text(data, size);
  check_split(text);
  check_join(text.substr(0, size / 2), text.substr(size / 2));
  check_output_path(text);
  check_tag(text);
  check_format(text);
  check_gpu(text);
  return 0;
}

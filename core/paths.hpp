// Path texts taken apart the way the file system reads them, without
// touching the file system: components, the final name and its stem, and
// joining a directory with a name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// The non-empty components of a path, "." dropped except a leading one
// ("./a/./b/" gives ".", "a", "b").
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> components;

  friend bool operator==(const PathParts&, const PathParts&) = default;
};
PathParts split_path(std::string_view path);

// The last component, or nothing for a path that ends in ".." or has no
// component at all.
std::string_view final_name(std::string_view path);

// A name without its last extension; a leading dot does not start an
// extension, so ".gguf" is its own stem.
std::string_view file_stem(std::string_view name);

// `dir` and `name` with one "/" between them unless `dir` already ends in
// one; the bare name when `dir` is empty.
std::string join_path(std::string_view dir, std::string_view name);

// The same path component by component, so repeated and trailing
// separators and inner "." do not matter ("out//model.gguf" and
// "out/model.gguf/").  Does not resolve links or "..".
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace halvorn

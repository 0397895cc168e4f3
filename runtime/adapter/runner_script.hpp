// Finding the Python package's runner scripts (python/halvorn/<name>) from
// native code that may run inside any interpreter: beside the interpreter,
// under the development tree named by HALVORN_DEV_DIR, or beside the
// installed native module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvorn {

// Names the directory that holds python/halvorn/ while developing.
inline constexpr const char* kDevDirVariable = "HALVORN_DEV_DIR";
// Where the scripts live below such a directory.
inline constexpr std::string_view kPackageDirectory = "python/halvorn";

// The directory of the running executable (the interpreter hosting us).
std::optional<std::string> executable_directory();

// HALVORN_DEV_DIR when set and valid UTF-8.
std::optional<std::string> development_directory();

// The parent of `path` as the standard library's path type gives it ("/a"
// for "/a/b", "/" for "/a", "" for "a"), or nothing for "/" and "".
std::optional<std::string> parent_directory(std::string_view path);

// `start`/`relative`, then the same under each parent of `start`, trying
// at most `directories` directories; the first that exists (links
// followed).
std::optional<std::string> find_under_ancestors(std::string start, std::string_view relative,
                                                int directories);

// halvorn/<file_name> beside the shared object this code was linked into,
// which is where an installed package puts its runner scripts.
std::optional<std::string> beside_installed_module(std::string_view file_name);

// python/halvorn/<file_name> beside the interpreter, else under
// HALVORN_DEV_DIR or one of its four closest ancestors, else beside the
// installed module; nothing when none exists.
std::optional<std::string> locate_runner_script(std::string_view file_name);

// Any kind of file system entry, links followed.
bool path_exists(const std::string& path);

}  // namespace halvorn

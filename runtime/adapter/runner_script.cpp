/*
 * Locates runner scripts by trying, in order, the executable's directory, a development directory
 * from the environment together with its ancestors, and the directory of the loaded shared object.
 * Each candidate is checked with path_exists, and the first hit wins. parent_directory does the
 * purely textual trimming that the ancestor walk relies on, without touching the file system.
 */
#include "runtime/adapter/runner_script.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace halvorn {
namespace {

// "x.so" gives ".", "/x.so" gives "/", and "/usr/lib/x.so" gives "/usr/lib".
std::string directory_of(std::string_view file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(file.substr(0, slash));
}

}  // namespace

bool path_exists(const std::string& path) {
  // A NUL would cut the path short: the file asked about is not the one
  // the system would look at.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  // The error_code overload makes a permission or other error read as absent instead of throwing.
  return std::filesystem::exists(path, ec);
}

std::optional<std::string> executable_directory() {
  std::error_code ec;
  // When the link cannot be read, nothing is returned and the search moves on to the next place.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return parent_directory(exe.string());
}

std::optional<std::string> development_directory() {
  const char* value = std::getenv(kDevDirVariable);
  // A value that is not UTF-8 is ignored, as if unset.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> parent_directory(std::string_view path) {
  // Trailing separators and "." components do not count.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  while (path.ends_with("/.")) {
    path.remove_suffix(2);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  }
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  // find_under_ancestors still tries this empty parent; its own parent is nothing, which ends the
  // walk.
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::optional<std::string> find_under_ancestors(std::string start, std::string_view relative,
                                                int directories) {
  std::optional<std::string> directory = std::move(start);
  // `directories` counts tries. Starting from "/a/b" with 5, the walk tries "/a/b", "/a" and "/",
  // then stops because "/" has no parent.
  for (int i = 0; i < directories && directory; ++i) {
    std::string candidate = join_path(*directory, relative);
    if (path_exists(candidate)) return candidate;
    directory = parent_directory(*directory);
  }
  return std::nullopt;
}

std::optional<std::string> beside_installed_module(std::string_view file_name) {
  Dl_info info{};
  // Giving dladdr this function's own address names the object this code lives in; a failure or an
  // empty name gives nothing.
  if (::dladdr(reinterpret_cast<void*>(&beside_installed_module), &info) == 0 ||
      info.dli_fname == nullptr || *info.dli_fname == '\0') {
    return std::nullopt;
  }
  std::string candidate = join_path(join_path(directory_of(info.dli_fname), "halvorn"), file_name);
  if (!path_exists(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> locate_runner_script(std::string_view file_name) {
  const std::string relative = join_path(kPackageDirectory, file_name);
  if (auto exe_dir = executable_directory()) {
    std::string candidate = join_path(*exe_dir, relative);
    if (path_exists(candidate)) return candidate;
  }
  if (auto dev = development_directory()) {
    // 5 covers the development directory itself plus four ancestors.
    if (auto found = find_under_ancestors(std::move(*dev), relative, 5)) return found;
  }
  // This is the last place tried; its answer, nothing included, is the result.
  return beside_installed_module(file_name);
}

}  // namespace halvorn

/*
 * Takes path texts apart on '/' by string work alone: split_path yields the components that
 * final_name and same_path_components build on, while file_stem and join_path work on plain names
 * and directories.
 */
#include "core/paths.hpp"

#include "core/text.hpp"

namespace halvorn {

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.absolute = !path.empty() && path.front() == '/';
  const std::vector<std::string_view> pieces = split(path, '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    // "." says nothing except as the very first piece, where it marks the
    // path as relative to the working directory: "./a", and "." itself.
    if (piece == "." && i != 0) continue;
    parts.components.push_back(piece);
  }
  return parts;
}

std::string_view final_name(std::string_view path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return {};
  const std::string_view last = parts.components.back();
  // "." survives splitting only as a leading component, so "." and "./" give nothing here, as does
  // "a/..".
  if (last == "." || last == "..") return {};
  return last;
}

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "model.q4.gguf" gives "model.q4", while a lone leading dot keeps ".gguf" whole.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return cat(dir, name);
  return cat(dir, '/', name);
}

bool same_path_components(std::string_view a, std::string_view b) {
  // The absolute flag is compared too, so "/a" and "a" differ.
  return split_path(a) == split_path(b);
}

}  // namespace halvorn

// Writing files so that readers only ever see the old content or the new,
// never a half-written file: everything goes to a fresh file beside the
// target and is renamed over it.  Errors carry the operating system's
// text, undecorated.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halvorn {

// Creates `path` and its missing parents with permission bits 0777 (before
// the umask).  An existing directory is fine; an empty path is the current
// directory, which exists.
Status create_directories(const std::string& path);

// Replaces (or creates) `target` with `bytes`.
Status replace_file(const std::string& target, std::string_view bytes);

// Replaces (or creates) `target` with a copy of the regular file `source`
// and its permission bits.  `source` is only read.
Status copy_file_replacing(const std::string& source, const std::string& target);

// True when both paths name the same existing file (device and inode), so
// that spellings through "./", "..", links or a second mount of the same
// directory are recognised.
bool same_file(const std::string& a, const std::string& b);

}  // namespace halvorn

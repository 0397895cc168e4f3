// The model-file fuzzers read each input a second time from a file, through
// a buffer of 1 to 67 bytes so that values straddle refills; the file lives
// in memory, so a run touches no disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "model-ir/byte_source.hpp"

namespace halvorn::fuzz {

// The bytes as a read source, or nothing when the memory file cannot be
// made (the input is then skipped, not failed).
inline std::optional<ByteSource> memory_file(const char* name, const std::uint8_t* data,
                                             std::size_t size) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  auto source = ByteSource::adopt_fd(fd, 1 + size % 67);
  if (!source) return std::nullopt;
  return std::move(*source);
}

}  // namespace halvorn::fuzz

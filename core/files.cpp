#include "core/files.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace halvorn {
namespace {

std::unexpected<Error> os_failure(int errnum) { return fail(os_error_text(errnum)); }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A new, empty file beside `target` that no other writer can have, or the
// reason it cannot be made.
struct Temporary {
  std::string path;
  UniqueFd fd;
};

Result<Temporary> create_temporary(const std::string& target, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string stem = cat(directory_of(target), "/.", name_of(target), ".");
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path =
        cat(stem, static_cast<std::int64_t>(::getpid()), "-", counter.fetch_add(1), ".tmp");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.valid()) return Temporary{std::move(path), std::move(fd)};
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies all of `from` (at its start) into `to`, in the kernel where it can.
Status copy_contents(int from, int to, off_t size) {
  off_t done = 0;
  bool in_kernel = true;
  while (done < size) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(size - done, 1 << 30));
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, chunk, 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) break;  // the file got shorter while we copied
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return os_failure(errno);
      }
      in_kernel = false;  // a file system that cannot: copy through memory
    }
    char buffer[1 << 16];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) break;
    if (auto written = write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
    done += got;
  }
  // Whatever appeared after the size we saw is copied too.
  for (;;) {
    char buffer[1 << 16];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) return {};
    if (auto written = write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
}

// Closes the temporary and renames it over `target`; removes it on any
// failure, so no half file is ever left behind.
Status publish(Temporary temporary, const std::string& target) {
  const int fd = temporary.fd.get();
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    const int saved = errno;
    ::unlink(temporary.path.c_str());
    return os_failure(saved);
  }
  const int closed = ::close(fd);
  static_cast<void>(temporary.fd.release());
  if (closed != 0 || ::rename(temporary.path.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.path.c_str());
    return os_failure(saved);
  }
  return {};
}

Status discard(const Temporary& temporary, Status failure) {
  ::unlink(temporary.path.c_str());
  return failure;
}

}  // namespace

Status create_directories(const std::string& path) {
  if (path.empty()) return {};
  if (path.find('\0') != std::string::npos) return os_failure(EINVAL);
  // The directory itself first; its parents only when they are missing.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int saved = errno;
  if (saved != ENOENT) {
    if (is_directory(path)) return {};
    return os_failure(saved);
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto parent = create_directories(std::string(trimmed.substr(0, slash))); !parent) {
      return parent;
    }
  }
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  saved = errno;
  // Made by someone else in the meantime is as good as made by us.
  if (is_directory(path)) return {};
  return os_failure(saved);
}

Status replace_file(const std::string& target, std::string_view bytes) {
  if (target.find('\0') != std::string::npos) return os_failure(EINVAL);
  auto temporary = create_temporary(target, 0666);
  if (!temporary) return std::unexpected(std::move(temporary).error());
  if (auto written = write_all(temporary->fd.get(), bytes); !written) {
    return discard(*temporary, std::move(written));
  }
  return publish(std::move(*temporary), target);
}

Status copy_file_replacing(const std::string& source, const std::string& target) {
  if (source.find('\0') != std::string::npos || target.find('\0') != std::string::npos) {
    return os_failure(EINVAL);
  }
  // Not blocking on open, so a FIFO in place of the model is refused below
  // instead of hanging the copy.
  const UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!from.valid()) return os_failure(errno);
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return os_failure(EINVAL);
  const int flags = ::fcntl(from.get(), F_GETFL);
  if (flags >= 0) ::fcntl(from.get(), F_SETFL, flags & ~O_NONBLOCK);

  auto temporary = create_temporary(target, info.st_mode & 07777);
  if (!temporary) return std::unexpected(std::move(temporary).error());
  ::fchmod(temporary->fd.get(), info.st_mode & 07777);  // the umask must not narrow a copy
  if (auto copied = copy_contents(from.get(), temporary->fd.get(), info.st_size); !copied) {
    return discard(*temporary, std::move(copied));
  }
  return publish(std::move(*temporary), target);
}

bool same_file(const std::string& a, const std::string& b) {
  // A NUL would cut a path short at the system call, and the shorter path
  // may well name the other file.
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return false;
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace halvorn

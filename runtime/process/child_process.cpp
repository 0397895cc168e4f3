/*
 * Wraps posix_spawnp, waitpid, poll and kill for the process helpers. A caller makes pipes with
 * make_pipe and hands their ends to spawn_program. spawn_program places them on the child's
 * descriptors 0 to 2 and can put the child in its own process group. The caller then reaps the
 * child with wait_for_exit, or with wait_for_exit_until against a deadline, killing the group with
 * kill_group before the final reap when time runs out. FileActions and SpawnAttributes hold the
 * posix_spawn objects for one call and destroy them only if their initialization succeeded.
 */
#include "runtime/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

// The child is started with this, the caller's own environment.
extern char** environ;

namespace halvorn {
namespace {

// Moves `fd` to a number of at least 3, keeping it close-on-exec.
Result<UniqueFd> above_standard(UniqueFd fd) {
  // A pipe end at 0, 1 or 2 could be overwritten when another end is placed onto the child's
  // standard descriptors, so only those numbers are moved.
  if (fd.get() >= 3) return fd;
  // F_DUPFD_CLOEXEC picks the lowest free number that is at least 3 and sets close-on-exec on the
  // copy.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error(errno));
  return UniqueFd(moved);
}

class FileActions {
 public:
  // The init result is kept so that the destructor never destroys an uninitialized object, and so
  // that the caller can check it.
  FileActions() { rc_ = ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (rc_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int init_error() const noexcept { return rc_; }
  int place(int fd, int target) noexcept {
    // A negative descriptor adds no action, so the child inherits the caller's descriptor at that
    // number.
    if (fd < 0) return 0;
    return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int rc_ = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { rc_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() {
    if (rc_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The child starts with nothing blocked, and with the default action for
  // the signals an interpreter commonly ignores (SIGPIPE, SIGXFSZ), as a
  // program started from a shell would.
  int configure(bool own_group) noexcept {
    // An init failure surfaces here, so spawn_program needs only this one check.
    if (rc_ != 0) return rc_;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (const int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (const int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      // Group id 0 makes the child's own pid the new group's id.
      if (const int rc = ::posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return ::posix_spawnattr_setflags(&attr_, flags);
  }
  const posix_spawnattr_t* get() const noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int rc_ = 0;
};

}  // namespace

Result<Pipe> make_pipe() {
  int fds[2];
  // The child still gets its ends: the dup2 done by the file actions yields copies without
  // close-on-exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto read_moved = above_standard(std::move(read_end));
  if (!read_moved) return fail(std::move(read_moved.error()));
  auto write_moved = above_standard(std::move(write_end));
  if (!write_moved) return fail(std::move(write_moved.error()));
  return Pipe{std::move(*read_moved), std::move(*write_moved)};
}

Result<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args,
                            const ChildStdio& stdio, bool own_group) {
  // A NUL inside a word would silently cut it short in the child's argv.
  const auto has_nul = [](const std::string& word) { return word.find('\0') != std::string::npos; };
  if (has_nul(program)) return fail(os_error(EINVAL));
  for (const std::string& arg : args) {
    if (has_nul(arg)) return fail(os_error(EINVAL));
  }

  FileActions actions;
  if (actions.init_error() != 0) return fail(os_error(actions.init_error()));
  // Every source is at 3 or above (make_pipe), so placing 0, 1 and 2 in turn cannot overwrite a
  // source still waiting to be placed.
  const std::pair<int, int> placements[] = {{stdio.in, 0}, {stdio.out, 1}, {stdio.err, 2}};
  for (const auto& [fd, target] : placements) {
    if (const int rc = actions.place(fd, target); rc != 0) return fail(os_error(rc));
  }
  SpawnAttributes attributes;
  if (const int rc = attributes.configure(own_group); rc != 0) return fail(os_error(rc));

  std::vector<char*> argv;
  // Room for the program name, every argument and the terminating null.
  argv.reserve(args.size() + 2);
  // posix_spawnp takes char* const*, hence the cast. The strings must outlive the call, which they
  // do as members of the caller's vectors.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec through the return value, not errno.
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                argv.data(), environ);
  // rc is itself the error number.
  if (rc != 0) return fail(os_error(rc));
  return pid;
}

Result<ExitStatus> wait_for_exit(pid_t pid) {
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid, &raw, 0);
    if (got == pid) return decode_wait_status(raw);
    // EINTR loops and waits again, and any other failure is reported.
    if (got < 0 && errno != EINTR) return fail(os_error(errno));
  }
}

int poll_timeout(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  // With 2.3 ms left, the wait rounds up to 3 ms. More than 2^30 ms is capped so that the int cast
  // cannot overflow.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

namespace {

// A descriptor that polls readable when `pid` exits; none where the kernel
// lacks pidfd_open.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Any failure, such as a kernel without this call, gives an empty descriptor, and the caller
  // then polls by sleeping.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

}  // namespace

Result<std::optional<ExitStatus>> wait_for_exit_until(pid_t pid, Deadline deadline) {
  const UniqueFd pidfd = open_pidfd(pid);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int raw = 0;
    // WNOHANG checks without blocking; 0 means the child is still running.
    const pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) return std::optional<ExitStatus>(decode_wait_status(raw));
    if (got < 0 && errno != EINTR) return fail(os_error(errno));
    // Interrupted: check again at once.
    if (got < 0) continue;
    const int timeout = poll_timeout(deadline);
    // Deadline passed: the child is left unreaped, so that its group can still be killed.
    if (timeout == 0) return std::optional<ExitStatus>();
    if (pidfd.valid()) {
      pollfd waiter{pidfd.get(), POLLIN, 0};
      // The pidfd becomes readable when the child exits. Whether poll woke for that, timed out or
      // was interrupted, the next waitpid decides.
      if (::poll(&waiter, 1, timeout) < 0 && errno != EINTR) return fail(os_error(errno));
    } else {
      // Without a pidfd, look again after a short pause that grows to 50 ms.
      std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(timeout)));
      // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms each, and none runs past the deadline.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

void kill_group(pid_t leader) noexcept {
  // kill with -leader signals the whole group. Only positive ids are used, since 0 would signal
  // the caller's own group.
  if (leader > 0) ::kill(-leader, SIGKILL);
}

std::optional<Deadline> deadline_after(const std::optional<std::chrono::milliseconds>& limit) {
  if (!limit) return std::nullopt;
  // steady_clock, so a change of the wall clock cannot move the deadline.
  return std::chrono::steady_clock::now() + *limit;
}

}  // namespace halvorn

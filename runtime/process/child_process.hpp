// Starting one child with posix_spawnp and reaping it.  Internal to the
// process helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "runtime/process/process.hpp"
#include "core/unique_fd.hpp"

namespace halvorn {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with both ends close-on-exec and numbered 3 or above, so that
// placing them on the child's 0, 1 and 2 can never clobber one another even
// when the caller runs with some standard descriptor closed.
Result<Pipe> make_pipe();

// The descriptors the child gets as standard input, output and error; -1
// leaves the caller's own in place.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

using Deadline = std::chrono::steady_clock::time_point;

// Starts `program` (looked up through PATH unless it contains a '/') with
// argv = program followed by `args`, the caller's environment, an empty
// signal mask and default SIGPIPE/SIGXFSZ handling.  With `own_group` the
// child leads a new process group (its id is the child's pid), so that it
// and everything it starts can be killed together.  The error is the
// operating system's text.
Result<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args,
                            const ChildStdio& stdio, bool own_group = false);

// Waits for `pid` to end (retrying on EINTR) and decodes its status.
Result<ExitStatus> wait_for_exit(pid_t pid);

// As wait_for_exit, but gives up at `deadline`: nothing then, and the
// child is still there to be killed and reaped.
Result<std::optional<ExitStatus>> wait_for_exit_until(pid_t pid, Deadline deadline);

// Kills the process group that `leader` started with own_group.  The
// leader must not have been reaped yet: its unreaped pid keeps the group's
// id from being reused.
void kill_group(pid_t leader) noexcept;

// Milliseconds left until `deadline` for poll, rounded up so that a wait
// never ends early; 0 once it has passed.
int poll_timeout(Deadline deadline);

// When a time limit ends: `limit` from now, or nothing without one.
std::optional<Deadline> deadline_after(const std::optional<std::chrono::milliseconds>& limit);

}  // namespace halvorn

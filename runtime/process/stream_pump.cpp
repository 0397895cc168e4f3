/*
 * Feeds a child's standard input and drains its standard output and error from one poll loop until
 * every pipe it still holds is closed. Each round polls only the descriptors still open: the input
 * for writability and the outputs for readability. Input goes out in slices of at most 64 KiB
 * taken off the front of the view. Reads append to the caller's strings up to the limit and only
 * mark an overflow beyond it. Write errors and overflow are held until all pipes close, so the
 * child is never left blocked on a full pipe; poll, read and deadline failures end the loop at
 * once.
 */
#include "runtime/process/stream_pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/text.hpp"
#include "runtime/process/sigpipe_block.hpp"

namespace halvorn {
namespace {

// Size of each read and of each input slice; read_once keeps a buffer this large on the stack.
constexpr std::size_t kChunk = 64 * 1024;

RunFailure failure(RunStep step, int errnum) { return RunFailure{step, os_error(errnum)}; }

// One output pipe and what has been kept of it.
struct Drain {
  UniqueFd fd;
  std::string* sink;
  std::string_view name;
  // Set by any read that brings more than the room left; later bytes are still read and dropped,
  // so the pipe keeps draining to its end.
  bool overflowed = false;

  // Reads once; closes the pipe at end of file.  Returns an errno on failure.
  int read_once(std::size_t limit) {
    char buffer[kChunk];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // EINTR and EAGAIN count as nothing read; the pipe stays open and is polled again next
      // round.
      if (errno == EINTR || errno == EAGAIN) return 0;
      return errno;
    }
    if (n == 0) {
      // Closing the descriptor here takes this pipe out of the next poll round, which is what lets
      // the loop end.
      fd.reset();
      return 0;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    // Room left under the limit, clamped at zero: with a limit of 10 and 8 bytes kept, a 5-byte
    // read keeps 2 and sets overflowed; once full, room stays 0.
    const std::size_t room = limit - std::min(limit, sink->size());
    if (got > room) overflowed = true;
    sink->append(buffer, std::min(got, room));
    return 0;
  }
};

}  // namespace

RunOutcome<void> pump_streams(PumpEnds ends, std::string_view input, std::size_t max_stream_bytes,
                              std::optional<Deadline> deadline, std::string& out,
                              std::string& err) {
  Drain drains[2] = {{std::move(ends.output), &out, "standard output"},
                     {std::move(ends.error), &err, "standard error"}};
  UniqueFd feed = std::move(ends.input);
  std::optional<RunFailure> write_failure;

  // Only a writer can be hit by SIGPIPE; with nothing to write, close the
  // child's input at once so it sees end of file.
  std::optional<SigpipeBlock> sigpipe;
  if (input.empty()) {
    feed.reset();
  } else if (feed.valid()) {
    // Emplaced only on this path, so the EPIPE branch below, which can only follow a write, finds
    // it set.
    sigpipe.emplace();
    // A nonblocking pipe accepts part of a slice larger than its free space instead of stalling
    // the loop while the outputs fill.
    const int flags = ::fcntl(feed.get(), F_GETFL);
    if (flags < 0 || ::fcntl(feed.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      // Recorded rather than returned, so the outputs are still drained before the run fails.
      write_failure = failure(RunStep::WriteInput, errno);
      feed.reset();
    }
  }

  while (feed.valid() || drains[0].fd.valid() || drains[1].fd.valid()) {
    pollfd fds[3];
    int count = 0;
    // Closed descriptors are left out of fds, so positions shift; these slots remember where each
    // open one landed.
    int feed_slot = -1;
    int drain_slot[2] = {-1, -1};
    if (feed.valid()) {
      feed_slot = count;
      fds[count++] = pollfd{feed.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (!drains[i].fd.valid()) continue;
      drain_slot[i] = count;
      fds[count++] = pollfd{drains[i].fd.get(), POLLIN, 0};
    }

    // -1 waits without limit; with a deadline the remaining time is recomputed every round, and 0
    // means it has already passed.
    int timeout = -1;
    if (deadline) {
      timeout = poll_timeout(*deadline);
      if (timeout == 0) return std::unexpected(RunFailure{RunStep::TimedOut, Error("time limit")});
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(RunStep::Wait, errno));
    }
    if (ready == 0) continue;  // the deadline is checked at the top

    // Any revents, including error or hang-up, leads to a write attempt, and its errno then
    // decides what happens.
    if (feed_slot >= 0 && fds[feed_slot].revents != 0) {
      // At most one chunk per round, so the outputs get read between writes.
      const std::size_t len = std::min(input.size(), kChunk);
      const ssize_t n = ::write(feed.get(), input.data(), len);
      if (n >= 0) {
        // A partial write only shortens the view; the rest goes out in a later round.
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) feed.reset();
      } else if (errno == EPIPE) {
        // The child closed its input without reading it all; not our failure.
        sigpipe->consume_own_signal();
        feed.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        write_failure = failure(RunStep::WriteInput, errno);
        feed.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (drain_slot[i] < 0 || fds[drain_slot[i]].revents == 0) continue;
      if (const int errnum = drains[i].read_once(max_stream_bytes); errnum != 0) {
        return std::unexpected(failure(RunStep::Wait, errnum));
      }
    }
  }

  // Checked in this order: a write failure wins over an overflow, and standard output's overflow
  // over standard error's.
  if (write_failure) return std::unexpected(std::move(*write_failure));
  for (const Drain& drain : drains) {
    if (drain.overflowed) {
      return std::unexpected(RunFailure{
          RunStep::Wait, Error(cat(drain.name, " exceeds ", max_stream_bytes, " bytes"))});
    }
  }
  return {};
}

}  // namespace halvorn

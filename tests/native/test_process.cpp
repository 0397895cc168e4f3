// Process helpers against tiny child programs that each test writes into a
// temporary directory: streams large enough to deadlock a naive reader, exit
// codes, signals, input echo, missing programs and the PATH lookup rules.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/process/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace halvorn;
using namespace halvorn::test;

namespace {

// Cases print as their label in failure messages.
template <class Case>
  requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

constexpr std::size_t kMiB = 1 << 20;

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

bool all_bytes_are(const std::string& text, char c) {
  return text.find_first_not_of(c) == std::string::npos;
}

// --- capture: streams, exit codes, signals -------------------------------

struct CaptureCase {
  const char* label;
  const char* body;
  std::size_t out_size;
  char out_fill;
  std::size_t err_size;
  char err_fill;
  std::optional<int> code;
  int signal;
  const char* described;
};

class CaptureTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureTest, CollectsBothStreamsAndDecodesTheEnd) {
  const CaptureCase& c = GetParam();
  TempDir dir;
  const std::string child = write_script(dir.path(), "child", c.body);

  const auto run = run_and_capture(child, {});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->out.size(), c.out_size);
  EXPECT_TRUE(all_bytes_are(run->out, c.out_fill));
  EXPECT_EQ(run->err.size(), c.err_size);
  EXPECT_TRUE(all_bytes_are(run->err, c.err_fill));
  EXPECT_EQ(run->status.code, c.code);
  EXPECT_EQ(run->status.signal, c.signal);
  EXPECT_EQ(run->status.success(), c.code == 0);
  EXPECT_EQ(run->status.describe_code(), c.described);
}

// Writing a whole MiB to one stream before touching the other blocks the
// child on a full pipe unless both are drained together; both orders are
// tried so a reader that favours either stream would hang here.
INSTANTIATE_TEST_SUITE_P(
    Process, CaptureTest,
    ::testing::Values(
        CaptureCase{"OutThenErr",
                    "head -c 1048576 /dev/zero\nhead -c 1048576 /dev/zero | tr '\\000' e >&2",
                    kMiB, '\0', kMiB, 'e', 0, 0, "Some(0)"},
        CaptureCase{"ErrThenOut",
                    "head -c 1048576 /dev/zero | tr '\\000' e >&2\nhead -c 1048576 /dev/zero",
                    kMiB, '\0', kMiB, 'e', 0, 0, "Some(0)"},
        CaptureCase{"Silent", "exit 0", 0, 'x', 0, 'x', 0, 0, "Some(0)"},
        CaptureCase{"ExitCode", "printf xx\nexit 3", 2, 'x', 0, 'x', 3, 0, "Some(3)"},
        CaptureCase{"HighExitCode", "exit 255", 0, 'x', 0, 'x', 255, 0, "Some(255)"},
        CaptureCase{"KilledBySignal", "printf ee >&2\nkill -KILL $$", 0, 'x', 2, 'e',
                    std::nullopt, SIGKILL, "None"},
        CaptureCase{"TerminatedBySignal", "kill -TERM $$", 0, 'x', 0, 'x', std::nullopt,
                    SIGTERM, "None"},
        CaptureCase{"Segfault", "ulimit -c 0\nprintf oo\nkill -SEGV $$", 2, 'o', 0, 'x',
                    std::nullopt, SIGSEGV, "None"},
        CaptureCase{"BrokenPipeSignal", "printf ee >&2\nkill -PIPE $$", 0, 'x', 2, 'e',
                    std::nullopt, SIGPIPE, "None"},
        // Both streams written at the same time, 64 MiB each.
        CaptureCase{"SixtyFourMiBOnBothAtOnce",
                    "head -c 67108864 /dev/zero &\n"
                    "head -c 67108864 /dev/zero | tr '\\000' e >&2\nwait",
                    64 * kMiB, '\0', 64 * kMiB, 'e', 0, 0, "Some(0)"},
        // All streams closed long before the end: the run lasts until the
        // exit, not until end of file.
        CaptureCase{"ClosesEverythingEarly",
                    "exec 0<&- 1>&- 2>&-\nsleep 0.2\nexit 6", 0, 'x', 0, 'x', 6, 0,
                    "Some(6)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Process, OutputClosedEarlyStillWaitsForTheExit) {
  // Standard output reaches end of file long before the program ends; what
  // it writes to standard error afterwards and its exit code still count.
  TempDir dir;
  const std::string child = write_script(
      dir.path(), "child", "printf early\nexec 1>&-\nsleep 0.2\nprintf late >&2\nexit 4");
  const auto captured = run_and_capture(child, {});
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_EQ(captured->out, "early");
  EXPECT_EQ(captured->err, "late");
  EXPECT_EQ(captured->status.code, 4);
  // The same while we still have input to give it.
  const auto fed = run_with_input(child, {}, std::string(4 * kMiB, 'i'));
  ASSERT_TRUE(fed.has_value()) << fed.error().text();
  EXPECT_EQ(fed->out, "early");
  EXPECT_EQ(fed->err, "late");
  EXPECT_EQ(fed->status.code, 4);
}

TEST(Process, ArgumentsReachTheChildVerbatimWithoutAShell) {
  TempDir dir;
  const std::string child = write_script(dir.path(), "args", "printf '%s|' \"$0\" \"$@\"");
  const std::vector<std::string> args = {"a b", "", "*", "$HOME", "x;y", "'q'"};
  const auto run = run_and_capture(child, args);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->out, child + "|a b||*|$HOME|x;y|'q'|");
}

TEST(Process, ChildInheritsTheEnvironment) {
  TempDir dir;
  ScopedEnv var("HALVORN_PROCESS_TEST", "inherited value");
  const auto run = run_and_capture(
      write_script(dir.path(), "env", "printf %s \"$HALVORN_PROCESS_TEST\""), {});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->out, "inherited value");
}

TEST(Process, StandardInputIsEmptyForCapture) {
  // `cat` ends only on end of file, so a missing or held-open input hangs.
  const auto run = run_and_capture("cat", {});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_TRUE(run->out.empty());
  EXPECT_TRUE(run->status.success());
}

TEST(Process, ProgramsAreFoundThroughPath) {
  TempDir dir;
  write_script(dir.path() / "bin", "halvorn-hello", "printf hello");
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  const auto run = run_and_capture("halvorn-hello", {});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->out, "hello");
}

TEST(Process, ThreeRunsAtOnceKeepTheirOwnStreams) {
  TempDir dir;
  std::vector<std::string> children;
  for (char c : {'a', 'b', 'c'}) {
    children.push_back(write_script(
        dir.path(), std::string("child-") + c,
        std::string("head -c 1048576 /dev/zero | tr '\\000' ") + c +
            "\nhead -c 65536 /dev/zero | tr '\\000' " + c + " >&2"));
  }
  std::vector<Result<CapturedRun>> results(children.size(), fail("not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < children.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = run_and_capture(children[i], {}); });
  }
  for (auto& t : threads) t.join();
  const char fills[] = {'a', 'b', 'c'};
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().text();
    EXPECT_EQ(results[i]->out.size(), kMiB);
    EXPECT_TRUE(all_bytes_are(results[i]->out, fills[i]));
    EXPECT_EQ(results[i]->err.size(), 65536u);
    EXPECT_TRUE(all_bytes_are(results[i]->err, fills[i]));
  }
}

// --- the output ceiling ---------------------------------------------------

struct LimitCase {
  const char* label;
  const char* body;
  const char* error;  // nullptr: the run succeeds
};

class OutputLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OutputLimitTest, OutputBeyondTheLimitFailsAfterTheChildIsDrained) {
  const LimitCase& c = GetParam();
  TempDir dir;
  const auto run = run_and_capture(write_script(dir.path(), "child", c.body), {},
                                   RunOptions{.max_stream_bytes = 1000, .time_limit = std::nullopt});
  if (c.error == nullptr) {
    ASSERT_TRUE(run.has_value()) << run.error().text();
    EXPECT_EQ(run->out.size() + run->err.size(), 1000u);
  } else {
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Process, OutputLimitTest,
    ::testing::Values(LimitCase{"ExactlyAtLimit", "head -c 1000 /dev/zero", nullptr},
                      LimitCase{"OutputOver", "head -c 1048576 /dev/zero",
                                "standard output exceeds 1000 bytes"},
                      LimitCase{"ErrorOver", "head -c 1001 /dev/zero >&2",
                                "standard error exceeds 1000 bytes"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- standard input -------------------------------------------------------

TEST(Process, InputIsEchoedWhileOutputIsDrained) {
  // 4 MiB through `cat` overflows both pipes many times over: writing all
  // input before reading any output would deadlock.
  std::string input(4 * kMiB, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  const auto run = run_with_input("cat", {}, input);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_TRUE(run->status.success());
  EXPECT_TRUE(run->out == input);
  EXPECT_TRUE(run->err.empty());
}

TEST(Process, InputIsClosedAfterWriting) {
  TempDir dir;
  const std::string child =
      write_script(dir.path(), "count", "n=$(wc -c)\nprintf '%s' \"$n\" | tr -d ' '");
  const auto run = run_with_input(child, {}, "twelve bytes");
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->out, "12");
}

bool sigpipe_blocked_or_pending() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

TEST(Process, ChildThatNeverReadsItsInputIsNoFailure) {
  // This test process keeps the default SIGPIPE action: a write into the
  // closed pipe that raised it unblocked would kill the whole test binary.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  TempDir dir;
  const std::string child = write_script(dir.path(), "deaf", "exec 0<&-\nprintf done\nexit 5");
  const std::string input(8 * kMiB, 'i');
  const auto run = run_with_input_steps(child, {}, input);
  ASSERT_TRUE(run.has_value()) << run.error().error.text();
  EXPECT_EQ(run->out, "done");
  EXPECT_EQ(run->status.code, 5);
  EXPECT_FALSE(sigpipe_blocked_or_pending());
}

// Restores a signal's disposition at the end of a test.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal_number, void (*handler)(int))
      : signal_(signal_number), old_(::signal(signal_number, handler)) {}
  ~ScopedDisposition() { ::signal(signal_, old_); }
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;

 private:
  int signal_;
  void (*old_)(int);
};

// The hexadecimal signal set of one "Sig...:" line of /proc/<pid>/status.
unsigned long long signal_set(const std::string& status_lines, const std::string& field) {
  const std::size_t at = status_lines.find(field + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status_lines.substr(at + field.size() + 1), nullptr, 16);
}

TEST(Process, ChildOfAParentThatIgnoresSigpipeGetsTheDefaultBack) {
  // An interpreter ignores SIGPIPE (and often SIGXFSZ) and may block signals
  // in the calling thread; a child must start as if from a shell, or a
  // pipeline inside it would spin on EPIPE instead of ending.
  ScopedDisposition ignore_pipe(SIGPIPE, SIG_IGN);
  ScopedDisposition ignore_xfsz(SIGXFSZ, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

  TempDir dir;
  // The writer in the pipeline meets a reader that has gone: with the
  // default action it dies of SIGPIPE (status 128 + 13), ignoring it it
  // would see EPIPE and exit 1.  Then the program signals itself.
  const std::string child = write_script(
      dir.path(), "child",
      "[ \"$1\" = quiet ] && exec >/dev/null 2>&1\n"
      "grep -E '^Sig(Ign|Blk):' /proc/self/status\n"
      "{ yes; echo \"writer ended $?\" >&2; } | true\n"
      "kill -PIPE $$\nexit 0");
  const auto run = run_and_capture(child, {});
  const auto fed = run_with_input_steps(child, {}, "unread input");
  const auto inherited = run_inherited(child, {"quiet"});  // our streams stay clean
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);

  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->status.signal, SIGPIPE);
  EXPECT_EQ(run->err, "writer ended 141\n");
  const unsigned long long pipe_bit = 1ULL << (SIGPIPE - 1);
  const unsigned long long xfsz_bit = 1ULL << (SIGXFSZ - 1);
  EXPECT_EQ(signal_set(run->out, "SigIgn") & (pipe_bit | xfsz_bit), 0u) << run->out;
  EXPECT_EQ(signal_set(run->out, "SigBlk"), 0u) << run->out;

  ASSERT_TRUE(fed.has_value()) << fed.error().error.text();
  EXPECT_EQ(fed->status.signal, SIGPIPE);
  EXPECT_EQ(fed->err, "writer ended 141\n");
  ASSERT_TRUE(inherited.has_value()) << inherited.error().text();
  EXPECT_EQ(inherited->signal, SIGPIPE);
}

// --- nothing left behind ----------------------------------------------------

// Our open descriptors, as /proc/self/fd lists them.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Processes whose parent is this one, zombies included.
std::vector<pid_t> our_children() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

TEST(Process, AThousandRunsLeaveNoDescriptorAndNoChild) {
  TempDir dir;
  const std::string talker = write_script(dir.path(), "talk", "cat\nprintf err >&2\nexit 2");
  const std::string deaf = write_script(dir.path(), "deaf", "exec 0<&-\nexit 0");
  const std::string flood = write_script(dir.path(), "flood", "head -c 4096 /dev/zero");
  const std::string stuck = write_script(dir.path(), "stuck", "sleep 1000 &\nexec sleep 1000");
  const std::string broken = write_script(dir.path(), "broken", "kill -SEGV $$");
  const RunOptions small{.max_stream_bytes = 100, .time_limit = std::nullopt};
  const RunOptions limited{.max_stream_bytes = kMaxCapturedBytes,
                           .time_limit = std::chrono::milliseconds(20)};
  const RunOptions generous{.max_stream_bytes = kMaxCapturedBytes,
                            .time_limit = std::chrono::milliseconds(60'000)};
  const std::string input(256 * 1024, 'i');

  const auto fds_before = open_descriptors();
  const auto children_before = our_children();
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    switch (i % 10) {
      case 0: failures += !run_and_capture("true", {}).has_value(); break;
      case 1: failures += !run_with_input(talker, {}, "x").has_value(); break;
      case 2: failures += !run_with_input(deaf, {}, input).has_value(); break;
      case 3: failures += !run_inherited("true", {}).has_value(); break;
      case 4: failures += run_and_capture("halvorn-no-such-program", {}).has_value(); break;
      case 5: failures += run_and_capture(flood, {}, small).has_value(); break;
      case 6: failures += !run_and_capture(broken, {}).has_value(); break;
      case 7: failures += !run_with_input(talker, {}, "y", generous).has_value(); break;
      case 8: failures += !run_inherited_steps("true", {}, generous).has_value(); break;
      default:
        // Time limits kill the group: only every hundredth run, they take 20 ms.
        if (i % 100 == 9) {
          failures += run_with_input_steps(stuck, {}, "", limited).has_value();
          failures += run_inherited_steps(stuck, {}, limited).has_value();
        } else {
          failures += run_with_input(std::string("/bin/true"), {}, input).has_value() ? 0 : 1;
        }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(our_children(), children_before);
}

// --- programs that cannot be started --------------------------------------

struct StartFailureCase {
  const char* label;
  const char* program;  // relative names are placed in the temp directory
  const char* error;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailureTest, EveryHelperReportsTheOperatingSystemText) {
  const StartFailureCase& c = GetParam();
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read);
  fs::create_directory(dir.path() / "a-directory");
  std::string program = c.program;
  if (program.starts_with("./")) program = (dir.path() / program.substr(2)).string();

  const auto captured = run_and_capture(program, {"x"});
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error().text(), c.error);

  const auto fed = run_with_input_steps(program, {}, "input");
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().step, RunStep::Start);
  EXPECT_EQ(fed.error().error.text(), c.error);

  const auto inherited = run_inherited(program, {});
  ASSERT_FALSE(inherited.has_value());
  EXPECT_EQ(inherited.error().text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Process, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"MissingName", "halvorn-no-such-program", "No such file or directory"},
        StartFailureCase{"MissingPath", "./nothing-here", "No such file or directory"},
        StartFailureCase{"EmptyName", "", "No such file or directory"},
        StartFailureCase{"NotExecutable", "./not-executable", "Permission denied"},
        StartFailureCase{"Directory", "./a-directory", "Permission denied"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Process, NulInsideAnArgumentIsRefused) {
  const auto run = run_and_capture("true", {std::string("a\0b", 3)});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text(), "Invalid argument");
}

// --- inherited streams ----------------------------------------------------

TEST(Process, InheritedRunWritesToOurOwnStandardOutput) {
  TempDir dir;
  const std::string child = write_script(dir.path(), "say", "printf 'to the terminal'\nexit 7");
  const fs::path sink = dir.path() / "stdout.txt";

  // Point our descriptor 1 at a file for the duration of the run.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  const int file = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 1);
  ::close(file);
  const auto status = run_inherited(child, {});
  ::dup2(saved, 1);
  ::close(saved);

  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->code, 7);
  std::ifstream in(sink);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "to the terminal");
}

// --- time limits ----------------------------------------------------------

// True while `pid` names a process that has not died (a zombie waiting for
// its new parent to reap it counts as dead).
bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// A process killed by SIGKILL dies a moment after the signal is sent; one
// the kill missed would still be there after this generous wait.
bool survives(pid_t pid) {
  for (int i = 0; i < 500 && still_running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return still_running(pid);
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

constexpr std::chrono::milliseconds kShortLimit{300};

struct TimeLimitCase {
  const char* label;
  const char* body;  // writes the pid to watch into "$1"
  bool program_exits = false;  // only what it started hangs on
};

class TimeLimitTest : public ::testing::TestWithParam<TimeLimitCase> {};

TEST_P(TimeLimitTest, ProgramAndItsChildrenAreKilledWhenTimeRunsOut) {
  TempDir dir;
  const std::string child = write_script(dir.path(), "stuck", GetParam().body);
  const fs::path pid_file = dir.path() / "pid";
  const RunOptions options{.max_stream_bytes = kMaxCapturedBytes, .time_limit = kShortLimit};

  const auto captured = run_with_input_steps(child, {pid_file.string()}, "", options);
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error().step, RunStep::TimedOut);
  EXPECT_EQ(captured.error().error.text(), "did not finish within 0.3 s");
  const pid_t watched = read_pid(pid_file);
  ASSERT_GT(watched, 0);
  EXPECT_FALSE(survives(watched));

  // With inherited streams nothing ties us to what the program started, so
  // only a program that does not end itself is a time-out there.
  if (GetParam().program_exits) return;
  fs::remove(pid_file);
  const auto inherited = run_inherited_steps(child, {pid_file.string()}, options);
  ASSERT_FALSE(inherited.has_value());
  EXPECT_EQ(inherited.error().step, RunStep::TimedOut);
  EXPECT_EQ(inherited.error().error.text(), "did not finish within 0.3 s");
  EXPECT_FALSE(survives(read_pid(pid_file)));
}

INSTANTIATE_TEST_SUITE_P(
    Process, TimeLimitTest,
    ::testing::Values(
        TimeLimitCase{"NeverExits", "echo $$ > \"$1\"\nexec sleep 1000"},
        // The program exits at once, but what it started keeps the output
        // pipes open and runs on: the whole group must go.
        TimeLimitCase{"ForksAChildThatNeverExits",
                      "sleep 1000 &\necho $! > \"$1\"\nprintf started\nexit 0", true},
        TimeLimitCase{"IgnoresTermination", "trap '' TERM INT HUP\necho $$ > \"$1\"\n"
                                            "while :; do sleep 1; done"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Process, ProgramWithinItsLimitEndsAsUsual) {
  TempDir dir;
  const std::string child = write_script(dir.path(), "quick", "cat\nprintf err >&2\nexit 3");
  const RunOptions options{.max_stream_bytes = kMaxCapturedBytes,
                           .time_limit = std::chrono::milliseconds(60'000)};
  const auto run = run_with_input_steps(child, {}, "echo", options);
  ASSERT_TRUE(run.has_value()) << run.error().error.text();
  EXPECT_EQ(run->out, "echo");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->status.code, 3);
  const auto inherited = run_inherited_steps("true", {}, options);
  ASSERT_TRUE(inherited.has_value()) << inherited.error().error.text();
  EXPECT_TRUE(inherited->success());
}

TEST(Process, SecondsAreShownWithoutTrailingZeros) {
  using std::chrono::milliseconds;
  EXPECT_EQ(describe_seconds(milliseconds(600'000)), "600");
  EXPECT_EQ(describe_seconds(milliseconds(500)), "0.5");
  EXPECT_EQ(describe_seconds(milliseconds(1'250)), "1.25");
  EXPECT_EQ(describe_seconds(milliseconds(2'005)), "2.005");
  EXPECT_EQ(describe_seconds(milliseconds(0)), "0");
}

// --- output_text ----------------------------------------------------------

struct TextCase {
  std::string bytes;
  std::string text;
};

class OutputTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(OutputTextTest, DecodesAndTrims) {
  EXPECT_EQ(output_text(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Process, OutputTextTest,
    ::testing::Values(TextCase{"", ""}, TextCase{"  \t\r\n", ""},
                      TextCase{"\n error: boom \n", "error: boom"},
                      // U+00A0 and U+3000 are white space too.
                      TextCase{"\xC2\xA0x y\xE3\x80\x80", "x y"},
                      // One replacement per maximal invalid subsequence.
                      TextCase{"a\xFF\xE2\x82z ", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
                      TextCase{std::string("in\0side", 7), std::string("in\0side", 7)}));

// --- find_in_path ---------------------------------------------------------

// The tree every lookup case runs in:
//   noexec/prog   a regular file without execute permission
//   isdir/prog/   a directory
//   exec/prog     an executable; exec/link -> prog; exec/dangling -> nowhere
//   home/bin/prog, home/top  executables under the home directory
struct LookupCase {
  const char* label;
  std::optional<std::string> path;  // "{T}" stands for the tree; nullopt: unset
  const char* name;                 // "{T}" likewise
  const char* cwd;                  // relative to the tree
  std::optional<std::string> found; // relative to the tree; nullopt: not found
};

std::string expand(std::string text, const fs::path& tree) {
  for (std::size_t at = text.find("{T}"); at != std::string::npos; at = text.find("{T}")) {
    text.replace(at, 3, tree.string());
  }
  return text;
}

class FindInPathTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindInPathTest, FollowsThePathRules) {
  const LookupCase& c = GetParam();
  TempDir dir;
  const fs::path& t = dir.path();
  write_file(t / "noexec" / "prog", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(t / "isdir" / "prog");
  write_file(t / "exec" / "prog", "#!/bin/sh\n", fs::perms::owner_all);
  fs::create_symlink("prog", t / "exec" / "link");
  fs::create_symlink("missing", t / "exec" / "dangling");
  write_file(t / "home" / "bin" / "prog", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(t / "home" / "top", "#!/bin/sh\n", fs::perms::owner_all);

  ScopedEnv home("HOME", (t / "home").string());
  ScopedEnv path("PATH", c.path ? std::optional(expand(*c.path, t)) : std::nullopt);
  ScopedCwd cwd(t / c.cwd);

  const auto found = find_in_path(expand(c.name, t));
  if (c.found) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(fs::path(*found), t / *c.found);
  } else {
    EXPECT_EQ(found, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Process, FindInPathTest,
    ::testing::Values(
        LookupCase{"MissingEntryFirst", "/nonexistent:{T}/exec", "prog", ".", "exec/prog"},
        LookupCase{"NonExecutableSkipped", "{T}/noexec:{T}/exec", "prog", ".", "exec/prog"},
        LookupCase{"DirectorySkipped", "{T}/isdir:{T}/exec", "prog", ".", "exec/prog"},
        LookupCase{"NothingUsable", "{T}/noexec:{T}/isdir", "prog", ".", std::nullopt},
        LookupCase{"TrailingSlashEntry", "{T}/exec/", "prog", ".", "exec/prog"},
        LookupCase{"SymlinkFollowed", "{T}/exec", "link", ".", "exec/link"},
        LookupCase{"DanglingSymlink", "{T}/exec", "dangling", ".", std::nullopt},
        LookupCase{"EmptyEntryIsCwd", "/nonexistent::", "prog", "exec", "exec/prog"},
        LookupCase{"EmptyPathIsCwd", "", "prog", "exec", "exec/prog"},
        LookupCase{"TildeEntry", "~/bin", "prog", ".", "home/bin/prog"},
        LookupCase{"TildeOnly", "/nonexistent:~", "top", ".", "home/top"},
        LookupCase{"TildeUserNotExpanded", "~home/bin", "prog", ".", std::nullopt},
        LookupCase{"TildeNotFirst", "{T}/~/bin", "prog", ".", std::nullopt},
        LookupCase{"PathUnset", std::nullopt, "prog", "exec", std::nullopt},
        LookupCase{"AbsoluteName", std::nullopt, "{T}/exec/prog", ".", "exec/prog"},
        LookupCase{"AbsoluteNotExecutable", "{T}/exec", "{T}/noexec/prog", ".", std::nullopt},
        LookupCase{"RelativeName", "/nonexistent", "exec/prog", ".", "exec/prog"},
        LookupCase{"RelativeNameNotInPath", "{T}", "noexec/prog", ".", std::nullopt},
        LookupCase{"EmptyName", "{T}/exec", "", ".", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

// Runs the external programs of one measurement, each within the
// measurement's time limit, and words a program that ran out of time the
// same way for every adapter.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "runtime/process/process.hpp"

namespace halvorn {

using TimeLimit = std::optional<std::chrono::milliseconds>;

class ProgramRunner {
 public:
  explicit ProgramRunner(TimeLimit limit = std::nullopt) noexcept : limit_(limit) {}

  // Both outputs captured, standard input empty.
  RunOutcome<CapturedRun> capture(const std::string& program,
                                  const std::vector<std::string>& args) const;
  // As capture, with `input` written to the program's standard input.
  RunOutcome<CapturedRun> with_input(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::string_view input) const;
  // The caller's own standard streams.
  RunOutcome<ExitStatus> inherited(const std::string& program,
                                   const std::vector<std::string>& args) const;

  const TimeLimit& limit() const noexcept { return limit_; }

 private:
  RunOptions options() const { return RunOptions{kMaxCapturedBytes, limit_}; }
  TimeLimit limit_;
};

// InferenceFailed "{shown_name} did not finish within {} s" for a run that
// ran out of time, or nothing for any other failure.
std::optional<Error> time_limit_error(std::string_view shown_name, const RunFailure& failure);

}  // namespace halvorn

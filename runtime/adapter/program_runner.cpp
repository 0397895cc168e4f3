/*
 * Thin wrappers that give every run the same options (capture cap kMaxCapturedBytes and this
 * runner's time limit), so each external program of a measurement is bounded alike.
 */
#include "runtime/adapter/program_runner.hpp"

#include "core/text.hpp"

namespace halvorn {

RunOutcome<CapturedRun> ProgramRunner::capture(const std::string& program,
                                               const std::vector<std::string>& args) const {
  // The empty input means the program's standard input receives nothing.
  return run_with_input_steps(program, args, {}, options());
}

RunOutcome<CapturedRun> ProgramRunner::with_input(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::string_view input) const {
  return run_with_input_steps(program, args, input, options());
}

RunOutcome<ExitStatus> ProgramRunner::inherited(const std::string& program,
                                                const std::vector<std::string>& args) const {
  return run_inherited_steps(program, args, options());
}

std::optional<Error> time_limit_error(std::string_view shown_name, const RunFailure& failure) {
  // Only a timeout is turned into an adapter error here; callers word every other failure
  // themselves.
  if (failure.step != RunStep::TimedOut) return std::nullopt;
  return Error(AdapterError::InferenceFailed{cat(shown_name, " ", failure.error.message())});
}

}  // namespace halvorn

#include "runtime/process/process.hpp"

#include "core/text.hpp"
#include "runtime/process/child_process.hpp"
#include "runtime/process/stream_pump.hpp"

namespace halvorn {
namespace {

std::unexpected<RunFailure> failed(RunStep step, Error error) {
  return std::unexpected(RunFailure{step, std::move(error)});
}

RunFailure timed_out(const RunOptions& options) {
  return RunFailure{RunStep::TimedOut,
                    Error(cat("did not finish within ",
                              describe_seconds(options.time_limit.value_or(
                                  std::chrono::milliseconds::zero())),
                              " s"))};
}

}  // namespace

std::string describe_seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = to_decimal(static_cast<std::int64_t>(ms / 1000));
  if (const auto rest = ms % 1000; rest != 0) {
    std::string fraction = to_decimal(static_cast<std::int64_t>(1000 + (rest < 0 ? -rest : rest)));
    fraction.erase(0, 1);  // the leading "1" kept the zeros of 1000 + rest
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

RunOutcome<CapturedRun> run_with_input_steps(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::string_view input, const RunOptions& options) {
  const std::optional<Deadline> deadline = deadline_after(options.time_limit);
  auto in = make_pipe();
  if (!in) return failed(RunStep::Start, std::move(in.error()));
  auto out = make_pipe();
  if (!out) return failed(RunStep::Start, std::move(out.error()));
  auto err = make_pipe();
  if (!err) return failed(RunStep::Start, std::move(err.error()));

  const auto pid = spawn_program(program, args,
                                 ChildStdio{in->read.get(), out->write.get(), err->write.get()},
                                 deadline.has_value());
  // The child holds its own copies now; ours must go, or the output pipes
  // would never reach end of file.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!pid) return failed(RunStep::Start, std::move(pid.error()));

  CapturedRun run;
  auto pumped = pump_streams(
      PumpEnds{std::move(in->write), std::move(out->read), std::move(err->read)}, input,
      options.max_stream_bytes, deadline, run.out, run.err);
  if (!pumped && pumped.error().step == RunStep::TimedOut) {
    // The program, or something it started, still holds the pipes: end
    // them all before reaping, while the leader's pid still names the group.
    kill_group(*pid);
    ignore_error(wait_for_exit(*pid), "the run already failed for its time limit");
    return std::unexpected(timed_out(options));
  }
  // Always reap the child, whatever happened to the pipes (they are closed
  // by now, so a child still writing gets EPIPE and ends).
  auto status = wait_for_exit(*pid);
  if (!pumped) return std::unexpected(std::move(pumped.error()));
  if (!status) return failed(RunStep::Wait, std::move(status.error()));
  run.status = *status;
  return run;
}

Result<CapturedRun> run_with_input(const std::string& program,
                                   const std::vector<std::string>& args, std::string_view input,
                                   const RunOptions& options) {
  auto run = run_with_input_steps(program, args, input, options);
  if (!run) return fail(std::move(run.error().error));
  return std::move(*run);
}

Result<CapturedRun> run_and_capture(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const RunOptions& options) {
  return run_with_input(program, args, {}, options);
}

RunOutcome<ExitStatus> run_inherited_steps(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const RunOptions& options) {
  const std::optional<Deadline> deadline = deadline_after(options.time_limit);
  const auto pid = spawn_program(program, args, ChildStdio{}, deadline.has_value());
  if (!pid) return failed(RunStep::Start, pid.error());
  if (!deadline) {
    auto status = wait_for_exit(*pid);
    if (!status) return failed(RunStep::Wait, std::move(status.error()));
    return *status;
  }
  auto status = wait_for_exit_until(*pid, *deadline);
  if (status && *status) return **status;
  // Out of time, or waiting itself failed: either way nothing of the
  // program may outlive the call.
  kill_group(*pid);
  ignore_error(wait_for_exit(*pid), "the run has already failed");
  if (!status) return failed(RunStep::Wait, std::move(status.error()));
  return std::unexpected(timed_out(options));
}

Result<ExitStatus> run_inherited(const std::string& program,
                                 const std::vector<std::string>& args,
                                 const RunOptions& options) {
  auto status = run_inherited_steps(program, args, options);
  if (!status) return fail(std::move(status.error().error));
  return *status;
}

std::string output_text(std::string_view bytes) {
  return std::string(trim(utf8_replace_invalid(bytes)));
}

}  // namespace halvorn

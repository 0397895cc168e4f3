/*
 * Implements the RuntimeAdapter contract for llama.cpp. initialize finds llama-cli on the search
 * path and keeps its path, version and the config; load checks the format, that the file exists
 * and its leading bytes before keeping the model. benchmark needs all of that, runs llama-cli once
 * with llamacpp_arguments and turns its timing report into throughput and latency. Peak memory,
 * however, is estimated from the model and quantization, not measured.
 */
#include "runtime/llamacpp/llamacpp_adapter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "optimizer/lib/quantization_tables.hpp"
#include "runtime/adapter/model_checks.hpp"
#include "runtime/llamacpp/timing_report.hpp"
#include "core/unique_fd.hpp"

namespace halvorn {
namespace {

constexpr const char* kProgram = "llama-cli";
constexpr const char* kInstallHint =
    "install llama.cpp from https://github.com/ggml-org/llama.cpp/releases or via your package "
    "manager (e.g. brew install llama.cpp)";

Error inference_failed(std::string reason) {
  return Error(AdapterError::InferenceFailed{std::move(reason)});
}

// The first four bytes of the file, or the reason they cannot be read.  Not
// blocking on open, so a FIFO in place of the model reads as empty instead
// of hanging the measurement.
Result<std::string> read_magic(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program started by exec.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(os_error(errno));
  std::string magic(4, '\0');
  std::size_t got = 0;
  while (got < magic.size()) {
    const ssize_t n = ::read(fd.get(), magic.data() + got, magic.size() - got);
    // An interrupted read is retried, and a file shorter than four bytes ends in the
    // kShortReadText failure instead of a padded magic.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail(std::string(kShortReadText));
    got += static_cast<std::size_t>(n);
  }
  return magic;
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast to unsigned char makes bytes above 127 print as 128 to 255, not as negatives: bytes
    // 0 and 0xFF give "[0, 255]".
    out += to_decimal(static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])));
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> llamacpp_arguments(const RuntimeConfig& config,
                                            const std::string& model_path,
                                            std::string_view prompt) {
  // The fixed context size of 512 and the 50 predicted tokens make every candidate's run the same
  // length. Only threads and GPU layers come from the config; batch size and quantization are not
  // passed.
  return {"-m",          model_path,
          "--threads",   to_decimal(std::uint64_t{config.threads}),
          "--n-gpu-layers", to_decimal(std::uint64_t{config.gpu_layers}),
          "--ctx-size",  "512",
          "-p",          std::string(prompt),
          "--n-predict", "50",
          "--log-disable"};
}

Status LlamaCppAdapter::initialize(const RuntimeConfig& config) {
  auto program = find_in_path(kProgram);
  // A missing program is reported as NotInstalled, with the install hint.
  if (!program) return fail(Error(AdapterError::NotInstalled{kProgram, kInstallHint}));

  // The version is only for information: a program that cannot even say
  // it leaves it unknown.
  std::optional<std::string> version;
  // Only a timeout makes initialize fail; any other failure of --version just leaves the version
  // unknown.
  auto run = programs_.capture(*program, {"--version"});
  if (run) {
    version = output_text(run->out);
  } else if (auto timed_out = time_limit_error(kProgram, run.error())) {
    return fail(std::move(*timed_out));
  }

  // State is committed only after every check, so a failed initialize leaves earlier state
  // untouched.
  program_ = std::move(*program);
  version_ = std::move(version);
  config_ = config;
  return {};
}

Status LlamaCppAdapter::load(const ModelInfo& model) {
  if (model.format != ModelFormat::Gguf) {
    return fail(Error(AdapterError::UnsupportedConfiguration{
        cat("llama.cpp only supports GGUF models, got ", upper_name(model.format))}));
  }
  // Existence is checked before reading, so a missing file reports "file not found" rather than an
  // OS error text.
  if (auto examinable = require_examinable(model.path); !examinable) return examinable;
  auto magic = read_magic(model.path);
  if (!magic) {
    return fail(Error(AdapterError::ModelLoadFailed{model.path, magic.error().message()}));
  }
  // A mismatch is reported with the bytes listed, in the form "(got [0, 1, 2, 3])".
  if (*magic != kGgufMagic) {
    return fail(Error(AdapterError::UnsupportedConfiguration{
        cat("file does not start with GGUF magic bytes (got ", byte_list(*magic), ")")}));
  }
  // load does not depend on initialize, so the two may come in either order.
  model_ = model;
  return {};
}

Result<BenchmarkResult> LlamaCppAdapter::benchmark(std::string_view prompt) {
  // The initialize check comes first, so a benchmark with neither step done reports not
  // initialized.
  if (!program_ || !config_) return fail(not_initialized());
  if (!model_) return fail(not_loaded());

  auto run = programs_.capture(*program_, llamacpp_arguments(*config_, model_->path, prompt));
  if (!run) {
    if (auto timed_out = time_limit_error(kProgram, run.error())) return fail(std::move(*timed_out));
    // Any failure other than a timeout carries the process error's own message.
    return fail(inference_failed(run.error().error.message()));
  }
  if (!run->status.success()) {
    // A non-zero exit reports the program's standard error text.
    return fail(inference_failed(cat("llama-cli exited non-zero: ", output_text(run->err))));
  }
  // Invalid UTF-8 is replaced before parsing, so the parser always sees valid text.
  const auto report = parse_timing_report(utf8_replace_invalid(run->out));
  if (!report) return fail(inference_failed("could not parse timing output from llama-cli"));
  // Peak memory comes from estimate_peak_memory_mb applied to the model and the config's
  // quantization, not from the run.
  return BenchmarkResult{report->tokens_per_sec, report->ms_per_token,
                         estimate_peak_memory_mb(*model_, config_->quantization)};
}

}  // namespace halvorn

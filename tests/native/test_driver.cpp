// The body of optimize() driven as the extension drives it, with fake
// programs on PATH standing in for the GPU tools and llama-quantize, a
// scripted measurement for the fallback, and progress captured.  When the
// environment names a real llama.cpp build and a tiny model, every
// quantization is also written by the real llama-quantize.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/requantize.hpp"
#include "test_support.hpp"
#include "model-ir/model.hpp"
#include "optimizer/driver/optimize_driver.hpp"
#include "optimizer/lib/progress.hpp"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_script;

// A fresh home and a bin directory that is all of PATH, with a GGUF model
// of a 7B shape in the working area.
class Driver : public ::testing::Test {
 protected:
  // Each test gets its own temporary root, and PATH holds only its bin directory, so a tool the
  // test did not write with program() cannot be found. The model file is the magic "GGUF", version
  // 3 as a little-endian uint32, then sixteen zero bytes that read as tensor and key counts of
  // zero.
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    path_.emplace("PATH", (root_ / "bin").string());
    home_.emplace("HOME", (root_ / "home").string());
    model_ = (root_ / "models" / "llama.Q4_K_M.gguf").string();
    fs::create_directories(root_ / "models");
    // The explicit length of 8 is needed because the literal holds NUL bytes, and without it the
    // string would stop after "GGUF\x03".
    std::ofstream(model_, std::ios::binary) << std::string("GGUF\x03\0\0\0", 8)
                                            << std::string(16, '\0');
  }
  // Resetting the optionals ends the PATH and HOME overrides at the end of each test.
  void TearDown() override {
    path_.reset();
    home_.reset();
  }

  // Writes a script named `name` into the bin directory, which is the whole of PATH, so the driver
  // runs it in place of the real program.
  void program(const std::string& name, const std::string& body) {
    write_script(root_ / "bin", name, body);
  }

  OptimizeArguments arguments(std::string format = "gguf") const {
    OptimizeArguments a;
    a.model_path = model_;
    a.format = std::move(format);
    a.use_cache = false;
    return a;
  }

  // The services keep a pointer to progress_, so tests clear the captured lines by assigning a
  // fresh CapturedProgress. An empty Measurement is passed unless a test supplies one.
  Result<PyOptimizationResult> run(const OptimizeArguments& a, const Measurement& measure = {}) {
    DriverServices services{measure, &progress_};
    return run_optimize(a, services);
  }

  TempDir temp_{"halvorn-driver"};
  fs::path root_;
  std::string model_;
  CapturedProgress progress_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> home_;
};

// "GGML" comes back as 'ggml', so the format is lower-cased before it is checked. The script
// creates the file "detected" only when nvidia-smi runs, so its absence shows the format is
// rejected before detection starts.
TEST_F(Driver, UnknownFormatFailsBeforeTheMachineIsDetected) {
  program("nvidia-smi", ": > '" + (root_ / "bin" / "detected").string() + "'\nexit 1");
  const auto answer = run(arguments("GGML"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "unknown model format 'ggml'; expected 'onnx' or 'gguf'");
  EXPECT_FALSE(fs::exists(root_ / "bin" / "detected"));
  EXPECT_TRUE(progress_.lines().empty());
}

// 'Titan X' is reported as 'titanx', lower-cased with the space removed. The "detected" file
// exists, so detection has already run when the name is rejected, and no progress is written.
TEST_F(Driver, UnknownGpuFailsAfterDetectionWithTheCatalogueText) {
  program("nvidia-smi", ": > '" + (root_ / "bin" / "detected").string() + "'\nexit 1");
  auto a = arguments();
  a.gpu = "Titan X";
  const auto answer = run(a);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(),
            "Unknown GPU model: 'titanx'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, "
            "or 'cpu'");
  EXPECT_TRUE(fs::exists(root_ / "bin" / "detected"));
  EXPECT_TRUE(progress_.lines().empty());
}

// The first run takes VRAM from the nvidia-smi CSV line (12282). A named GPU replaces it with the
// catalogue figure (24576 for the 3090), and "cpu" removes the GPU. progress_ is cleared between
// runs so front() is that run's first line.
TEST_F(Driver, NamedGpuReplacesTheDetectedOneAndCpuRemovesIt) {
  program("nvidia-smi", "printf 'NVIDIA GeForce RTX 4070, 12282, 8.9\\n'");
  auto a = arguments();
  ASSERT_TRUE(run(a).has_value());
  EXPECT_NE(progress_.lines().front().find("GPU=yes, VRAM=12282MB"), std::string::npos);

  progress_ = CapturedProgress();
  a.gpu = "RTX 3090";
  ASSERT_TRUE(run(a).has_value());
  EXPECT_NE(progress_.lines().front().find("GPU=yes, VRAM=24576MB"), std::string::npos);

  progress_ = CapturedProgress();
  a.gpu = "cpu";
  ASSERT_TRUE(run(a).has_value());
  EXPECT_NE(progress_.lines().front().find("GPU=no, VRAM=none"), std::string::npos);
}

struct OutputCase {
  const char* model;
  const char* expected;
};

class OutputPath : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputPath, DefaultsToTheStemBesideTheModel) {
  EXPECT_EQ(default_output_path(GetParam().model), GetParam().expected);
}

// The output is named from the stem plus "-optimized.gguf" beside the model, even for an onnx
// input. A lone ".gguf" counts as the stem, and a trailing slash uses the last directory. "..", ""
// and "/" fall back to the name "model".
INSTANTIATE_TEST_SUITE_P(
    Driver, OutputPath,
    ::testing::Values(OutputCase{"/models/llama.Q4_K_M.gguf", "/models/llama.Q4_K_M-optimized.gguf"},
                      OutputCase{"llama.gguf", "llama-optimized.gguf"},
                      OutputCase{"./llama.gguf", "./llama-optimized.gguf"},
                      OutputCase{"model.onnx", "model-optimized.gguf"},
                      OutputCase{"dir/.gguf", "dir/.gguf-optimized.gguf"},
                      OutputCase{"dir/sub/", "dir/sub-optimized.gguf"},
                      OutputCase{"..", "model-optimized.gguf"},
                      OutputCase{"/", "/model-optimized.gguf"},
                      OutputCase{"", "model-optimized.gguf"}));

// The fake llama-quantize writes one argument per line to the log, which pins the order:
// --allow-requantize, input, output, then the type name derived from the chosen quantization.
TEST_F(Driver, QuantizesTheModelWithTheChosenTypeAndReportsTheOutput) {
  const fs::path log = root_ / "quantize-args";
  program("llama-quantize", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() +
                                "'\nexit 0");
  const auto answer = run(arguments());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  const std::string expected_output = (root_ / "models" / "llama.Q4_K_M-optimized.gguf").string();
  EXPECT_EQ(answer->output_path, expected_output);
  EXPECT_EQ(answer->model_path, model_);
  EXPECT_EQ(read_file(log), "--allow-requantize\n" + model_ + "\n" + expected_output + "\n" +
                               std::string(llama_quantize_type(answer->result.config.quantization)) +
                               "\n");
}

// A nonzero exit, here 3, still gives a successful result, with no output_path and a warning as
// the last progress line.
TEST_F(Driver, FailedQuantizationIsOnlyAWarning) {
  program("llama-quantize", "echo 'bad model' >&2\nexit 3");
  const auto answer = run(arguments());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_FALSE(answer->output_path.has_value());
  EXPECT_EQ(progress_.lines().back(),
            "[halvorn] Warning: quantization failed: llama-quantize exited with code Some(3) (if "
            "the source model is already quantized, ensure llama.cpp >= b2606 is installed)");
}

// With no file at the path, the second progress line reports unknown size figures. No
// llama-quantize is on PATH, so the last line is the not-found warning.
TEST_F(Driver, MissingModelPlansWithoutMetadata) {
  auto a = arguments();
  a.model_path = (root_ / "missing.gguf").string();
  const auto answer = run(a);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_NE(progress_.lines()[1].find("params=unknown, FP16=unknown"), std::string::npos);
  EXPECT_EQ(progress_.lines().back(),
            "[halvorn] Warning: quantization failed: llama-quantize not found \u2014 install "
            "llama.cpp to enable model quantization");
}

// A 0.05 ms ceiling is below every estimate, so the fallback measures through this callback.
// Ollama configs fail as not installed, which produces a skip line. Every other config measures
// 0.01 ms, so the chosen llama.cpp config carries exactly that latency.
TEST_F(Driver, CeilingBelowEveryEstimateMeasuresThroughTheGivenMeasurement) {
  int measured = 0;
  const Measurement measure = [&measured](const RuntimeConfig& config, const ModelInfo& model,
                                          std::string_view prompt) -> Result<BenchmarkResult> {
    ++measured;
    EXPECT_EQ(prompt, "Summarize the following text in one sentence:");
    EXPECT_EQ(model.format, ModelFormat::Gguf);
    if (config.runtime == RuntimeKind::Ollama) {
      return fail(Error(AdapterError::NotInstalled{"ollama", "install it"}));
    }
    return BenchmarkResult{100.0 + config.threads, 0.01, 1};
  };
  auto a = arguments();
  a.max_latency_ms = 0.05;
  a.gpu = "cpu";
  const auto answer = run(a, measure);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_GT(measured, 0);
  EXPECT_EQ(answer->result.config.runtime, RuntimeKind::LlamaCpp);
  EXPECT_EQ(answer->result.metrics.latency_ms, 0.01);
  EXPECT_EQ(answer->result.config.batch_size, 512u);
  const auto& lines = progress_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[halvorn] ollama not found \u2014 skipping configs that require it"),
            lines.end());
}

// --- the real llama-quantize --------------------------------------------------

// HALVORN_LLAMA_BIN names a directory holding a real llama-quantize and
// HALVORN_TINY_GGUF a small F32 model it can read (CI sets both).
struct RealQuantizer {
  std::string bin;
  std::string model;
};

// Returns nullopt unless both variables are set and both the llama-quantize program and the model
// exist, so the real-tool tests skip instead of failing on a bare machine.
std::optional<RealQuantizer> real_quantizer() {
  const char* bin = std::getenv("HALVORN_LLAMA_BIN");
  const char* model = std::getenv("HALVORN_TINY_GGUF");
  if (bin == nullptr || model == nullptr) return std::nullopt;
  if (!fs::exists(fs::path(bin) / "llama-quantize") || !fs::exists(model)) return std::nullopt;
  return RealQuantizer{bin, model};
}

// GGUF's general.file_type for each type argument the table maps to.
std::uint32_t expected_file_type(Quantization q) {
  switch (q) {
    case Quantization::F16: return 1;
    // Int8 shares Q8_0's file type, and Int4 below shares Q4_0's, because each pair maps to the
    // same type argument.
    case Quantization::Q8_0:
    case Quantization::Int8: return 7;
    case Quantization::Q4_K_M: return 15;
    case Quantization::Q4_0:
    case Quantization::Int4: return 2;
  }
  // Reached only for a value outside the listed enumerators.
  return 0;
}

// The uint32 value of general.file_type in a GGUF written by llama-quantize
// (which writes it as a uint32), found by its key bytes.
std::optional<std::uint32_t> file_type_of(const std::string& path) {
  const std::string bytes = read_file(path);
  const std::string key = "general.file_type";
  const std::size_t at = bytes.find(key);
  // Needs 8 bytes after the first match of the key: a 4-byte value type, then the 4-byte value.
  // For example, with the key at offset 100, its 17 bytes end at 117, the type is read from 117 to
  // 120 and the value from 121 to 124.
  if (at == std::string::npos || at + key.size() + 8 > bytes.size()) return std::nullopt;
  std::uint32_t type = 0;
  std::uint32_t value = 0;
  std::memcpy(&type, bytes.data() + at + key.size(), 4);
  std::memcpy(&value, bytes.data() + at + key.size() + 4, 4);
  if (type != 4) return std::nullopt;  // uint32
  return value;
}

class RealQuantize : public ::testing::TestWithParam<Quantization> {};

TEST_P(RealQuantize, EveryTypeArgumentIsWrittenByTheRealTool) {
  const auto real = real_quantizer();
  if (!real) {
    // HALVORN_REQUIRE_REAL_LLAMA turns the skip into a failure, so a run that expects the real
    // tool cannot pass silently without it.
    if (std::getenv("HALVORN_REQUIRE_REAL_LLAMA") != nullptr) {
      FAIL() << "HALVORN_REQUIRE_REAL_LLAMA is set but HALVORN_LLAMA_BIN / HALVORN_TINY_GGUF "
                "do not name a llama-quantize and a model";
    }
    GTEST_SKIP() << "set HALVORN_LLAMA_BIN and HALVORN_TINY_GGUF to run against llama-quantize";
  }
  // PATH is narrowed to the real build's directory, so requantize_model finds that llama-quantize
  // and nothing else.
  const ScopedEnv path("PATH", real->bin);
  const TempDir dir("halvorn-quantize");
  const std::string output = (dir.path() / "out.gguf").string();

  const Status quantized = requantize_model(real->model, output, GetParam());
  ASSERT_TRUE(quantized.has_value()) << quantized.error().text();
  // The written file must carry the matching general.file_type and must still load as a llama
  // model.
  EXPECT_EQ(file_type_of(output), expected_file_type(GetParam()));
  const auto model = load_model(output);
  ASSERT_TRUE(model.has_value()) << model.error().text();
  EXPECT_EQ(model->architecture, "llama");
}

// Each case is named from text() of its quantization, so a failure names the type.
INSTANTIATE_TEST_SUITE_P(Driver, RealQuantize,
                         ::testing::Values(Quantization::F16, Quantization::Q8_0,
                                           Quantization::Q4_K_M, Quantization::Q4_0,
                                           Quantization::Int8, Quantization::Int4),
                         [](const auto& info) { return std::string(text(info.param)); });

}  // namespace
}  // namespace halvorn

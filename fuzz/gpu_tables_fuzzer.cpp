// The GPU as the vendor tools describe it: the first line of nvidia-smi's
// CSV query and the tables of rocm-smi and amd-smi.  The bytes are what the
// tool printed, undecoded.
//
// Checked for every input: a GPU read has a name that is valid UTF-8 (it
// goes to Python), trimmed, and for the AMD tables not empty; the right
// vendor; a memory figure in MiB no larger than 2^64 bytes allow; the same
// GPU when the lines end in "\r\n", and for the tables when blank lines
// come first; and writing the GPU back as the tool's own line or table
// reads it back equal.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "hardware/detect.hpp"

namespace {

using halvorn::GpuInfo;
using Parser = std::optional<GpuInfo> (*)(std::string_view);

bool same(const std::optional<GpuInfo>& a, const std::optional<GpuInfo>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->name == b->name && a->vram_mb == b->vram_mb &&
                a->compute_capability == b->compute_capability && a->vendor == b->vendor);
}

void check_name(const GpuInfo& gpu) {
  FUZZ_REQUIRE(halvorn::is_valid_utf8(gpu.name));
  FUZZ_REQUIRE(halvorn::trim(gpu.name) == gpu.name);
  FUZZ_REQUIRE(gpu.name.find(',') == std::string::npos);
}

void check_line_endings(Parser parse, std::string_view text, const std::optional<GpuInfo>& gpu) {
  if (!halvorn::fuzz::has_cr(text)) FUZZ_REQUIRE(same(gpu, parse(halvorn::fuzz::with_crlf(text))));
}

void check_nvidia(std::string_view text) {
  const auto gpu = halvorn::parse_nvidia_smi(text);
  check_line_endings(halvorn::parse_nvidia_smi, text, gpu);
  if (!gpu) return;
  check_name(*gpu);
  FUZZ_REQUIRE(gpu->vendor == halvorn::GpuVendor::Nvidia);
  const std::string capability =
      gpu->compute_capability
          ? halvorn::cat(gpu->compute_capability->first, ".", gpu->compute_capability->second)
          : std::string("[N/A]");
  const std::string line = halvorn::cat(gpu->name, ", ", gpu->vram_mb, ", ", capability, "\n");
  FUZZ_REQUIRE(same(gpu, halvorn::parse_nvidia_smi(line)));
}

// `header` names the two columns the tool's reader looks for.
void check_table(Parser parse, std::string_view text, std::string_view header) {
  const auto gpu = parse(text);
  check_line_endings(parse, text, gpu);
  FUZZ_REQUIRE(same(gpu, parse(halvorn::cat("\n \t\n", text))));
  if (!gpu) return;
  check_name(*gpu);
  FUZZ_REQUIRE(!gpu->name.empty());
  FUZZ_REQUIRE(gpu->vendor == halvorn::GpuVendor::Amd && !gpu->compute_capability);
  constexpr std::uint64_t kMiB = 1'048'576;
  FUZZ_REQUIRE(gpu->vram_mb <= std::numeric_limits<std::uint64_t>::max() / kMiB);
  // Small figures are MiB already, large ones bytes.
  const std::uint64_t figure = gpu->vram_mb <= 1'000'000 ? gpu->vram_mb : gpu->vram_mb * kMiB;
  const std::string table = halvorn::cat(header, "\ncard0,", gpu->name, ",", figure, "\n");
  FUZZ_REQUIRE(same(gpu, parse(table)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvorn::fuzz::as_text(data, size);
  check_nvidia(text);
  check_table(halvorn::parse_rocm_smi, text, "device,Card series,VRAM Total Memory (B)");
  check_table(halvorn::parse_amd_smi, text, "gpu,name,mem_total");
  return 0;
}

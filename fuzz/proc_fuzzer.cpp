// The system files detection reads, as text (they are read only when they
// are valid UTF-8, so the input is decoded first): /proc/cpuinfo,
// /proc/meminfo, and the control-group files behind the CPU quota.
//
// For the quota the input is cut at NUL bytes into /proc/self/cgroup,
// /proc/self/mountinfo and then the contents of the group files in the
// order the lookup asks for them (a piece starting with "!" is a file that
// cannot be read), so that every reading is reached whatever directory the
// mounts point at.
//
// Checked for every input:
// - cpuinfo: the brand is trimmed text of the file; line endings do not
//   matter;
// - meminfo: the figures are those of the first readable lines, so a line
//   put in front decides its own figure and leaves the other; line endings
//   do not matter; the MiB figures are the KiB ones divided by 1024;
// - cgroup and mountinfo lines: every entry is a line of the text; a mount
//   line written with the kernel's escapes reads back its root and mount
//   point;
// - the quota: when there is one it is at least one CPU and equals the
//   quota divided by the period, rounded up (worked out in 128 bits), of the
//   file or files read last.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "hardware/cgroup.hpp"
#include "hardware/detect.hpp"

namespace {

void check_cpuinfo(std::string_view text) {
  const auto brand = halvorn::parse_cpuinfo_brand(text);
  if (!halvorn::fuzz::has_cr(text)) {
    FUZZ_REQUIRE(brand == halvorn::parse_cpuinfo_brand(halvorn::fuzz::with_crlf(text)));
  }
  if (!brand) return;
  FUZZ_REQUIRE(halvorn::trim(*brand) == *brand);
  FUZZ_REQUIRE(text.find(*brand) != std::string_view::npos);
  FUZZ_REQUIRE(text.find("model name") != std::string_view::npos);
}

void check_meminfo(std::string_view text) {
  const halvorn::MeminfoValues values = halvorn::parse_meminfo(text);
  if (!halvorn::fuzz::has_cr(text)) {
    const auto crlf = halvorn::parse_meminfo(halvorn::fuzz::with_crlf(text));
    FUZZ_REQUIRE(crlf.total_kib == values.total_kib && crlf.available_kib == values.available_kib);
  }
  const auto total_first = halvorn::parse_meminfo(halvorn::cat("MemTotal:  12345 kB\n", text));
  FUZZ_REQUIRE(total_first.total_kib == 12345u && total_first.available_kib == values.available_kib);
  const auto available_first =
      halvorn::parse_meminfo(halvorn::cat("MemAvailable:\t678 kB\n", text));
  FUZZ_REQUIRE(available_first.available_kib == 678u &&
               available_first.total_kib == values.total_kib);

  const auto ram = halvorn::ram_from_meminfo(text);
  FUZZ_REQUIRE(ram.has_value() == values.total_kib.has_value());
  if (ram) {
    FUZZ_REQUIRE(ram->total_mb == *values.total_kib / 1024);
    FUZZ_REQUIRE(ram->available_mb == values.available_kib.value_or(0) / 1024);
  }
}

bool inside(std::string_view text, std::string_view part) {
  return part.empty() ||
         (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

void check_cgroup_lines(std::string_view text) {
  for (const halvorn::CgroupEntry& entry : halvorn::parse_cgroup_file(text)) {
    FUZZ_REQUIRE(inside(text, entry.path));
    FUZZ_REQUIRE(!entry.unified || entry.controllers.empty());
    FUZZ_REQUIRE(entry.path.find('\n') == std::string_view::npos);
  }
}

// How the kernel writes a path field of mountinfo.
std::string kernel_escape(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto b = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    } else {
      out += c;
    }
  }
  return out;
}

void check_mount_lines(std::string_view text, std::string_view root, std::string_view point) {
  for (const halvorn::CgroupMount& mount : halvorn::parse_mountinfo(text)) {
    FUZZ_REQUIRE(inside(text, mount.fs_type));
    for (std::string_view option : mount.super_options) FUZZ_REQUIRE(inside(text, option));
  }
  const std::string line = halvorn::cat("36 25 0:30 ", kernel_escape(root), " ",
                                        kernel_escape(point),
                                        " rw,nosuid shared:9 master:2 - cgroup cgroup rw,cpu,cpuacct\n");
  const auto mounts = halvorn::parse_mountinfo(line);
  FUZZ_REQUIRE(mounts.size() == 1);
  FUZZ_REQUIRE(mounts[0].root == root && mounts[0].mount_point == point);
  FUZZ_REQUIRE(mounts[0].fs_type == "cgroup");
  FUZZ_REQUIRE(mounts[0].super_options.size() == 3 && mounts[0].super_options[1] == "cpu");
}

// ceil(quota / period) capped at 2^32 - 1, or nothing without a quota.
std::optional<std::uint32_t> reference_ratio(std::string_view quota, std::string_view period) {
  const auto q = halvorn::parse_u64(halvorn::trim(quota));
  const auto p = halvorn::parse_u64(halvorn::trim(period));
  if (!q || !p || *q == 0 || *p == 0) return std::nullopt;
  const unsigned __int128 whole = (static_cast<unsigned __int128>(*q) + *p - 1) / *p;
  const unsigned __int128 cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(whole > cap ? cap : whole);
}

std::optional<std::uint32_t> reference_cpu_max(std::string_view text) {
  const auto words = halvorn::split_whitespace(text);
  if (words.size() < 2 || words[0] == "max") return std::nullopt;
  return reference_ratio(words[0], words[1]);
}

struct FileRead {
  std::string name;
  std::optional<std::string> text;
};

void check_quota(const std::vector<std::string_view>& pieces) {
  const std::string_view cgroup = pieces.size() > 0 ? pieces[0] : std::string_view();
  const std::string_view mountinfo = pieces.size() > 1 ? pieces[1] : std::string_view();
  check_cgroup_lines(cgroup);
  check_mount_lines(mountinfo, cgroup, mountinfo);

  std::vector<FileRead> reads;
  std::size_t next = 2;
  const auto limit = halvorn::cgroup_cpu_limit_from(
      cgroup, mountinfo, "/", [&](const std::filesystem::path& file) {
        FileRead read{file.filename().string(), std::nullopt};
        if (next < pieces.size() && !pieces[next].starts_with('!')) read.text = pieces[next];
        ++next;
        reads.push_back(read);
        return read.text;
      });

  for (const FileRead& read : reads) {
    FUZZ_REQUIRE(read.name == "cpu.max" || read.name == "cpu.cfs_quota_us" ||
                 read.name == "cpu.cfs_period_us");
  }
  if (limit) FUZZ_REQUIRE(*limit >= 1);
  // The last file read decides; one that cannot be read (a period
  // included) is no quota.
  if (reads.empty() || !reads.back().text) {
    FUZZ_REQUIRE(!limit);
    return;
  }
  const FileRead& last = reads.back();
  if (last.name == "cpu.max") {
    FUZZ_REQUIRE(limit == reference_cpu_max(*last.text));
  } else if (last.name == "cpu.cfs_period_us") {
    FUZZ_REQUIRE(reads.size() >= 2 && reads[reads.size() - 2].name == "cpu.cfs_quota_us");
    FUZZ_REQUIRE(limit == reference_ratio(*reads[reads.size() - 2].text, *last.text));
  } else {
    FUZZ_REQUIRE(false);  // a readable quota file is always followed by its period
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = halvorn::utf8_replace_invalid(halvorn::fuzz::as_text(data, size));
  check_cpuinfo(text);
  check_meminfo(text);
  check_quota(halvorn::split(text, '\0'));
  return 0;
}

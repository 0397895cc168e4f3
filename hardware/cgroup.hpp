// The control-group CPU quota, taken apart into pure functions over text so
// that tests and fuzzers can reach every reading without a /proc tree.
// cgroup_cpu_limit() in detect.hpp is these pieces with the real files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// One line of /proc/self/cgroup, "hierarchy-id:controller-list:path"; the
// views point into the text that was parsed.
struct CgroupEntry {
  bool unified = false;  // the v2 line "0::path"
  std::vector<std::string_view> controllers;
  std::string_view path;
};
std::vector<CgroupEntry> parse_cgroup_file(std::string_view text);

// One line of /proc/self/mountinfo, "id parent major:minor root mount-point
// options [optional...] - type source super-options", with the root and
// mount point unescaped (the kernel writes space, tab, newline and
// backslash as \ooo); the other views point into the text.
struct CgroupMount {
  std::string root;         // the part of the hierarchy that is mounted
  std::string mount_point;  // where it is mounted
  std::string_view fs_type;
  std::vector<std::string_view> super_options;
};
std::vector<CgroupMount> parse_mountinfo(std::string_view text);

// cpu.max ("QUOTA PERIOD", or "max PERIOD" for none): the quota divided by
// the period, rounded up, saturated at 2^32 - 1; nothing without a quota.
std::optional<std::uint32_t> limit_from_cpu_max(std::string_view text);

// The same from cpu.cfs_quota_us and cpu.cfs_period_us ("-1": no quota).
std::optional<std::uint32_t> limit_from_cfs(std::string_view quota,
                                            std::optional<std::string_view> period);

// Reads one quota file of the group; nothing when it cannot be read as text.
using CgroupFileReader =
    std::function<std::optional<std::string>(const std::filesystem::path& file)>;

// The limit from the texts of /proc/self/cgroup and /proc/self/mountinfo,
// with the group's directories placed under `root` and their files read
// through `read`.  v2 (cpu.max) first, then the v1 hierarchy holding "cpu".
std::optional<std::uint32_t> cgroup_cpu_limit_from(std::string_view cgroup_text,
                                                   std::string_view mountinfo_text,
                                                   const std::filesystem::path& root,
                                                   const CgroupFileReader& read);

}  // namespace halvorn

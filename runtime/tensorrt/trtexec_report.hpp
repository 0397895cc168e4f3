// Reading what trtexec and nvidia-smi print for the TensorRT adapter.
// Pure functions over decoded text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace halvorn {

// The major compute-capability number of the first GPU in the output of
// `nvidia-smi --query-gpu=compute_cap --format=csv,noheader` ("8.9" gives
// 8), or nothing when the first line is not "major.minor".
std::optional<std::uint32_t> first_gpu_major(std::string_view stdout_text);

// Throughput ("Throughput: 523.1 qps"), mean latency ("Latency: ... mean =
// 1.8 ms") and GPU memory ("GPU Memory: 2048 MiB", 0 when absent or not
// an integer).  Fails with "could not parse throughput from trtexec output"
// or "could not parse latency from trtexec output", also when the figure is
// not a finite number.
Result<BenchmarkResult> parse_trtexec_report(std::string_view stdout_text);

}  // namespace halvorn

// Decodes an ONNX ModelProto through a buffered reader and counts the main
// graph's nodes and initializer elements without building a message tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halvorn {

class ByteSource;

struct OnnxSummary {
  bool has_graph = false;
  std::uint64_t initializer_elements = 0;  // saturating at 2^64 - 1
  std::uint64_t node_count = 0;
};

// Files larger than this are refused before anything is decoded: it is the
// largest message Protocol Buffers serializes (and so the largest model the
// onnx package writes with its weights inline, and that ONNX Runtime
// loads); larger weights live in external data files, which are never read.
// The limit bounds the work a file can cost, since every byte the decoder
// does not skip is looked at, and a sparse file of terabytes of zeros costs
// its writer nothing.
inline constexpr std::uint64_t kMaxOnnxFileBytes = std::uint64_t{1} << 31;

// Reads the file at `path` (used unchanged).  Failures of the file itself,
// a file shortened while it is read included, read "read ONNX file: {path}:
// {cause}"; bytes that are not a ModelProto "decode ONNX protobuf: {cause}".
Result<OnnxSummary> read_onnx(const std::string& path);

// The same over a file already open as `source` (at its start); `path` only
// names it in messages.
Result<OnnxSummary> read_onnx_from(ByteSource& source, const std::string& path);

// Decodes `bytes` as one ModelProto (fuzzing, tests).
Result<OnnxSummary> decode_onnx_model(std::string_view bytes);

// What a failed decode_onnx_from met.
enum class OnnxFailure : std::uint8_t {
  Decode,  // the bytes: the error reads "decode ONNX protobuf: ..."
  Source,  // the source under them: its own error, unwrapped
};

// Decodes everything from the position of `source` to its end (which must be
// known) as one ModelProto.  `bytes` fields, tensor data above all, are
// skipped without being read.
Result<OnnxSummary> decode_onnx_from(ByteSource& source, OnnxFailure* failure = nullptr);

}  // namespace halvorn

#include "model-ir/onnx/onnx_reader.hpp"

#include <utility>

#include "core/text.hpp"
#include "model-ir/byte_source.hpp"

namespace halvorn {

Result<OnnxSummary> read_onnx_from(ByteSource& source, const std::string& path) {
  const auto file_error = [&](Error error) {
    return std::unexpected(std::move(error).wrap(cat("read ONNX file: ", path)));
  };
  const auto size = source.size();
  if (!size) return file_error(Error("not a regular file"));
  if (*size > kMaxOnnxFileBytes) {
    return file_error(Error(cat("file of ", *size, " bytes exceeds the ", kMaxOnnxFileBytes,
                                "-byte limit of a Protocol Buffers message")));
  }
  source.advise_random_access();

  OnnxFailure failure = OnnxFailure::Decode;
  auto summary = decode_onnx_from(source, &failure);
  // A file shortened under the reader shows as a short read where the bytes
  // went missing, or not at all where they were only skipped: either way,
  // what it tells is that the file shrank.
  if (auto whole = source.check_not_shrunk(); !whole) return file_error(std::move(whole).error());
  if (!summary && failure == OnnxFailure::Source) return file_error(std::move(summary).error());
  return summary;
}

Result<OnnxSummary> read_onnx(const std::string& path) {
  auto source = ByteSource::open_file(path, ByteSource::kDefaultBufferSize,
                                     ByteSource::Files::RegularOnly);
  if (!source) return std::unexpected(std::move(source).error().wrap(cat("read ONNX file: ", path)));
  // The descriptor is closed when the source goes out of scope, before the
  // caller sees the result.
  return read_onnx_from(*source, path);
}

}  // namespace halvorn

// Reads the header and key/value section of a GGUF file into the few values
// planning needs.  Tensor infos and tensor data are never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halvorn {

class ByteSource;

struct GgufSummary {
  std::optional<std::string> architecture;
  std::optional<std::uint64_t> parameter_count;
  std::optional<std::uint64_t> block_count;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> embedding_length;
  std::optional<std::uint64_t> head_count;
  std::optional<std::uint64_t> head_count_kv;
  std::optional<std::uint64_t> feed_forward_length;
  // Mixture-of-experts shape: the number of experts per block, and the
  // feed-forward widths of one routed expert and of the always-active shared
  // expert where a file states them apart from the dense width.  Like
  // vocab_size, they feed only the parameter-count estimate.
  std::optional<std::uint64_t> expert_count;
  std::optional<std::uint64_t> expert_feed_forward_length;
  std::optional<std::uint64_t> expert_shared_feed_forward_length;
  // Element count of the tokenizer.ggml.tokens array, seen while passing
  // over it; feeds only the parameter-count estimate.
  std::optional<std::uint64_t> vocab_size;
};

// Bytes of a file, from its start, that the reader reads at most.  Real
// key/value sections take a few MiB (a 256k-token vocabulary about 10 MiB);
// the limit bounds the time and reads a hostile file can cost, sparse files
// of terabytes of zeros included, since every key, string element and nested
// array reads at least eight bytes.  Strings and arrays passed over by
// seeking read nothing, so only what the reader looks at counts; a read past
// the limit fails with "key/value section exceeds the 1073741824-byte
// limit".
inline constexpr std::uint64_t kMaxGgufMetadataBytes = std::uint64_t{1} << 30;

// Reads the file at `path` (used unchanged).
Result<GgufSummary> read_gguf(const std::string& path);

// The same reading over bytes already in memory (fuzzing, tests).
Result<GgufSummary> read_gguf_bytes(std::string_view bytes);

// The same reading from the current position of any byte source, whose
// reads are limited to kMaxGgufMetadataBytes from there on.
Result<GgufSummary> read_gguf_from(ByteSource& source);

}  // namespace halvorn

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

// The offset, counted from the start of the file, past which the reader
// reads nothing.  Real headers and key/value sections end within a few tens
// of MiB (a 256k-token vocabulary with its merges takes about 15 MiB, a
// tokenizer stored whole as JSON as much again).  Every key, string element
// and nested array reads at least eight bytes, so the limit bounds the time
// a hostile file can cost, a sparse file of terabytes of zeros included:
// about 20 million pairs, the worst case, take a second or two.  A read past
// it fails with "key/value section exceeds the 268435456-byte limit".
inline constexpr std::uint64_t kMaxGgufMetadataBytes = std::uint64_t{256} << 20;

// Reads the file at `path` (used unchanged).
Result<GgufSummary> read_gguf(const std::string& path);

// The same reading over bytes already in memory (fuzzing, tests).
Result<GgufSummary> read_gguf_bytes(std::string_view bytes);

// The same reading from the current position of any byte source, whose
// reads are limited to kMaxGgufMetadataBytes from there on.
Result<GgufSummary> read_gguf_from(ByteSource& source);

}  // namespace halvorn

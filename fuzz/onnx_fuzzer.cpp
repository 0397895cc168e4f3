// Feeds arbitrary bytes to the ONNX decoder, twice: from memory and from a
// memory-backed file through a buffer of 1 to 67 bytes, so that values
// straddle refills.  Beyond the sanitizers' checks (never crash, hang or
// read outside the input), the two readings must agree to the last
// character of the counts or the error text, and counts come only from a
// graph.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz/memory_file.hpp"
#include "model-ir/onnx/onnx_reader.hpp"

namespace {

std::string describe(const halvorn::Result<halvorn::OnnxSummary>& r) {
  if (!r) return "error: " + r.error().text();
  return halvorn::cat(r->has_graph ? "graph " : "none ", r->initializer_elements, " ",
                      r->node_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto summary = halvorn::decode_onnx_model(bytes);
  if (summary && !summary->has_graph &&
      (summary->node_count != 0 || summary->initializer_elements != 0)) {
    __builtin_trap();  // counts come only from a graph
  }
  const std::string from_memory = describe(summary);

  auto source = halvorn::fuzz::memory_file("onnx-fuzz", data, size);
  if (!source) return 0;
  const std::string from_file = describe(halvorn::decode_onnx_from(*source));
  if (from_file != from_memory) std::abort();
  return 0;
}

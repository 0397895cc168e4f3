// The ONNX reader over hand-built Protocol Buffers bytes: what it counts,
// what it refuses, and the file handling around it.  Every case is decoded
// from memory and from a file through buffers of several sizes, down to one
// byte, so that every value straddles a refill; all must agree.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "model-ir/byte_source.hpp"
#include "model-ir/onnx/onnx_reader.hpp"

namespace halvorn {
namespace {

// Tests the ONNX summary decoder against protobuf bytes built by hand with Pb and the small
// builders after it. Each case is checked for whether a graph is present, the sum of initializer
// elements and the count of top-level nodes, or for the exact error text. decode_every_way decodes
// each input from memory with decode_onnx_model, and from a temporary file through ByteSource at
// several buffer sizes, and requires all readings to match. The parameterized suites draw their
// inputs from count_cases and error_cases. The OnnxFile fixture covers read_onnx on real paths:
// non-regular files, files that shrink while read, and the size limit. kMax is the saturated count
// the cases expect.
constexpr std::uint64_t kMax = UINT64_MAX;

// A few bytes of protobuf at a time.  Field numbers below are those of
// onnx.proto: ModelProto.graph 7, GraphProto.node 1 / initializer 5 /
// sparse_initializer 15 / input 11, TensorProto.dims 1 / raw_data 9 /
// name 8, NodeProto.input 1 / op_type 4 / attribute 5, AttributeProto.g 6.
class Pb {
 public:
  // The key is the field number shifted left three bits, OR'd with the wire type. For example,
  // field 7 with wire type 2 gives 58 (0x3A), which fits in one byte. Field 536870912 (2^29)
  // shifts to 2^32, which needs a five-byte varint.
  Pb& tag(std::uint32_t field, std::uint32_t wire_type) {
    return raw_varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
  }
  // Base-128 little-endian: the low seven bits go first, and every byte but the last has its high
  // bit set. For example, 300 becomes 0xAC 0x02, and kMax takes ten bytes.
  Pb& raw_varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Pb& varint(std::uint32_t field, std::uint64_t v) { return tag(field, 0).raw_varint(v); }
  // Wire type 5 is followed by the value as four little-endian bytes, with no varint encoding.
  Pb& fixed32(std::uint32_t field, std::uint32_t v) {
    tag(field, 5);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Pb& fixed64(std::uint32_t field, std::uint64_t v) {
    tag(field, 1);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // Wire type 2: the payload length as a varint, then the payload unchanged. Nothing is checked,
  // so payloads can hold invalid UTF-8 or deliberately short nested data.
  Pb& len(std::uint32_t field, std::string_view payload) {
    tag(field, 2).raw_varint(payload.size());
    bytes_.append(payload);
    return *this;
  }
  Pb& msg(std::uint32_t field, const Pb& inner) { return len(field, inner.bytes_); }
  // Packed repeated encoding: the varints are written back to back without tags, inside a single
  // length-delimited field.
  Pb& packed(std::uint32_t field, const std::vector<std::uint64_t>& values) {
    Pb body;
    for (std::uint64_t v : values) body.raw_varint(v);
    return msg(field, body);
  }
  // Appends bytes with no tag or length, for building truncated or malformed input.
  Pb& raw(std::string_view b) {
    bytes_.append(b);
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// Dims are written as separate unpacked varints. A negative dim is cast to uint64, so -1 becomes
// the ten-byte varint of 2^64-1. No data field is written, so expected counts depend on the dims
// alone.
Pb tensor(const std::vector<std::int64_t>& dims) {
  Pb t;
  for (std::int64_t d : dims) t.varint(1, static_cast<std::uint64_t>(d));
  return t.len(8, "w");
}

Pb node(std::string_view op = "Relu") { return Pb().len(1, "x").len(4, op); }

// ir_version (field 1) is 9, then the graph. For graphs under 128 bytes, the graph's content
// starts at byte 4, which is where the byte offsets in the error cases count from.
Pb model_with_graph(const Pb& graph) { return Pb().varint(1, 9).msg(7, graph); }

// A ModelProto whose innermost message sits at nesting `depth` (>= 3):
// graph (1) -> input ValueInfoProto (2) -> TypeProto (3) -> Sequence (4)
// -> TypeProto (5) -> ... alternating.
std::string nested_to_depth(int depth) {
  // Builds from the innermost level outward. The parity of the parent's level picks the field: an
  // odd parent is a TypeProto and wraps with field 4, an even parent is a Sequence and wraps with
  // field 1. For depth 5, level 5 is wrapped by field 1 and level 4 by field 4, leaving a level-3
  // TypeProto. For depth 3 the loop does not run and the TypeProto is empty.
  Pb inner;
  for (int level = depth; level > 3; --level) {
    const bool parent_is_type = (level - 1) % 2 == 1;
    Pb parent;
    parent.msg(parent_is_type ? 4 : 1, inner);  // sequence_type / elem_type
    inner = parent;
  }
  const Pb value_info = Pb().len(1, "x").msg(2, inner);
  return model_with_graph(Pb().msg(11, value_info)).str();
}

// Unknown groups nested `levels` deep directly inside ModelProto.
std::string nested_groups(int levels) {
  // Each group tag for fields 100 through 200 takes two bytes, because 100<<3 is 800. With 101
  // levels, the 101st start-group tag sits at byte 200, the offset the GroupsNestedTo101 error
  // expects.
  Pb p;
  for (int i = 0; i < levels; ++i) p.tag(100 + static_cast<std::uint32_t>(i), 3);
  p.varint(1, 5);
  for (int i = levels - 1; i >= 0; --i) p.tag(100 + static_cast<std::uint32_t>(i), 4);
  return p.str();
}

// Flattens a result into one string, so one comparison covers success or failure, both counts, and
// the error text.
std::string describe(const Result<OnnxSummary>& r) {
  if (!r) return "error: " + r.error().text();
  return cat("graph=", r->has_graph ? "yes" : "no", " elements=", r->initializer_elements,
             " nodes=", r->node_count);
}

// A file in the test's temporary directory, removed afterwards.
class TempFile {
 public:
  // mkstemp replaces the XXXXXX in place, so the pattern's buffer must be writable. Failures are
  // recorded with EXPECT and construction goes on.
  explicit TempFile(std::string_view bytes) {
    std::string pattern = testing::TempDir() + "onnx-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    path_ = pattern;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // Removal failure is ignored.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Decodes `bytes` from memory and from a file through every buffer size;
// fails the test where they disagree and returns the reading from memory.
Result<OnnxSummary> decode_every_way(const std::string& bytes,
                                     std::initializer_list<std::size_t> buffers = {1, 2, 3, 7, 64,
                                                                                   ByteSource::kDefaultBufferSize}) {
  // The reading from memory is the reference. The file is written once and reopened for each
  // buffer size. A buffer of one byte makes every tag, varint and length cross a refill. A failed
  // open is recorded and that size is skipped. Only the memory result is returned, so callers'
  // expectations check that path and the comparison here checks the file path.
  auto from_memory = decode_onnx_model(bytes);
  const std::string expected = describe(from_memory);
  TempFile file(bytes);
  for (std::size_t buffer : buffers) {
    auto source = ByteSource::open_file(file.path(), buffer);
    EXPECT_TRUE(source.has_value());
    if (!source) continue;
    EXPECT_EQ(describe(decode_onnx_from(*source)), expected) << "buffer " << buffer;
  }
  return from_memory;
}

struct CountCase {
  std::string name;
  std::string bytes;
  bool has_graph;
  std::uint64_t elements;
  std::uint64_t nodes;
};

// Lets gtest print the case name instead of the raw bytes.
std::ostream& operator<<(std::ostream& os, const CountCase& c) { return os << c.name; }

std::vector<CountCase> count_cases() {
  // The If node's attribute carries a subgraph of five nodes plus a varint in field 20.
  // SubgraphNodesAreNotCounted therefore expects 3 nodes, not 8.
  Pb subgraph;
  for (int i = 0; i < 5; ++i) subgraph.msg(1, node());
  const Pb if_node = node("If").msg(5, Pb().len(1, "then_branch").msg(6, subgraph).varint(20, 5));
  // Packed dims 4096 and 4096 give 16777216 elements.
  const Pb packed_dims = Pb().packed(1, {4096, 4096}).len(8, "w");
  // Dims 2, then packed 3 and 5, then 7 must all be collected in order as one list: 2*3*5*7 = 210.
  const Pb split_dims = Pb().varint(1, 2).packed(1, {3, 5}).varint(1, 7);
  // A sparse initializer (field 15) holds two tensors of 100 elements and packed dims 1000 and
  // 1000. The case expects only the plain initializer's 2 elements.
  const Pb sparse = Pb().msg(1, tensor({100})).msg(2, tensor({100})).packed(3, {1000, 1000});
  // The explicit length of 7 keeps the NUL byte, which a C string literal would end at.
  const std::string gguf_like_raw = std::string("GGUF\xff\xfe\x00", 7);
  const std::uint64_t two_63 = std::uint64_t{1} << 63;

  // Worked expectations: 4096*4096 + 4096 = 16781312. {0,10} gives 0 and {} gives 1, for a total
  // of 1. A dim of -1 saturates to kMax, and adding 4 stays at kMax. {-1,2,0} falls back to 0 on
  // the zero dim, leaving 3. (2^63-1)*1 + 2 + 2^63 passes 2^64 and saturates. Two graph fields
  // merge, giving 2*3 + 4 = 10 elements and 2 nodes. In the unknown-fields case, invalid UTF-8
  // inside unknown fields and groups is skipped without checks. Fields 25 and 20 carry nodes and
  // an initializer that the expected counts leave out.
  return {
      {"EmptyFileIsEmptyModel", "", false, 0, 0},
      {"ModelWithoutGraph", Pb().varint(1, 9).len(2, "tool").str(), false, 0, 0},
      {"EmptyGraphIsStillAGraph", Pb().len(7, "").str(), true, 0, 0},
      {"GraphWithoutInitializers", model_with_graph(Pb().msg(1, node()).msg(1, node())).str(),
       true, 0, 2},
      {"ElementsAreSummedOverInitializers",
       model_with_graph(Pb().msg(5, tensor({4096, 4096})).msg(5, tensor({4096}))).str(), true,
       16781312, 0},
      {"ZeroDimensionCountsNothingScalarCountsOne",
       model_with_graph(Pb().msg(5, tensor({0, 10})).msg(5, tensor({}))).str(), true, 1, 0},
      {"PackedDims", model_with_graph(Pb().msg(5, packed_dims)).str(), true, 16777216, 0},
      {"DimsSplitOverPackedAndUnpackedRuns", model_with_graph(Pb().msg(5, split_dims)).str(),
       true, 210, 0},
      {"NegativeDimensionSaturates",
       model_with_graph(Pb().msg(5, tensor({-1})).msg(5, tensor({4}))).str(), true, kMax, 0},
      {"SaturatedProductFallsToZeroOnZeroDim",
       model_with_graph(Pb().msg(5, tensor({-1, 2, 0})).msg(5, tensor({3}))).str(), true, 3, 0},
      {"SumSaturates",
       model_with_graph(Pb().msg(5, tensor({static_cast<std::int64_t>(two_63 - 1), 1}))
                            .msg(5, tensor({2}))
                            .msg(5, tensor({static_cast<std::int64_t>(two_63)}))
                            .msg(5, tensor({0})))
           .str(),
       true, kMax, 0},
      {"SubgraphNodesAreNotCounted",
       model_with_graph(Pb().msg(1, node()).msg(1, if_node).msg(1, node())).str(), true, 0, 3},
      {"SubgraphInitializersAreNotCounted",
       model_with_graph(
           Pb().msg(1, node("If").msg(5, Pb().len(1, "g").msg(6, Pb().msg(5, tensor({9}))))))
           .str(),
       true, 0, 1},
      {"SparseInitializersAreNotCounted",
       model_with_graph(Pb().msg(15, sparse).msg(5, tensor({2}))).str(), true, 2, 0},
      {"FunctionAndTrainingGraphsAreNotCounted",
       Pb().msg(25, Pb().len(1, "f").msg(7, node()).msg(7, node()))
           .msg(20, Pb().msg(1, Pb().msg(1, node()).msg(5, tensor({8}))))
           .msg(7, Pb().msg(1, node()))
           .str(),
       true, 0, 1},
      {"DuplicateGraphFieldsMerge",
       Pb().msg(7, Pb().msg(1, node()).msg(5, tensor({2, 3})))
           .varint(1, 9)
           .msg(7, Pb().msg(1, node()).msg(5, tensor({4})))
           .str(),
       true, 10, 2},
      {"BytesFieldsAreNotCheckedAsText",
       model_with_graph(Pb().msg(5, tensor({2}).len(9, gguf_like_raw))).str(), true, 2, 0},
      {"UnknownFieldsOfEveryWireTypeAreSkipped",
       Pb().varint(99, 1)
           .fixed64(98, 2)
           .fixed32(97, 3)
           .len(96, "\xff\xff")
           .tag(95, 3).varint(1, 1).len(2, "\xff").tag(94, 3).tag(94, 4).tag(95, 4)
           .msg(7, Pb().varint(50, 1)
                       .msg(1, node().fixed32(60, 0))
                       .msg(5, tensor({6}).fixed64(61, 0)))
           .str(),
       true, 6, 1},
      {"UnknownEnumValueIsAccepted",
       model_with_graph(Pb().msg(5, tensor({5}).varint(2, 12345).varint(14, 77))).str(), true, 5,
       0},
      {"FixedWidthFieldsPackedAndUnpacked",
       model_with_graph(Pb().msg(5, tensor({2}).fixed32(4, 0).len(4, std::string(8, '\0'))
                                        .fixed64(10, 0).len(10, std::string(16, '\0'))))
           .str(),
       true, 2, 0},
      {"NestingAtDepth100", nested_to_depth(100), true, 0, 0},
      {"GroupsNestedTo100", nested_groups(100), false, 0, 0},
  };
}

class OnnxCounts : public testing::TestWithParam<CountCase> {};

// Every case runs through decode_every_way, so the expected counts must hold for every buffer
// size.
TEST_P(OnnxCounts, Decodes) {
  const CountCase& c = GetParam();
  const auto summary = decode_every_way(c.bytes);
  // ASSERT stops before the counts are read from a failed result, and prints the decoder's error.
  ASSERT_TRUE(summary.has_value()) << summary.error().text();
  EXPECT_EQ(summary->has_graph, c.has_graph);
  EXPECT_EQ(summary->initializer_elements, c.elements);
  EXPECT_EQ(summary->node_count, c.nodes);
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Onnx, OnnxCounts, testing::ValuesIn(count_cases()),
                         [](const auto& info) { return info.param.name; });

struct ErrorCase {
  std::string name;
  std::string bytes;
  std::string text;  // after "decode ONNX protobuf: "
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

// 'G' is 0x47, which has low bits 7, an invalid wire type, so the GGUF bytes fail on their first
// byte. Offsets point at a field's tag. For example, in InvalidUtf8RepeatedString the second input
// tag is at byte 9: 08 09 3A len 0A len 0A 01 'a'. LengthPastEndOfSubmessage has bytes left in the
// input, but the limit is the three-byte graph. TruncatedPackedDims decodes 2 at byte 8 and fails
// at the 0x80 at byte 9. In TenthByteAboveOne, the tenth byte holds bit 63 and above, so only 0 or
// 1 fits there.
std::vector<ErrorCase> error_cases() {
  const std::string gguf = std::string("GGUF\x03\x00\x00\x00", 8) + std::string(16, '\0');
  return {
      {"GgufBytes", gguf, "invalid wire type 7 at byte 0"},
      {"WireType6", Pb().tag(1, 6).str(), "invalid wire type 6 at byte 0"},
      {"FieldNumberZero", Pb().varint(1, 9).tag(0, 0).raw_varint(1).str(),
       "invalid field number 0 at byte 2"},
      {"FieldNumberTooLarge", Pb().tag(536870912, 0).raw_varint(1).str(),
       "invalid field number 536870912 at byte 0"},
      {"MessageFieldAsVarint", Pb().varint(7, 1).str(),
       "field ModelProto.graph (7) at byte 0 has wire type 0 (varint), expected "
       "length-delimited"},
      {"RepeatedMessageAsFixed32", model_with_graph(Pb().fixed32(1, 0)).str(),
       "field GraphProto.node (1) at byte 4 has wire type 5 (fixed32), expected "
       "length-delimited"},
      {"DimsAsFixed64", model_with_graph(Pb().msg(5, Pb().fixed64(1, 1))).str(),
       "field TensorProto.dims (1) at byte 6 has wire type 1 (fixed64), expected varint or "
       "length-delimited"},
      {"StringAsVarint", Pb().varint(2, 1).str(),
       "field ModelProto.producer_name (2) at byte 0 has wire type 0 (varint), expected "
       "length-delimited"},
      {"SingularVarintPacked", Pb().len(1, "\x09").str(),
       "field ModelProto.ir_version (1) at byte 0 has wire type 2 (length-delimited), "
       "expected varint"},
      {"KnownFieldAsGroup", Pb().tag(7, 3).tag(7, 4).str(),
       "field ModelProto.graph (7) at byte 0 has wire type 3 (start-group), expected "
       "length-delimited"},
      {"KnownFieldAsEndGroup", Pb().tag(1, 4).str(),
       "field ModelProto.ir_version (1) at byte 0 has wire type 4 (end-group), expected "
       "varint"},
      {"FloatAsVarint", model_with_graph(Pb().msg(5, Pb().varint(4, 1))).str(),
       "field TensorProto.float_data (4) at byte 6 has wire type 0 (varint), expected fixed32 "
       "or length-delimited"},
      {"InvalidUtf8String", Pb().len(2, "ok\xc3").str(),
       "string field ModelProto.producer_name (2) at byte 0 is not valid UTF-8"},
      {"InvalidUtf8RepeatedString",  // a UTF-16 surrogate spelled in UTF-8
       model_with_graph(Pb().msg(1, Pb().len(1, "a").len(1, "\xed\xa0\x80"))).str(),
       "string field NodeProto.input (1) at byte 9 is not valid UTF-8"},
      {"InvalidUtf8EntryKey", Pb().msg(14, Pb().len(1, "\xff").len(2, "v")).str(),
       "string field StringStringEntryProto.key (1) at byte 2 is not valid UTF-8"},
      {"LengthPastEndOfInput", Pb().tag(2, 2).raw_varint(5).raw("abc").str(),
       "length 5 of ModelProto.producer_name (2) at byte 0 runs past the end of its message "
       "(3 bytes left)"},
      {"LengthPastEndOfSubmessage",
       Pb().tag(7, 2).raw_varint(3).tag(2, 2).raw_varint(4).raw("g").len(2, "xyz").str(),
       "length 4 of GraphProto.name (2) at byte 2 runs past the end of its message "
       "(1 byte left)"},
      {"HugeLength", Pb().tag(9, 2).raw_varint(kMax).str(),
       "length 18446744073709551615 of unknown field at byte 0 runs past the end of its "
       "message (0 bytes left)"},
      {"TruncatedTag", std::string("\x80", 1), "truncated varint in tag at byte 0"},
      {"TruncatedValue", Pb().tag(1, 0).raw("\xff\xff").str(),
       "truncated varint in ModelProto.ir_version (1) at byte 1"},
      {"ElevenByteVarint", Pb().tag(1, 0).raw(std::string(10, '\xff')).raw("\x01").str(),
       "varint longer than 64 bits in ModelProto.ir_version (1) at byte 1"},
      {"TenthByteAboveOne", Pb().tag(1, 0).raw(std::string(9, '\x80')).raw("\x02").str(),
       "varint longer than 64 bits in ModelProto.ir_version (1) at byte 1"},
      {"TruncatedPackedDims", model_with_graph(Pb().msg(5, Pb().len(1, "\x02\x80"))).str(),
       "truncated varint in packed TensorProto.dims (1) at byte 9"},
      {"PackedFloatsNotMultipleOf4", model_with_graph(Pb().msg(5, Pb().len(4, "abcde"))).str(),
       "packed TensorProto.float_data (4) at byte 6 has length 5, not a multiple of 4"},
      {"TruncatedFixed32", model_with_graph(Pb().msg(5, Pb().tag(4, 5).raw("ab"))).str(),
       "truncated fixed32 value of TensorProto.float_data (4) at byte 6"},
      {"TruncatedUnknownFixed64", Pb().tag(99, 1).raw("1234567").str(),
       "truncated fixed64 value of unknown field at byte 0"},
      // The empty message at depth 101 is the last two bytes: tag, length 0.
      {"NestingAtDepth101", nested_to_depth(101),
       "message nesting deeper than 100 levels at byte " +
           std::to_string(nested_to_depth(101).size() - 2)},
      {"GroupsNestedTo101", nested_groups(101),
       "message nesting deeper than 100 levels at byte 200"},
      {"EndGroupWithoutGroup", Pb().varint(1, 9).tag(50, 4).str(),
       "end-group tag of field 50 at byte 2 without a group to close"},
      {"MismatchedEndGroup", Pb().tag(50, 3).tag(51, 4).str(),
       "end-group tag of field 51 at byte 2 does not close the group of field 50"},
      {"UnclosedGroup", Pb().tag(50, 3).varint(1, 1).str(),
       "group of field 50 at byte 0 has no end-group tag before the end of its message"},
      {"GroupMayNotCrossMessageEnd",
       Pb().msg(7, Pb().tag(50, 3)).tag(50, 4).str(),
       "group of field 50 at byte 2 has no end-group tag before the end of its message"},
  };
}

class OnnxErrors : public testing::TestWithParam<ErrorCase> {};

// The memory result is checked here; decode_every_way has already required every file reading to
// give the same error text.
TEST_P(OnnxErrors, Fails) {
  const ErrorCase& c = GetParam();
  const auto summary = decode_every_way(c.bytes);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().text(), "decode ONNX protobuf: " + c.text);
}

INSTANTIATE_TEST_SUITE_P(Onnx, OnnxErrors, testing::ValuesIn(error_cases()),
                         [](const auto& info) { return info.param.name; });

// Every proper prefix of a valid model either decodes or fails cleanly; a
// cut inside a length-delimited field must never read past the end.
TEST(OnnxDecode, EveryPrefixOfAModelIsHandled) {
  // Nodes are counted as each arrives, so a prefix that decodes may show zero or one node, never
  // more. Buffers 1 and 5 keep the loop short while still splitting values across refills.
  const std::string whole =
      model_with_graph(Pb().msg(1, node()).msg(5, tensor({3, 4}).len(9, std::string(12, 'x'))))
          .str();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const auto summary = decode_every_way(std::string(whole.substr(0, n)), {1, 5});
    if (summary) {
      EXPECT_LE(summary->node_count, 1u) << n;
    }
  }
  const auto full = decode_onnx_model(whole);
  ASSERT_TRUE(full.has_value());
  // The elements come from dims 3*4 = 12; the 12 bytes of raw data do not affect the count.
  EXPECT_EQ(full->initializer_elements, 12u);
}

// Strings longer than what is buffered are checked a piece at a time: a
// sequence cut by the edge of a piece or of the buffer must be judged whole,
// wherever the cut falls, and one cut by the end of the string is invalid.
TEST(OnnxDecode, LongStringsAreCheckedAcrossPieces) {
  // The valid entries are a two-, three- and four-byte sequence. The invalid entries each break a
  // different rule: a surrogate, a code point above U+10FFFF, an overlong form, a missing
  // continuation byte, and a continuation byte with no lead.
  const struct {
    const char* name;
    std::string sequence;
    bool valid;
  } sequences[] = {
      {"two_bytes", "\xc3\xa9", true},
      {"three_bytes", "\xe2\x82\xac", true},
      {"four_bytes", "\xf0\x9f\x98\x80", true},
      {"surrogate", "\xed\xa0\x80", false},
      {"above_U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong", "\xe0\x80\xaf", false},
      {"lead_without_continuation", "\xe2\x82z", false},
      {"lone_continuation", "\x80", false},
  };
  const std::string invalid =
      "decode ONNX protobuf: string field ModelProto.producer_name (2) at byte 0 is not valid UTF-8";
  // The sequence starts at byte pad of the string. Pads 4093 to 4095 and 8189 to 8191 make it
  // straddle the first or second piece edge, and pads 4092, 4096 and 8188 place it just inside one
  // piece.
  for (const auto& q : sequences) {
    // Pieces are 4096 bytes; the second starts after what the first carried.
    for (std::size_t pad : {4092, 4093, 4094, 4095, 4096, 8188, 8189, 8190, 8191}) {
      SCOPED_TRACE(cat(q.name, " after ", pad, " bytes"));
      // A tail of 0 ends the string right after the sequence; a tail of 5000 makes the string span
      // at least one more piece.
      for (std::size_t tail : {std::size_t{0}, std::size_t{5000}}) {
        const std::string text = std::string(pad, 'a') + q.sequence + std::string(tail, 'b');
        // The header is one tag byte plus a two-byte length, since every text is under 16384
        // bytes. A buffer of 4099 therefore holds exactly 4096 string bytes, and buffer and piece
        // edges coincide. The varint after the string makes the message continue past it.
        const auto summary = decode_every_way(Pb().len(2, text).varint(1, 9).str(), {100, 4096, 4099});
        EXPECT_EQ(summary ? "valid" : summary.error().text(), q.valid ? "valid" : invalid);
      }
    }
  }
  // 4095 padding bytes put the four-byte sequence's lead byte last in the first piece. With keep
  // from 1 to 3, the string ends before the sequence is complete.
  for (std::size_t keep = 1; keep < 4; ++keep) {
    const std::string cut = std::string(4095, 'a') + std::string("\xf0\x9f\x98\x80").substr(0, keep);
    EXPECT_EQ(describe(decode_every_way(Pb().len(2, cut).str(), {100})), "error: " + invalid) << keep;
  }
}

class OnnxFile : public testing::Test {
 protected:
  // The directory name includes the process id and the test name, so concurrent runs and tests do
  // not share files. TearDown removes the whole directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("halvorn-onnx-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(OnnxFile, ReadsAModelFile) {
  const Pb graph = Pb().msg(1, node()).msg(5, tensor({4096, 4096})).msg(5, tensor({4096}));
  const std::string path = write("m.onnx", model_with_graph(graph).str());
  const auto summary = read_onnx(path);
  ASSERT_TRUE(summary.has_value()) << summary.error().text();
  EXPECT_TRUE(summary->has_graph);
  EXPECT_EQ(summary->initializer_elements, 16781312u);
  EXPECT_EQ(summary->node_count, 1u);
}

TEST_F(OnnxFile, EmptyFileIsAnEmptyModel) {
  const auto summary = read_onnx(write("empty.onnx", ""));
  ASSERT_TRUE(summary.has_value()) << summary.error().text();
  EXPECT_FALSE(summary->has_graph);
  EXPECT_EQ(summary->initializer_elements, 0u);
  EXPECT_EQ(summary->node_count, 0u);
}

// The .onnx name does not change how the content is decoded; the bytes fail as protobuf, as in the
// GgufBytes case.
TEST_F(OnnxFile, GgufUnderOnnxNameFailsToDecode) {
  const auto summary = read_onnx(write("model.onnx", std::string("GGUF\x03\0\0\0", 8)));
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().text(), "decode ONNX protobuf: invalid wire type 7 at byte 0");
}

// The expected causes are the strerror texts for ENOENT, EISDIR and EINVAL. The fifo and /dev/zero
// are refused with a message of the reader's own. Every error is prefixed with the path exactly as
// passed in.
TEST_F(OnnxFile, FileErrorsNameThePath) {
  const std::string missing = (dir_ / "missing.onnx").string();
  const std::string fifo = (dir_ / "pipe.onnx").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A NUL would cut the path short at the system call: "x.gguf" opened
  // while the extension check saw ".onnx".
  const std::string with_nul = (dir_ / "x.gguf").string() + std::string(1, '\0') + ".onnx";
  std::ofstream((dir_ / "x.gguf").string()) << "GGUF";
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {missing, "No such file or directory"},
      {dir_.string(), "Is a directory"},
      {fifo, "not a regular file"},  // must not wait for a writer
      {"/dev/zero", "not a regular file"},
      {with_nul, "Invalid argument"},
  };
  for (const auto& c : cases) {
    const auto summary = read_onnx(c.path);
    ASSERT_FALSE(summary.has_value()) << c.path;
    EXPECT_EQ(summary.error().text(), "read ONNX file: " + c.path + ": " + c.cause);
  }
}

// A model whose weights, stored inline, span many pages, so that a reader
// touches bytes all over the file while it reads the headers between them.
std::string model_with_inline_weights(int tensors, std::size_t bytes_each) {
  // Four nodes, then tensors whose dims are bytes_each/4, each with bytes_each raw bytes of 0x01.
  // Each tensor field takes 65551 bytes when bytes_each is 65536.
  Pb graph;
  for (int i = 0; i < 4; ++i) graph.msg(1, node());
  for (int i = 0; i < tensors; ++i) {
    graph.msg(5, tensor({static_cast<std::int64_t>(bytes_each / 4)}).len(9, std::string(bytes_each, '\x01')));
  }
  return Pb().msg(7, graph).str();
}

// A file shortened after it was opened, cut anywhere: in a header, inside
// tensor data that is only skipped, or at its last byte.  Reading on ends
// in an error that says so: never a signal, never the counts of a file that
// is no longer there.
TEST_F(OnnxFile, FileShortenedAfterOpeningFails) {
  // The file is rewritten whole before each cut and opened before it is truncated. The message
  // must report the size seen at opening and the size after the cut. size - 70000 falls inside the
  // raw data of the second-to-last tensor, which is skipped, not decoded.
  const std::string bytes = model_with_inline_weights(8, 64 * 1024);
  const std::uint64_t size = bytes.size();
  const std::string path = (dir_ / "shrinking.onnx").string();
  for (std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{40}, size / 3, size / 2,
                            size - 70000, size - 1}) {
    for (std::size_t buffer : {std::size_t{7}, ByteSource::kDefaultBufferSize}) {
      SCOPED_TRACE(cat("cut at ", cut, ", buffer ", buffer));
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      auto source = ByteSource::open_file(path, buffer, ByteSource::Files::RegularOnly);
      ASSERT_TRUE(source.has_value());
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      EXPECT_EQ(describe(read_onnx_from(*source, path)),
                cat("error: read ONNX file: ", path, ": file shrank from ", size, " to ", cut,
                    " bytes while being read"));
    }
  }
}

// Another thread cuts the file short at random places and writes it back
// while it is read over and over.  Each reading gives the true counts or an
// error; through a memory map, the first touch of a page past the new end
// killed the whole process with SIGBUS.
TEST_F(OnnxFile, SurvivesTheFileShrinkingWhileRead) {
  // 64 tensors of 64 KiB give a file of about 4 MiB, so many pages are read during each pass.
  const std::string bytes = model_with_inline_weights(64, 64 * 1024);
  const std::string path = write("racing.onnx", bytes);
  const std::string expected = describe(decode_onnx_model(bytes));
  std::atomic<bool> stop{false};
  // The fixed seed repeats the same sequence of cut lengths, each between 1 and size - 1. Every
  // cut is followed by a full rewrite from offset 0. The (void)! prefix discards the results of
  // ftruncate and pwrite without a warning.
  std::thread cutter([&] {
    std::mt19937_64 random(7);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    while (!stop.load()) {
      (void)!::ftruncate(fd, static_cast<off_t>(1 + random() % (bytes.size() - 1)));
      (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
    }
    ::close(fd);
  });
  int failures = 0;
  // A reading that raced with the cutter may fail, but only with a read or decode error. Any other
  // output, such as wrong counts, fails the expectation.
  for (int i = 0; i < 400; ++i) {
    const std::string got = describe(read_onnx(path));
    if (got == expected) continue;
    ++failures;
    const bool explained = got.starts_with("error: read ONNX file: " + path + ": ") ||
                           got.starts_with("error: decode ONNX protobuf: ");
    EXPECT_TRUE(explained) << got;
  }
  stop.store(true);
  cutter.join();
  // The number of failed readings is recorded, not asserted, since it depends on timing.
  RecordProperty("failed_readings", failures);
}

// The largest Protocol Buffers message is accepted (and decoded: zeros are
// no ModelProto); one byte more is refused before anything is read.
TEST_F(OnnxFile, FilesOverTheMessageLimitAreRefused) {
  // The expected texts put kMaxOnnxFileBytes at 2147483648. truncate extends the empty file to
  // that size filled with zeros. A zero byte decodes as a tag with field number 0, so the accepted
  // size fails at byte 0, while one more byte fails on the size check.
  const std::string path = (dir_ / "sparse.onnx").string();
  const struct {
    std::uint64_t size;
    std::string text;
  } cases[] = {
      {kMaxOnnxFileBytes, "error: decode ONNX protobuf: invalid field number 0 at byte 0"},
      {kMaxOnnxFileBytes + 1, cat("error: read ONNX file: ", path,
                                  ": file of 2147483649 bytes exceeds the 2147483648-byte limit of a "
                                  "Protocol Buffers message")},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    EXPECT_EQ(describe(read_onnx(path)), c.text);
  }
}

}  // namespace
}  // namespace halvorn

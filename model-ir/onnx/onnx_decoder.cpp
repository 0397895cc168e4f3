// Decodes a whole ModelProto against the generated field table and counts
// the main graph's nodes and initializer elements on the way, without
// building a message tree.
//
// Every nested message is decoded and checked, whether or not anything in
// it is counted: a file that is not a valid ModelProto is refused as a
// whole.  `bytes` fields (tensor data above all) are skipped unread, so the
// bytes holding weights are never fetched.  Every length is checked against
// what is left of its enclosing message before anything else is done with
// it, and nothing the decoder does allocates: a hostile length can only
// fail.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "model-ir/byte_source.hpp"
#include "model-ir/onnx/onnx_reader.hpp"
#include "model-ir/onnx/onnx_schema.hpp"
#include "model-ir/onnx/onnx_schema_table.hpp"
#include "model-ir/onnx/protobuf_wire.hpp"

namespace halvorn {
namespace {

using onnx_schema::FieldKind;
using onnx_schema::FieldSchema;
using onnx_schema::MessageSchema;
namespace wire = protobuf_wire;

// The top-level ModelProto is depth 0; a message at depth 101 is refused.
// Unknown groups count as one level each, like messages.
constexpr int kMaxDepth = 100;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

consteval const FieldSchema& schema_field(onnx_schema::MessageIndex message,
                                        std::string_view name) {
  for (const FieldSchema& field : onnx_schema::kMessages[message].fields) {
    if (field.name == name) return field;
  }
  throw "field missing from the generated ONNX schema table";
}

// The four fields the counts come from, held to the numbers and types the
// counting relies on, so a regenerated table cannot silently move them.
constexpr const FieldSchema& kModelGraph = schema_field(onnx_schema::kModelProto, "graph");
constexpr const FieldSchema& kGraphNode = schema_field(onnx_schema::kGraphProto, "node");
constexpr const FieldSchema& kGraphInitializer =
    schema_field(onnx_schema::kGraphProto, "initializer");
constexpr const FieldSchema& kTensorDims = schema_field(onnx_schema::kTensorProto, "dims");
static_assert(kModelGraph.number == 7 && kModelGraph.kind == FieldKind::Message &&
              !kModelGraph.repeated && kModelGraph.message == onnx_schema::kGraphProto);
static_assert(kGraphNode.number == 1 && kGraphNode.kind == FieldKind::Message &&
              kGraphNode.repeated && kGraphNode.message == onnx_schema::kNodeProto);
static_assert(kGraphInitializer.number == 5 && kGraphInitializer.kind == FieldKind::Message &&
              kGraphInitializer.repeated &&
              kGraphInitializer.message == onnx_schema::kTensorProto);
static_assert(kTensorDims.number == 1 && kTensorDims.kind == FieldKind::Varint &&
              kTensorDims.repeated);

// What a message being decoded means to the counts.
enum class Role : std::uint8_t {
  Other,        // validated only
  Model,        // the top-level ModelProto
  MainGraph,    // ModelProto.graph (every occurrence: they merge)
  Initializer,  // one TensorProto of the main graph's initializers
};

Role child_role(Role parent, const FieldSchema& field) noexcept {
  switch (parent) {
    case Role::Model:
      return &field == &kModelGraph ? Role::MainGraph : Role::Other;
    case Role::MainGraph:
      return &field == &kGraphInitializer ? Role::Initializer : Role::Other;
    case Role::Other:
    case Role::Initializer:
      break;
  }
  return Role::Other;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

std::string_view wire_type_name(std::uint32_t wire_type) noexcept {
  switch (wire_type) {
    case wire::kVarint: return "varint";
    case wire::kFixed64: return "fixed64";
    case wire::kLen: return "length-delimited";
    case wire::kStartGroup: return "start-group";
    case wire::kEndGroup: return "end-group";
    case wire::kFixed32: return "fixed32";
    default: return "invalid";
  }
}

std::string_view expected_wire_types(const FieldSchema& field) noexcept {
  switch (field.kind) {
    case FieldKind::Varint:
      return field.repeated ? "varint or length-delimited" : "varint";
    case FieldKind::Fixed32:
      return field.repeated ? "fixed32 or length-delimited" : "fixed32";
    case FieldKind::Fixed64:
      return field.repeated ? "fixed64 or length-delimited" : "fixed64";
    case FieldKind::String:
    case FieldKind::Bytes:
    case FieldKind::Message:
      break;
  }
  return "length-delimited";
}

bool wire_type_fits(const FieldSchema& field, std::uint32_t wire_type) noexcept {
  // Repeated numeric fields come packed or one value per tag, whatever the
  // schema declares: writers differ, and readers accept both.
  const bool packed = field.repeated && wire_type == wire::kLen;
  switch (field.kind) {
    case FieldKind::Varint: return wire_type == wire::kVarint || packed;
    case FieldKind::Fixed32: return wire_type == wire::kFixed32 || packed;
    case FieldKind::Fixed64: return wire_type == wire::kFixed64 || packed;
    case FieldKind::String:
    case FieldKind::Bytes:
    case FieldKind::Message:
      return wire_type == wire::kLen;
  }
  return false;
}

// What a value being read belongs to; spelled out only for an error, so
// that the hot path builds no text.
struct Subject {
  enum class Kind : std::uint8_t { Tag, UnknownField, Field, PackedField };
  Kind kind;
  const MessageSchema* message = nullptr;
  const FieldSchema* field = nullptr;

  static Subject of(const MessageSchema& message, const FieldSchema& field) noexcept {
    return {Kind::Field, &message, &field};
  }
  static Subject packed(const MessageSchema& message, const FieldSchema& field) noexcept {
    return {Kind::PackedField, &message, &field};
  }

  std::string text() const {
    switch (kind) {
      case Kind::Tag: return "tag";
      case Kind::UnknownField: return "unknown field";
      case Kind::Field:
      case Kind::PackedField:
        break;
    }
    return cat(kind == Kind::PackedField ? "packed " : "", message->name, '.', field->name,
               " (", field->number, ')');
  }
};

constexpr Subject kTag{Subject::Kind::Tag};
constexpr Subject kUnknownField{Subject::Kind::UnknownField};

class ModelDecoder {
 public:
  ModelDecoder(ByteSource& source, std::uint64_t end)
      : source_(source), begin_(source.position()), end_(end) {}

  Result<OnnxSummary> run() {
    OnnxSummary summary;
    std::uint64_t unused_elements = 1;
    if (auto st = message(end_, onnx_schema::kModelProto, 0, Role::Model, summary,
                          unused_elements);
        !st) {
      return std::unexpected(std::move(st).error());
    }
    return summary;
  }

  // Whether the failure came from the source rather than from the bytes.
  bool source_failed() const noexcept { return source_failed_; }

 private:
  // A varint as read; `status` says whether it was whole.
  struct Varint {
    std::uint64_t value;
    wire::VarintStatus status;
  };

  std::uint64_t pos() const noexcept { return source_.position(); }
  std::uint64_t offset(std::uint64_t at) const noexcept { return at - begin_; }

  std::unexpected<Error> source_error(Error error) {
    source_failed_ = true;
    return std::unexpected(std::move(error));
  }

  // Moves forward by `n` bytes that lie before the end of the input.
  Status skip(std::uint64_t n) {
    if (auto ok = source_.skip(n); !ok) return source_error(std::move(ok).error());
    return {};
  }

  // Reads one varint that must end before `end`.  Parsed in place when the
  // buffered bytes decide it, byte by byte across a refill otherwise.
  Result<Varint> varint(std::uint64_t end) {
    const std::uint64_t limit = end - pos();
    const std::string_view view = source_.buffered_view();
    if (view.size() >= static_cast<std::size_t>(wire::kMaxVarintBytes) || view.size() >= limit) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(view.data());
      const std::size_t usable = view.size() < limit ? view.size() : static_cast<std::size_t>(limit);
      const wire::Varint v = wire::read_varint(p, p + usable);
      if (v.status == wire::VarintStatus::Ok) source_.consume(static_cast<std::size_t>(v.next - p));
      return Varint{v.value, v.status};
    }
    std::uint8_t bytes[wire::kMaxVarintBytes];
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(wire::kMaxVarintBytes) && n < limit) {
      if (auto ok = source_.read(&bytes[n], 1); !ok) return source_error(std::move(ok).error());
      if (bytes[n++] < 0x80) break;
    }
    const wire::Varint v = wire::read_varint(bytes, bytes + n);
    return Varint{v.value, v.status};
  }

  std::unexpected<Error> varint_error(wire::VarintStatus status, const Subject& what,
                                      std::uint64_t at) const {
    if (status == wire::VarintStatus::Truncated) {
      return fail(cat("truncated varint in ", what.text(), " at byte ", offset(at)));
    }
    return fail(cat("varint longer than 64 bits in ", what.text(), " at byte ", offset(at)));
  }

  // A whole varint, or the error naming `what`.
  Result<std::uint64_t> whole_varint(std::uint64_t end, const Subject& what) {
    const std::uint64_t at = pos();
    auto v = varint(end);
    if (!v) return std::unexpected(std::move(v).error());
    if (v->status != wire::VarintStatus::Ok) return varint_error(v->status, what, at);
    return v->value;
  }

  // Reads the length of a length-delimited value and checks that it fits in
  // what is left of the enclosing message, before anything else is done
  // with it.  The position moves past the length.
  Result<std::uint64_t> length(std::uint64_t end, const Subject& what, std::uint64_t tag_at) {
    auto len = whole_varint(end, what);
    if (!len) return std::unexpected(std::move(len).error());
    const std::uint64_t left = end - pos();
    if (*len > left) {
      return fail(cat("length ", *len, " of ", what.text(), " at byte ", offset(tag_at),
                      " runs past the end of its message (", left,
                      left == 1 ? " byte left)" : " bytes left)"));
    }
    return *len;
  }

  Status fixed(std::uint64_t end, std::size_t width, const Subject& what, std::uint64_t tag_at) {
    if (end - pos() < width) {
      return fail(cat("truncated ", width == 4 ? "fixed32" : "fixed64", " value of ", what.text(),
                      " at byte ", offset(tag_at)));
    }
    return skip(width);
  }

  // Whether the next `n` bytes (all before the end of the input) are valid
  // UTF-8.  In place when they are buffered; otherwise through a small
  // scratch buffer, a piece at a time, with a sequence cut by the edge of a
  // piece carried over to the next, so that a long string costs no memory.
  Result<bool> valid_utf8(std::uint64_t n) {
    const std::string_view view = source_.buffered_view();
    if (view.size() >= n) {
      const bool valid = is_valid_utf8(view.substr(0, static_cast<std::size_t>(n)));
      source_.consume(static_cast<std::size_t>(n));
      return valid;
    }
    std::size_t carried = 0;
    while (n > 0) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, kUtf8Piece));
      if (auto ok = source_.read(scratch_.data() + carried, piece); !ok) {
        return source_error(std::move(ok).error());
      }
      n -= piece;
      const std::size_t total = carried + piece;
      const std::size_t whole = n == 0 ? total : complete_prefix(scratch_.data(), total);
      if (!is_valid_utf8(std::string_view(scratch_.data(), whole))) return false;
      carried = total - whole;
      std::memmove(scratch_.data(), scratch_.data() + whole, carried);
    }
    return true;
  }

  // The length of the longest prefix of `text` that does not end inside a
  // sequence that the bytes after it could complete.  Only a lead byte
  // among the last three can start such a sequence; whatever else is wrong
  // with the text, is_valid_utf8 finds it.
  static std::size_t complete_prefix(const char* text, std::size_t size) noexcept {
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
      const auto byte = static_cast<unsigned char>(text[size - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
      const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return needed > back ? size - back : size;
    }
    return size;
  }

  // Skips an unknown group up to its matching end-group tag, nested groups
  // included, with the depth bounded like message nesting.
  Status skip_group(std::uint32_t number, std::uint64_t end, int depth, std::uint64_t tag_at) {
    std::uint32_t open[kMaxDepth + 1];
    int open_count = 0;
    if (depth + 1 > kMaxDepth) return too_deep(tag_at);
    open[open_count++] = number;
    while (open_count > 0) {
      if (pos() == end) {
        return fail(cat("group of field ", number, " at byte ", offset(tag_at),
                        " has no end-group tag before the end of its message"));
      }
      const std::uint64_t at = pos();
      auto tag = whole_varint(end, kTag);
      if (!tag) return std::unexpected(std::move(tag).error());
      const auto wire_type = static_cast<std::uint32_t>(*tag & 7);
      const std::uint64_t field = *tag >> 3;
      if (auto st = check_tag(wire_type, field, at); !st) return st;
      const auto n = static_cast<std::uint32_t>(field);
      switch (wire_type) {
        case wire::kVarint:
          if (auto v = whole_varint(end, kUnknownField); !v) {
            return std::unexpected(std::move(v).error());
          }
          break;
        case wire::kFixed64:
          if (auto st = fixed(end, 8, kUnknownField, at); !st) return st;
          break;
        case wire::kFixed32:
          if (auto st = fixed(end, 4, kUnknownField, at); !st) return st;
          break;
        case wire::kLen: {
          auto len = length(end, kUnknownField, at);
          if (!len) return std::unexpected(std::move(len).error());
          if (auto st = skip(*len); !st) return st;
          break;
        }
        case wire::kStartGroup:
          if (depth + open_count + 1 > kMaxDepth) return too_deep(at);
          open[open_count++] = n;
          break;
        case wire::kEndGroup:
          if (n != open[open_count - 1]) {
            return fail(cat("end-group tag of field ", n, " at byte ", offset(at),
                            " does not close the group of field ", open[open_count - 1]));
          }
          --open_count;
          break;
        default:
          break;  // refused by check_tag
      }
    }
    return {};
  }

  std::unexpected<Error> too_deep(std::uint64_t at) const {
    return fail(cat("message nesting deeper than ", kMaxDepth, " levels at byte ", offset(at)));
  }

  Status check_tag(std::uint32_t wire_type, std::uint64_t field, std::uint64_t at) const {
    if (wire_type == 6 || wire_type == 7) {
      return fail(cat("invalid wire type ", wire_type, " at byte ", offset(at)));
    }
    if (field == 0 || field > wire::kMaxFieldNumber) {
      return fail(cat("invalid field number ", field, " at byte ", offset(at)));
    }
    return {};
  }

  // Reads the values of a repeated or single varint field, packed or not,
  // multiplying them into `elements` when they are an initializer's dims.
  Status varints(std::uint64_t end, std::uint32_t wire_type, bool dims, std::uint64_t& elements,
                 const MessageSchema& message, const FieldSchema& field, std::uint64_t tag_at) {
    if (wire_type == wire::kVarint) {
      auto v = whole_varint(end, Subject::of(message, field));
      if (!v) return std::unexpected(std::move(v).error());
      if (dims) elements = saturating_mul(elements, *v);
      return {};
    }
    auto len = length(end, Subject::of(message, field), tag_at);
    if (!len) return std::unexpected(std::move(len).error());
    const std::uint64_t packed_end = pos() + *len;
    while (pos() < packed_end) {
      // The values lying wholly in the buffered bytes, in one tight loop
      // (packed data can fill most of a file) ...
      const std::string_view view = source_.buffered_view();
      const auto* const first = reinterpret_cast<const std::uint8_t*>(view.data());
      const std::uint8_t* p = first;
      const std::uint8_t* const stop =
          first + static_cast<std::size_t>(std::min<std::uint64_t>(view.size(), packed_end - pos()));
      while (p < stop) {
        const wire::Varint v = wire::read_varint(p, stop);
        if (v.status != wire::VarintStatus::Ok) break;
        if (dims) elements = saturating_mul(elements, v.value);
        p = v.next;
      }
      source_.consume(static_cast<std::size_t>(p - first));
      if (pos() == packed_end) break;
      // ... then one that crosses the edge of the buffer or is damaged,
      // which the general path refills for or reports.
      auto v = whole_varint(packed_end, Subject::packed(message, field));
      if (!v) return std::unexpected(std::move(v).error());
      if (dims) elements = saturating_mul(elements, *v);
    }
    return {};
  }

  Status fixed_values(std::uint64_t end, std::uint32_t wire_type, std::size_t width,
                      const MessageSchema& message, const FieldSchema& field,
                      std::uint64_t tag_at) {
    if (wire_type != wire::kLen) return fixed(end, width, Subject::of(message, field), tag_at);
    auto len = length(end, Subject::of(message, field), tag_at);
    if (!len) return std::unexpected(std::move(len).error());
    if (*len % width != 0) {
      return fail(cat(Subject::packed(message, field).text(), " at byte ", offset(tag_at),
                      " has length ", *len, ", not a multiple of ", width));
    }
    return skip(*len);
  }

  // Decodes the message from the position to `end`, of type `index` at
  // nesting `depth`.  `elements` collects the product of dims when `role`
  // is Initializer.
  Status message(std::uint64_t end, std::uint16_t index, int depth, Role role,
                 OnnxSummary& summary, std::uint64_t& elements) {
    const MessageSchema& message_schema = onnx_schema::kMessages[index];
    while (pos() < end) {
      const std::uint64_t tag_at = pos();
      auto tag = whole_varint(end, kTag);
      if (!tag) return std::unexpected(std::move(tag).error());
      const auto wire_type = static_cast<std::uint32_t>(*tag & 7);
      const std::uint64_t number = *tag >> 3;
      if (auto st = check_tag(wire_type, number, tag_at); !st) return st;

      const FieldSchema* field = onnx_schema::find_field(message_schema, static_cast<std::uint32_t>(number));
      if (field == nullptr) {
        if (auto st = skip_unknown(end, wire_type, static_cast<std::uint32_t>(number), depth,
                                   tag_at);
            !st) {
          return st;
        }
        continue;
      }
      if (!wire_type_fits(*field, wire_type)) {
        return fail(cat("field ", Subject::of(message_schema, *field).text(), " at byte ", offset(tag_at),
                        " has wire type ", wire_type, " (", wire_type_name(wire_type),
                        "), expected ", expected_wire_types(*field)));
      }

      switch (field->kind) {
        case FieldKind::Varint: {
          const bool dims = role == Role::Initializer && field == &kTensorDims;
          if (auto st = varints(end, wire_type, dims, elements, message_schema, *field, tag_at); !st) {
            return st;
          }
          break;
        }
        case FieldKind::Fixed32:
          if (auto st = fixed_values(end, wire_type, 4, message_schema, *field, tag_at); !st) return st;
          break;
        case FieldKind::Fixed64:
          if (auto st = fixed_values(end, wire_type, 8, message_schema, *field, tag_at); !st) return st;
          break;
        case FieldKind::String: {
          auto len = length(end, Subject::of(message_schema, *field), tag_at);
          if (!len) return std::unexpected(std::move(len).error());
          auto valid = valid_utf8(*len);
          if (!valid) return std::unexpected(std::move(valid).error());
          if (!*valid) {
            return fail(cat("string field ", Subject::of(message_schema, *field).text(), " at byte ",
                            offset(tag_at), " is not valid UTF-8"));
          }
          break;
        }
        case FieldKind::Bytes: {
          auto len = length(end, Subject::of(message_schema, *field), tag_at);
          if (!len) return std::unexpected(std::move(len).error());
          if (auto st = skip(*len); !st) return st;  // never read: tensor data stays on disk
          break;
        }
        case FieldKind::Message: {
          auto len = length(end, Subject::of(message_schema, *field), tag_at);
          if (!len) return std::unexpected(std::move(len).error());
          if (depth + 1 > kMaxDepth) return too_deep(tag_at);
          const Role child = child_role(role, *field);
          if (child == Role::MainGraph) summary.has_graph = true;
          if (role == Role::MainGraph && field == &kGraphNode) {
            summary.node_count = saturating_add(summary.node_count, 1);
          }
          std::uint64_t child_elements = 1;  // a tensor without dims is a scalar
          // Every read inside stops at the child's end, so the child leaves
          // the position exactly there.
          if (auto st = message(pos() + *len, field->message, depth + 1, child, summary,
                                child_elements);
              !st) {
            return st;
          }
          if (child == Role::Initializer) {
            summary.initializer_elements =
                saturating_add(summary.initializer_elements, child_elements);
          }
          break;
        }
      }
    }
    return {};
  }

  Status skip_unknown(std::uint64_t end, std::uint32_t wire_type, std::uint32_t number, int depth,
                      std::uint64_t tag_at) {
    switch (wire_type) {
      case wire::kVarint:
        if (auto v = whole_varint(end, kUnknownField); !v) return std::unexpected(std::move(v).error());
        return {};
      case wire::kFixed64:
        return fixed(end, 8, kUnknownField, tag_at);
      case wire::kFixed32:
        return fixed(end, 4, kUnknownField, tag_at);
      case wire::kLen: {
        auto len = length(end, kUnknownField, tag_at);
        if (!len) return std::unexpected(std::move(len).error());
        return skip(*len);
      }
      case wire::kStartGroup:
        return skip_group(number, end, depth, tag_at);
      case wire::kEndGroup:
      default:
        return fail(cat("end-group tag of field ", number, " at byte ", offset(tag_at),
                        " without a group to close"));
    }
  }

  // Long strings are checked this many bytes at a time.
  static constexpr std::size_t kUtf8Piece = 4096;

  ByteSource& source_;
  const std::uint64_t begin_;
  const std::uint64_t end_;
  bool source_failed_ = false;
  // A piece of a long string, after up to three bytes carried over.
  std::array<char, kUtf8Piece + 3> scratch_;
};

}  // namespace

Result<OnnxSummary> decode_onnx_from(ByteSource& source, OnnxFailure* failure) {
  const auto left = source.remaining();
  if (!left) {
    if (failure != nullptr) *failure = OnnxFailure::Source;
    return fail("the size of the input is not known");
  }
  ModelDecoder decoder(source, source.position() + *left);
  auto summary = decoder.run();
  if (summary) return summary;
  if (decoder.source_failed()) {
    if (failure != nullptr) *failure = OnnxFailure::Source;
    return std::unexpected(std::move(summary).error());
  }
  if (failure != nullptr) *failure = OnnxFailure::Decode;
  return std::unexpected(std::move(summary).error().wrap("decode ONNX protobuf"));
}

Result<OnnxSummary> decode_onnx_model(std::string_view bytes) {
  ByteSource source = ByteSource::over_memory(bytes);
  return decode_onnx_from(source);
}

}  // namespace halvorn

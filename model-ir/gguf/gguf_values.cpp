/*
 * Describes the GGUF value types by code, each with a display name and a fixed width, and reads or
 * passes over single values from a ByteSource. Kept strings are read under a byte limit, and
 * integer values are widened to 64 bits. Skipping is mutually recursive: skip_gguf_value enters
 * skip_value at depth 0, skip_value hands arrays to skip_array one level deeper, and skip_array
 * calls skip_value again for each nested array. String elements go through skip_strings, which
 * scans the source's buffered bytes in place. Every per-type lookup indexes kTypes by the enum's
 * number, so raw codes must first pass gguf_value_type.
 */
#include "model-ir/gguf/gguf_values.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace halvorn {
namespace {

struct TypeInfo {
  std::string_view name;
  std::uint64_t fixed_size;  // 0 for String and Array
};

// Indexed by the enum's numeric value, so the rows must stay in enum order, from Uint8 at 0 to
// Float64 at 12.
constexpr std::array<TypeInfo, kGgufValueTypeCount> kTypes{{
    {"Uint8", 1},
    {"Int8", 1},
    {"Uint16", 2},
    {"Int16", 2},
    {"Uint32", 4},
    {"Int32", 4},
    {"Float32", 4},
    {"Bool", 1},
    {"String", 0},
    {"Array", 0},
    {"Uint64", 8},
    {"Int64", 8},
    {"Float64", 8},
}};

// There is no bounds check here, so `type` must be one of the enumerators.
const TypeInfo& info(GgufValueType type) noexcept {
  return kTypes[static_cast<std::uint32_t>(type)];
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  // Saturating keeps a wrapped product from looking small. For example, a count of 2^62 elements
  // of 8 bytes each gives 2^64-1 instead of wrapping to 0 and skipping nothing.
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// Reads an integer of width T, wrapping a short read in `context`.
template <class T>
Result<T> read_int(ByteSource& source, const char* context) {
  auto value = source.read_le<T>();
  if (!value) return fail(std::move(value).error().wrap(context));
  return *value;
}

Status skip_string(ByteSource& source) {
  auto length = source.read_le<std::uint64_t>();
  if (!length) return fail(std::move(length).error().wrap("string length in skip"));
  // Nothing is allocated, so no length limit applies here; only the seek can fail.
  if (auto moved = source.skip(*length); !moved) {
    return fail(std::move(moved).error().wrap("seek past string value"));
  }
  return {};
}

// `depth` counts the arrays around the value.
Status skip_value(ByteSource& source, GgufValueType type, unsigned depth, GgufArrayShape* shape);

std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t value = 0;
  std::memcpy(&value, p, sizeof value);
  // GGUF stores integers little-endian, so only big-endian hosts swap the bytes.
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

// `count` strings back to back.  Vocabularies hold hundreds of thousands of
// them, so those lying wholly inside the buffered bytes are passed over in
// place; one that crosses the edge of the buffer takes the general path,
// which refills it.
Status skip_strings(ByteSource& source, std::uint64_t count) {
  while (count > 0) {
    const std::string_view window = source.buffered_view();
    const char* p = window.data();
    const char* const end = p + window.size();
    std::uint64_t passed = 0;
    // At least 8 bytes must be buffered to read a length prefix in place.
    while (passed < count && end - p >= 8) {
      const std::uint64_t length = load_le64(p);
      // The check subtracts rather than adds so a huge length cannot overflow the pointer
      // arithmetic. With 20 bytes buffered, a length of 12 fits exactly and a length of 13 stops
      // the scan.
      if (length > static_cast<std::uint64_t>(end - p - 8)) break;
      p += 8 + length;
      ++passed;
    }
    // Only the strings passed wholly inside the window are consumed.
    if (passed > 0) {
      source.consume(static_cast<std::size_t>(p - window.data()));
      count -= passed;
      continue;
    }
    // When the window cannot decide even one string, that string is read through the source, which
    // refills the buffer. The next pass then scans the new window in place.
    if (auto ok = skip_string(source); !ok) return fail(std::move(ok).error().wrap("skip array element"));
    --count;
  }
  return {};
}

Status skip_array(ByteSource& source, unsigned depth, GgufArrayShape* shape) {
  // The outermost array arrives here at depth 1, because skip_value adds the level.
  if (depth > kMaxGgufArrayDepth) {
    return fail(cat("array nesting deeper than ", kMaxGgufArrayDepth, " levels"));
  }
  auto code = read_int<std::uint32_t>(source, "array element type");
  if (!code) return fail(std::move(code).error());
  auto count = read_int<std::uint64_t>(source, "array element count");
  if (!count) return fail(std::move(count).error());
  const auto element = gguf_value_type(*code);
  // Both header fields have already been consumed when an unknown code is refused.
  if (!element) return fail(cat("unknown array element type ", *code));

  if (*element == GgufValueType::String) {
    if (auto ok = skip_strings(source, *count); !ok) return ok;
  } else if (*element == GgufValueType::Array) {
    for (std::uint64_t i = 0; i < *count; ++i) {
      // Nested arrays get no shape, so `shape` only ever describes the outermost header. The depth
      // is passed unchanged because skip_value adds one.
      if (auto ok = skip_value(source, *element, depth, nullptr); !ok) {
        return fail(std::move(ok).error().wrap("skip array element"));
      }
    }
  } else {
    // Elements of one fixed size go in a single seek.  Seeking one element
    // at a time would fail at the first element that crosses the largest
    // offset, with the same chain as here.
    const std::uint64_t total = saturating_mul(*count, info(*element).fixed_size);
    if (auto moved = source.skip(total); !moved) {
      return fail(std::move(moved).error().wrap("seek past scalar value").wrap("skip array element"));
    }
  }
  // The shape is stored only after every element has been passed, so a failure leaves `shape`
  // untouched.
  if (shape != nullptr) *shape = GgufArrayShape{*element, *count};
  return {};
}

Status skip_value(ByteSource& source, GgufValueType type, unsigned depth, GgufArrayShape* shape) {
  switch (type) {
    case GgufValueType::String:
      return skip_string(source);
    case GgufValueType::Array:
      return skip_array(source, depth + 1, shape);
    default:
      // This covers the numeric types and Bool, each by its width from kTypes.
      if (auto moved = source.skip(info(type).fixed_size); !moved) {
        return fail(std::move(moved).error().wrap("seek past scalar value"));
      }
      return {};
  }
}

}  // namespace

std::optional<GgufValueType> gguf_value_type(std::uint32_t code) noexcept {
  // Codes 0 to 12 map directly onto the enum.
  if (code >= kGgufValueTypeCount) return std::nullopt;
  return static_cast<GgufValueType>(code);
}

std::string_view gguf_type_name(GgufValueType type) noexcept { return info(type).name; }

bool gguf_is_integer(GgufValueType type) noexcept {
  switch (type) {
    case GgufValueType::Uint8:
    case GgufValueType::Int8:
    case GgufValueType::Uint16:
    case GgufValueType::Int16:
    case GgufValueType::Uint32:
    case GgufValueType::Int32:
    case GgufValueType::Uint64:
    case GgufValueType::Int64:
      return true;
    default:
      return false;
  }
}

std::uint64_t gguf_fixed_size(GgufValueType type) noexcept { return info(type).fixed_size; }

Result<std::string> read_gguf_string(ByteSource& source, std::uint64_t max_bytes,
                                     std::string_view what) {
  auto length = source.read_le<std::uint64_t>();
  if (!length) return fail(std::move(length).error());
  // The data ending first is what a reader without a limit would meet too,
  // so it is reported first.
  if (auto left = source.remaining(); left && *length > *left) {
    return fail(std::string(kShortReadText));
  }
  if (*length > max_bytes) {
    return fail(cat(what, " of ", *length, " bytes exceeds the ", max_bytes, "-byte limit"));
  }
  // This is the first allocation, and it happens only after both length checks have passed.
  auto bytes = source.read_string(*length);
  if (!bytes) return fail(std::move(bytes).error());
  // Invalid sequences are replaced rather than failing the read.
  if (is_valid_utf8(*bytes)) return std::move(*bytes);
  return utf8_replace_invalid(*bytes);
}

Result<std::uint64_t> read_value_as_u64(ByteSource& source, GgufValueType type) {
  switch (type) {
    case GgufValueType::Uint8:
      return read_int<std::uint8_t>(source, "read uint8 value");
    case GgufValueType::Int8:
      // The byte is taken as it stands (0-255), unlike the wider signed
      // types below, which are sign-extended.
      return read_int<std::uint8_t>(source, "read int8 value (reinterp)");
    case GgufValueType::Uint16:
      return read_int<std::uint16_t>(source, "read uint16 value");
    case GgufValueType::Int16: {
      auto raw = read_int<std::uint16_t>(source, "read int16 value (reinterp)");
      if (!raw) return fail(std::move(raw).error());
      // The value is sign-extended through the signed types. For example, raw 0xFFFF becomes -1
      // and then 2^64-1.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(*raw)));
    }
    case GgufValueType::Uint32:
      return read_int<std::uint32_t>(source, "read uint32 value");
    case GgufValueType::Int32: {
      auto raw = read_int<std::uint32_t>(source, "read int32 value (reinterp)");
      if (!raw) return fail(std::move(raw).error());
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(*raw)));
    }
    case GgufValueType::Uint64:
      return read_int<std::uint64_t>(source, "read uint64 value");
    case GgufValueType::Int64:
      // The bit pattern is returned unchanged, so -1 reads as 2^64-1.
      return read_int<std::uint64_t>(source, "read int64 value (reinterp)");
    default:
      // This fails before reading, so the source position does not move.
      return fail(cat("cannot coerce value type ", gguf_type_name(type), " to u64"));
  }
}

Status skip_gguf_value(ByteSource& source, GgufValueType type, GgufArrayShape* shape) {
  // The top-level value starts at depth 0, so its outermost array is counted as level 1.
  return skip_value(source, type, 0, shape);
}

}  // namespace halvorn

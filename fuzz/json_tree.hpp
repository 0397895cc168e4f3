// Writing a parsed JSON tree back out and comparing two trees, for the
// fuzzers' round-trip checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace halvorn::fuzz {

// Writes parsed JSON trees back as text and compares two trees, so the fuzzers can check that
// parse, write and parse again loses nothing. write_value dispatches on the variant's alternative
// and recurses into arrays and objects, keeping member order. compact_text runs it through a
// Compact writer. same_value compares the alternative index at each level before comparing values,
// so the same number held as uint64, int64 or double counts as different.
inline void write_value(JsonWriter& out, const JsonValue& value) {
  struct Visit {
    JsonWriter& out;
    void operator()(std::nullptr_t) const { out.null(); }
    void operator()(bool b) const { out.boolean(b); }
    // Each number kind goes to its own writer call rather than being converted to another.
    void operator()(std::uint64_t u) const { out.u64(u); }
    void operator()(std::int64_t i) const { out.i64(i); }
    void operator()(double d) const { out.f64(d); }
    void operator()(const std::string& s) const { out.string(s); }
    void operator()(const JsonValue::Array& items) const {
      out.begin_array();
      for (const JsonValue& item : items) write_value(out, item);
      out.end_array();
    }
    void operator()(const JsonValue::Object& members) const {
      out.begin_object();
      for (const JsonMember& member : members) {
        out.key(member.key);
        write_value(out, member.value);
      }
      out.end_object();
    }
  };
  std::visit(Visit{out}, value.data);
}

inline std::string compact_text(const JsonValue& value) {
  JsonWriter writer(JsonLayout::Compact);
  write_value(writer, value);
  return std::move(writer).take();
}

// The same tree, numbers equal to the last bit and of the same kind.
inline bool same_value(const JsonValue& a, const JsonValue& b) {
  // With equal indices, b holds the same alternative as a, so the unchecked std::get and the
  // dereferenced as_array, as_object, as_string and as_bool results on b below cannot fail or be
  // null.
  if (a.data.index() != b.data.index()) return false;
  // Doubles compare by bit pattern, so 0.0 and -0.0 differ.
  if (const auto* x = std::get_if<double>(&a.data)) return same_bits(*x, std::get<double>(b.data));
  if (const auto* x = a.as_array()) {
    const auto& y = *b.as_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!same_value((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.as_object()) {
    const auto& y = *b.as_object();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if ((*x)[i].key != y[i].key || !same_value((*x)[i].value, y[i].value)) return false;
    }
    return true;
  }
  if (const auto* x = a.as_string()) return *x == *b.as_string();
  if (const auto* x = a.as_bool()) return *x == *b.as_bool();
  if (const auto* x = std::get_if<std::uint64_t>(&a.data)) {
    return *x == std::get<std::uint64_t>(b.data);
  }
  if (const auto* x = std::get_if<std::int64_t>(&a.data)) {
    return *x == std::get<std::int64_t>(b.data);
  }
  // Only null is left once every other alternative has been tested, and the indices already match,
  // so two nulls compare equal.
  return a.is_null();
}

}  // namespace halvorn::fuzz

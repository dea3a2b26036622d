// A JSON document as read from text, keeping what the strict readers need:
// object members in document order with repeats kept, and numbers in the
// form the text gave them (negative integer, non-negative integer, or
// floating point when written with a fraction or an exponent, or too large).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace plaxon::json {

struct Value;
using Array = std::vector<Value>;
/// An array whose elements are all integers from 0 to 255, kept as bytes.
/// Only parse_packing() produces it; readers of a byte vector take it as it
/// is, every other reader sees it as a sequence of the wrong type.
struct PackedBytes {
  std::vector<std::uint8_t> bytes;
};
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object, PackedBytes> data;

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  bool is_object() const { return std::holds_alternative<Object>(data); }
  bool is_array() const { return std::holds_alternative<Array>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  const Object* object() const { return std::get_if<Object>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }

  /// The first member with this key, or null when there is none.
  const Value* find(std::string_view key) const;
};

/// Deepest nesting of arrays and objects that readers accept.
inline constexpr std::size_t kMaxDepth = 127;

/// Parses exactly one JSON value; white space may follow it, nothing else.
/// Text must be UTF-8. Nesting deeper than `max_depth` is refused.
Result<Value> parse(std::string_view text, std::size_t max_depth = kMaxDepth);
/// As parse(), but an array that is the value of the top-level object's
/// member `key` is kept as PackedBytes while its elements are integers from
/// 0 to 255 (one byte each instead of a tree node); any other element turns
/// it back into an ordinary Array. Accepts and refuses exactly what parse()
/// does, with the same messages.
Result<Value> parse_packing(std::string_view text, std::string_view key, std::size_t max_depth = kMaxDepth);

/// As parse(), but the top-level object's member `skipped_key` reads as
/// absent, and its value is not read beyond finding where it ends: for
/// readers that have no use for a large member. Malformed text inside that
/// value goes unnoticed; everything else is refused as by parse().
Result<Value> parse_without(std::string_view text, std::string_view skipped_key, std::size_t max_depth = kMaxDepth);

/// How a value appears in "invalid type" messages: `string "x"`,
/// "integer `5`", "floating point `1.5`", "boolean `true`", "null",
/// "sequence", "map".
std::string describe_unexpected(const Value& value);

}  // namespace plaxon::json

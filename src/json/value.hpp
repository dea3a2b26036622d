// A JSON document as read from text, keeping what the strict readers need:
// object members in document order with repeats kept, and numbers in the
// form the text gave them (negative integer, non-negative integer, or
// floating point when written with a fraction or an exponent, or too large).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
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
/// Only ParseOptions::packed_key produces it; readers of a byte vector take it as it
/// is, every other reader sees it as a sequence of the wrong type.
struct PackedBytes {
  std::vector<std::uint8_t> bytes;
  /// The first element that was not a byte (an empty array or object stands
  /// for one); the elements after it are not kept. Readers of a byte vector
  /// refuse it as they would that element.
  std::shared_ptr<const Value> refused;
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

/// How parse() reads a text.
struct ParseOptions {
  /// Nesting deeper than this is refused.
  std::size_t max_depth = kMaxDepth;
  /// The top-level object's member whose array is kept as PackedBytes
  /// while its elements are integers from 0 to 255 (one byte each instead
  /// of a tree node); an element which is not a byte ends the packing: it
  /// is kept as PackedBytes::refused and the rest is checked and skipped.
  std::string_view packed_key;
  /// When set, the top-level object keeps only the members with these keys;
  /// the others are checked as JSON and dropped without being built.
  std::optional<std::span<const std::string_view>> kept_keys;
  /// Most bytes the values may take in memory; more is refused with a
  /// message that starts with kTooLargeMessage.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

inline constexpr std::string_view kTooLargeMessage = "too large to decode";

/// Parses exactly one JSON value; white space may follow it, nothing else
/// (a NUL byte included). Text must be UTF-8. A number past a double's
/// range reads as an infinite double.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

namespace detail {
/// parse() by nlohmann's parser alone, which words its refusals: what the
/// scanner is checked against.
Result<Value> parse_with_nlohmann(std::string_view text, const ParseOptions& options);
}  // namespace detail

/// Whether a parse failed on ParseOptions::max_bytes.
bool is_too_large(const Error& error);

/// How a value appears in "invalid type" messages: `string "x"`,
/// "integer `5`", "floating point `1.5`", "boolean `true`", "null",
/// "sequence", "map".
std::string describe_unexpected(const Value& value);

}  // namespace plaxon::json

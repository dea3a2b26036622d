/*
 * Holds the parts of the codec that do not depend on a record's type: the wording of decode errors
 * and the writer for a parsed Value. The message helpers return text and leave it to the caller to
 * record it in a Decoder. write_value recurses through arrays and objects, so its stack use grows
 * with their nesting.
 */
#include "json/codec.hpp"

namespace plaxon::json {

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string expected_words(std::span<const std::string_view> expected) {
  switch (expected.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", expected[0]);
    case 2:
      return fmt::format("`{}` or `{}`", expected[0], expected[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", expected[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  // Handled apart because the general form would read "expected there are no variants".
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, expected_words(expected));
}

void write_value(Writer& w, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Alternatives are matched by exact type, so a bool is not written as a number and
        // unsigned values above the int64 range keep their value.
        if constexpr (std::is_same_v<T, std::monostate>)
          w.null();
        else if constexpr (std::is_same_v<T, bool>)
          w.boolean(v);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          w.integer(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          w.unsigned_integer(v);
        else if constexpr (std::is_same_v<T, double>)
          w.number(v);
        else if constexpr (std::is_same_v<T, std::string>)
          w.string(v);
        else if constexpr (std::is_same_v<T, Array>) {
          w.begin_array();
          for (const Value& item : v) write_value(w, item);
          w.end_array();
        } else if constexpr (std::is_same_v<T, PackedBytes>) {
          // Packed bytes come out as an ordinary array of numbers: bytes 1 and 255 become [1,255].
          w.begin_array();
          for (std::uint8_t b : v.bytes) w.unsigned_integer(b);
          w.end_array();
        } else {
          // The remaining alternative is the object; its members are written in stored order.
          w.begin_object();
          for (const auto& [k, item] : v) {
            w.key(k);
            write_value(w, item);
          }
          w.end_object();
        }
      },
      value.data);
}

}  // namespace plaxon::json

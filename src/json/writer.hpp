// JSON text output: compact, or pretty with two-space indentation. Keys are
// written in the order the caller gives them. Strings that are not valid
// UTF-8 have each bad sequence replaced by U+FFFD; numbers that are not
// finite are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plaxon::json {

/// The shortest decimal text that reads back as the same double, always
/// with a fraction or an exponent ("1.0", "0.3", "1e21", "1.5e-7").
std::string format_double(double value);
/// The same for a 32-bit float: the shortest text that reads back as the
/// same float ("0.1", not the digits of its double widening).
std::string format_float(float value);

/// A JSON string literal, quotes included.
std::string quote(std::string_view text);
/// Appends quote(text) to `out`.
void append_quoted(std::string& out, std::string_view text);

/// Escapes beyond what JSON requires, for texts that stand in other
/// languages' double-quoted strings.
struct QuoteExtras {
  bool slash = false;  ///< "/" as "\/" (a literal in generated script source)
  bool del = false;    ///< 0x7F as "\u007f" (a TOML basic string)
};
/// quote(text) with those escapes too.
std::string quote(std::string_view text, QuoteExtras extras);

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  /// A 32-bit float in its own shortest form (see format_float).
  void number_f32(float value);
  void string(std::string_view value);
  /// Already-formatted JSON, written as one value.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  /// Room for `bytes` of text, so that a long one is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool first = true;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

}  // namespace plaxon::json

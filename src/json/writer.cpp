/*
 * Builds JSON text in one growing string. Values, keys and opening brackets first go through
 * before_value, which places the comma and, in pretty mode, the line break, using a stack of
 * levels that remember whether anything was written in them yet. Finite numbers are formatted by
 * fmt and laid out again; strings share one escaping template with the free quote functions. The
 * caller must pair begin and end calls and follow each key with exactly one value.
 */
#include "json/writer.hpp"

#include <cmath>
#include <cstdlib>
#include <iterator>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "json/scanner.hpp"

namespace plaxon::json {

namespace {

// fmt's "{}" gives the shortest round-trip digits, in fixed or scientific
// form; take the digits and the decimal point's place from it and lay them
// out again the way JSON writers usually do.
std::string lay_out_shortest(const std::string& text) {
  bool negative = text[0] == '-';
  std::size_t e = text.find('e');
  std::string mantissa =
      text.substr(negative ? 1 : 0, e == std::string::npos ? std::string::npos : e - (negative ? 1 : 0));
  // atoi takes the sign and any leading zeros, so "e-07" gives -7 and "e+21" gives 21.
  int exp10 = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
  std::size_t dot = mantissa.find('.');
  // The number of digits that stand before the decimal point once the exponent is applied:
  // "1.5e-07" has its dot at 1, so point is 1 - 7 = -6.
  int point = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot) + exp10;
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // Dropping a leading zero shifts the point as well: "0.05" starts as digits "005" with point 1
  // and ends as "5" with point -1. Trailing zeros can go without touching point.
  while (digits.size() > 1 && digits.front() == '0') {
    digits.erase(0, 1);
    --point;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // A whole number: 1500 has digits "15" and point 4, so two zeros and then ".0" are added.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is one less than point: 1.5e-7 has point -6
    // and prints as "1.5e-7".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // The two zeros compare equal, so only the sign bit tells them apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  return lay_out_shortest(fmt::format("{}", value));
}

std::string format_float(float value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // fmt picks the digits by the argument's type, so value must stay a float here: as a double,
  // 0.1f would come out as 0.10000000149011612.
  return lay_out_shortest(fmt::format("{}", value));
}

namespace {

// True for bytes that may be copied unchanged. Bytes from 0x80 up are left out so that they reach
// the UTF-8 check, and a byte the switch must escape has to be false here.
template <bool kSlash, bool kDel>
bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (!kSlash || c != '/') && (!kDel || c != 0x7f);
}

template <bool kSlash = false, bool kDel = false>
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // A run that needs no escape goes in whole.
    std::size_t run = i;
    // The scanner's test is not told about the extra escapes, so it can serve only when neither is
    // asked for.
    if constexpr (!kSlash && !kDel)  // the scanner's plain bytes, many at a time
      run = static_cast<std::size_t>(detail::skip_plain(text.data() + i, text.data() + text.size()) - text.data());
    else
      while (run < text.size() && plain<kSlash, kDel>(static_cast<unsigned char>(text[run]))) ++run;
    if (run != i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8::sequence_length(text, i);
      // Zero is taken as no valid sequence at i: that single byte becomes U+FFFD and the scan
      // resumes at the next one.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // With kSlash off, a slash has to be consumed by the plain run above, or it would be escaped
      // here.
      case '/':
        out += "\\/";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) { append_escaped(out, text); }

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text);
  return out;
}

std::string quote(std::string_view text, QuoteExtras extras) {
  std::string out;
  out.reserve(text.size() + 2);
  if (extras.slash && extras.del)
    append_escaped<true, true>(out, text);
  else if (extras.slash)
    append_escaped<true, false>(out, text);
  else if (extras.del)
    append_escaped<false, true>(out, text);
  else
    append_escaped(out, text);
  return out;
}

// Indents by the current depth, so the end methods pop their level first to line the closing
// bracket up with the parent.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // The key already wrote the comma and indentation for this pair, so its value only clears the
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.first) out_ += ',';
  level.first = false;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}
void Writer::integer(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}
void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}
void Writer::number(double value) {
  before_value();
  out_ += format_double(value);
}
void Writer::number_f32(float value) {
  before_value();
  out_ += format_float(value);
}
void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, which must mark the parent level, not the new one, as used.
  levels_.push_back({});
}
void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}
void Writer::end_object() {
  // If first is still true nothing was written at this level, and "{}" stays on one line even in
  // pretty mode. Needs an open level.
  bool empty = levels_.back().first;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({});
}
void Writer::end_array() {
  bool empty = levels_.back().first;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
}

}  // namespace plaxon::json

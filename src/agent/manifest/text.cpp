/*
 * Checks and rewrites short texts. lower_ascii and escape_single_quotes work on single bytes and
 * accept any input, while is_field_name and is_clean_address judge decoded characters through
 * each_code_point, so invalid UTF-8 makes them answer false.
 */
#include "agent/manifest/text.hpp"

#include <utf8proc.h>

namespace plaxon::agent {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Calls visit(code point) for each character; false on invalid UTF-8 or
// when visit returns false.
template <class Visit>
bool each_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &cp);
    // utf8proc reports malformed input as a negative length; refusing zero as well ensures that
    // the loop advances.
    if (n <= 0 || cp < 0) return false;
    if (!visit(cp)) return false;
    bytes += n;
    left -= n;
  }
  return true;
}

bool is_letter(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Wider than 0 to 9: letter numbers and other numbers count too, so "x²" is a field name.
bool is_digit(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_field_name(std::string_view text) {
  if (text.empty()) return false;
  bool first = true;
  return each_code_point(text, [&](utf8proc_int32_t cp) {
    bool ok = cp == '_' || is_letter(cp) || (!first && is_digit(cp));
    first = false;
    return ok;
  });
}

bool is_clean_address(std::string_view text) {
  if (text.empty()) return false;
  return each_code_point(text, [](utf8proc_int32_t cp) {
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    if (cp == '"' || cp == '<' || cp == '>' || cp == ' ') return false;
    // The line and paragraph separators have categories of their own, outside ZS, and need a
    // separate test.
    return utf8proc_category(cp) != UTF8PROC_CATEGORY_ZS && cp != 0x2028 && cp != 0x2029;
  });
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Closes the quoted word, adds an escaped quote and reopens it: it's becomes it'\''s.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

}  // namespace plaxon::agent

// Trimming (see text.hpp).
#include "base/text.hpp"

#include <cstdint>

namespace plaxon {
namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at `i` and its code point; 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len;
  // The smallest code point that needs this length. Anything below it is an overlong form: C0 A0
  // decodes to 0x20, under 0x80, and so does not count as a space.
  char32_t min;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, out = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, out = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, out = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this also keeps the loop below within
  // bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000, the ideographic
    // space.
    out = (out << 6) | (b & 0x3F);
  }
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // Empty or all-space text ends here, so the search from the back is sure to find a character.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string_view trim_unicode(std::string_view text) {
  // Leading: decode forward.
  std::size_t start = 0;
  char32_t c;
  while (start < text.size()) {
    const std::size_t len = decode(text, start, c);
    if (len == 0 || !white_space(c)) break;
    start += len;
  }
  // Trailing: step back over continuation bytes to each sequence start.
  std::size_t end = text.size();
  // The leading pass has already fixed start, and neither loop steps back past it, so text of
  // white space alone ends as an empty view.
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    const std::size_t len = decode(text, begin, c);
    // The sequence must end exactly at end. In a space followed by a stray 80 byte, begin steps
    // back to the space, whose length 1 falls short of end, so trimming stops and both bytes stay.
    if (len == 0 || begin + len != end || !white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  // The test is <= so that an empty last component is visited too; start then passes the size and
  // the loop ends. For "a/..", start goes 0, then 2, where the component equals "..", while "a..b"
  // has no such component.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace plaxon

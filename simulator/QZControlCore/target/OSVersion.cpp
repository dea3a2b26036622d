/*
 * Maps product family numbers to their enum and text, and reads version text as three numbers by
 * which OS versions are ordered. The OSVersion constructor settles the text once; version() parses
 * it on each call, and compare() looks only at the parsed numbers, so "17" and "17.0" are the same
 * version.
 */
#include "QZControlCore/target/OSVersion.hpp"

#include <charconv>
#include <vector>

namespace QZControlCore {

std::optional<ProductFamily> productFamily(std::uint64_t rawValue) {
  // The enumerators run from 0 to 5 without a gap, so one bound is enough before the cast; a new
  // family must raise it.
  if (rawValue > 5) return std::nullopt;
  return static_cast<ProductFamily>(rawValue);
}

std::string stringRepresentation(ProductFamily family) {
  switch (family) {
    case ProductFamily::unknown:
      return "unknown";
    case ProductFamily::iPhone:
      return "iphone";
    case ProductFamily::iPad:
      return "ipad";
    case ProductFamily::appleTV:
      return "tv";
    case ProductFamily::appleWatch:
      return "watch";
    case ProductFamily::mac:
      return "mac";
  }
  return "unknown";
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ASCII punctuation except "+" (which the platform counts as a symbol, as
// it does "$", "<", "=", ">", "^", "`", "|" and "~").
bool isPunctuation(char c) {
  switch (c) {
    case '!':
    case '"':
    case '#':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case ';':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '_':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The piece must be a number from end to end. Empty text, a lone sign, trailing letters as in
// "0b2" and values beyond 64 bits all give 0. The plus sign is removed first because
// std::from_chars does not accept one.
std::int64_t wholeNumber(const std::string& piece) {
  std::string_view text = piece;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || (text[0] == '-' && text.size() == 1)) return 0;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

OSVersion::OSVersion(OSVersionName name, std::optional<std::string> versionString) : name_(std::move(name)) {
  // A given text is kept as it is, even when empty; only an absent one starts the search through
  // the name.
  if (versionString) {
    versionString_ = *versionString;
    return;
  }
  const std::string& text = name_.rawValue;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // Only the first character is tested, so the whole word is taken, letters included. When no
    // word qualifies, the text stays empty and version() gives 0.0.0.
    if (i > start && text[start] >= '0' && text[start] <= '9') {
      versionString_ = text.substr(start, i - start);
      return;
    }
  }
}

OperatingSystemVersion OSVersion::operatingSystemVersion(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (isPunctuation(c)) {
      if (pieces.size() == 3) break;
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  // Pads short versions with empty pieces, which makes "17" read as 17, 0, 0.
  pieces.resize(3);
  return {wholeNumber(pieces[0]), wholeNumber(pieces[1]), wholeNumber(pieces[2])};
}

ComparisonResult OSVersion::compare(const OSVersion& other) const {
  auto a = version(), b = other.version();
  if (a == b) return ComparisonResult::same;
  return a < b ? ComparisonResult::ascending : ComparisonResult::descending;
}

}  // namespace QZControlCore

// Text helpers. UTF-8 decoding follows the Unicode well-formedness table;
// the lossy form replaces each maximal ill-formed subpart with U+FFFD.
#include "QZControlCore/runtime/Text.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

// The text is looked up once, at construction; code() keeps the number for callers that branch on
// it.
PosixError::PosixError(int code) : ControlCoreError(systemErrorText(code)), code_(code) {}

void checkCancellation(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

// Both conversions copy by length, so embedded zero bytes survive and no encoding is checked.
Data dataFrom(std::string_view text) { return Data(text.begin(), text.end()); }
std::string stringFrom(const Data& data) { return std::string(data.begin(), data.end()); }

std::string formatSeconds(double seconds) {
  std::string text = fmt::format("{}", seconds);
  // Whole numbers gain a fraction, so 30 reads "30.0". Text with an exponent, "inf" and "nan"
  // contain one of the searched letters and stay as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string systemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, possibly not in the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

// Trailing slashes are dropped first: "/a/b//" gives "b". A path of slashes alone gives "/", and
// an empty path gives an empty string.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

namespace {

// Length of the well-formed sequence at `i`, or the length of its maximal
// ill-formed subpart negated (at least 1).
int sequenceLength(std::string_view s, std::size_t i, char32_t* out = nullptr) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    if (out) *out = b0;
    return 1;
  }
  int need;
  // Bounds for the second byte only; later bytes use 80 to BF. The narrower bounds below reject
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED must be tested
  // before the general E1 to EF range, which contains it.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
    cp = b0 & 0x0F;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
    cp = b0 & 0x07;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
    cp = b0 & 0x07;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
    cp = b0 & 0x07;
  } else
    return -1;
  // k counts the bytes accepted so far, lead byte included. For E2 82 41 the third byte fails at k
  // = 2, so the result is -2 and decoding resumes at 41. The full sequence E2 82 AC gives 3 and
  // U+20AC.
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (out) *out = cp;
  return need + 1;
}

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Covers line feed through carriage return, so both halves of a CRLF are trimmed, but tabs and
// spaces are not.
bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

template <class Pred>
std::string trimWith(std::string_view text, Pred pred) {
  // Decode into code points with their offsets, then cut at both ends.
  std::vector<std::pair<std::size_t, char32_t>> points;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0xFFFD;
    int n = sequenceLength(text, i, &cp);
    // Ill-formed bytes count as U+FFFD, which neither predicate accepts, so trimming stops there
    // and the original bytes stay in the result.
    points.emplace_back(i, n > 0 ? cp : 0xFFFD);
    i += n > 0 ? n : -n;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && pred(points[first].second)) ++first;
  while (last > first && pred(points[last - 1].second)) --last;
  if (first == last) return {};
  std::size_t begin = points[first].first;
  // The cut ends where the first trimmed trailing character starts. Trimming newlines from "\n
  // a\n" leaves first = 1 and last = 3, hence bytes 1 to 2, " a".
  std::size_t end = last < points.size() ? points[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequenceLength(bytes, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

// Rejects the whole input on one ill-formed sequence, whereas decodeUtf8Lossy() substitutes and
// carries on.
std::optional<std::string> decodeUtf8(std::string_view bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequenceLength(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // The replacement takes three bytes, so the output can outgrow the reserved size: a lone FF
      // between two letters turns 3 bytes into 5.
      out += "\xEF\xBF\xBD";
      i += -n;
    }
  }
  return out;
}

// Skips blanks, one sign and leading zeros, then judges a single character and ignores the rest.
// "yes", "true", "-1" and "007" are true; "0", "no", "0.5" and an empty text are false.
bool readsAsTrue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// An unset variable is false, the same as one set to an empty text or "0". The environment is read
// again at each call.
bool environmentFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && readsAsTrue(value);
}

std::string trimNewlines(std::string_view text) { return trimWith(text, isNewline); }
std::string trimWhitespaceAndNewlines(std::string_view text) { return trimWith(text, isWhitespaceOrNewline); }

}  // namespace QZControlCore

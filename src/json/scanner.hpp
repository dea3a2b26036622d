// Internal to the parser: the reader of JSON text. It calls the same SAX
// events as nlohmann's parser, in the same order, with the same values, for
// every text both take, and reads strings by runs instead of a character at
// a time. It decides what is JSON: a text it refuses, the caller reads again
// with nlohmann's parser only to word the refusal. Where that parser parts
// from JSON, this one keeps to it: a number past a double's range is a
// number (infinite, as strtod reads it), and a NUL after the value is
// trailing text (nlohmann's parser takes it for the end of the text). Its
// string and number readers are shared with the direct reader (direct.hpp).
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plaxon::json::detail {

#if defined(__SSE2__)
/// Which of the sixteen bytes at `p` skip_plain() stops at, a bit each.
inline unsigned plain_stops16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  // Signed, the bytes from 0x80 up are below the space too.
  const __m128i below = _mm_cmplt_epi8(x, _mm_set1_epi8(' '));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), below)));
}
#endif

/// The first byte from `p` on that is a quotation mark, a backslash, a
/// control character or not ASCII; `end` when there is none. Sixteen or
/// eight bytes at a time while none of them is.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16)
    if (const unsigned stops = plain_stops16(p)) return p + std::countr_zero(stops);
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
    // The high bit of a byte is set where it matches (and perhaps above).
    const std::uint64_t stop =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (x - kOnes * 0x20) | x) & kHighs;
    if (stop) {
      // The lowest byte marked is the first that stops: a borrow only
      // carries upwards from a byte that does.
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(stop) / 8;
      break;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

/// The length of the well-formed UTF-8 sequence at `p` (its first byte at
/// or above 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

/// Inside a string: the first byte from `p` on that is a quotation mark, a
/// backslash, or one that a string may not hold as it is (a control
/// character, a byte of malformed UTF-8); `end` when there is none.
inline const char* plain_run(const char* p, const char* end) {
  for (;;) {
    p = skip_plain(p, end);
    if (p == end || static_cast<unsigned char>(*p) < 0x80) return p;
    const std::size_t n =
        utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return p;
    p += n;
  }
}

/// plain_run(), with the first sixteen bytes looked at in line: most keys
/// and short strings end within them.
[[gnu::always_inline]] inline const char* quick_plain_run(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    const unsigned stops = plain_stops16(p);
    if (stops == 0) return plain_run(p + 16, end);
    p += std::countr_zero(stops);
    return *p == '"' ? p : plain_run(p, end);
  }
#endif
  return plain_run(p, end);
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Four hex digits after "\u" at `p`, and past them; -1 when they are not.
inline long escaped_unit(const char*& p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hex_digit(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  p += 6;
  return v;
}

inline void put_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// At a backslash: the character it stands for appended to `out`, and past
/// the escape; false (and `p` anywhere) at an escape that is not taken, or
/// a surrogate without its other half.
inline bool unescape(const char*& p, const char* end, std::string& out) {
  if (end - p < 2) return false;
  char c = 0;
  switch (p[1]) {
    case '"':
      c = '"';
      break;
    case '\\':
      c = '\\';
      break;
    case '/':
      c = '/';
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      long cp = escaped_unit(p, end);
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const long low = escaped_unit(p, end);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      put_code_point(out, static_cast<std::uint32_t>(cp));
      return true;
    }
    default:
      return false;
  }
  out.push_back(c);
  p += 2;
  return true;
}

/// A number as the text writes it.
struct Number {
  enum Kind {
    Unsigned,  // an integer from 0 to 2^64 - 1, in `u`
    Negative,  // a negative integer from -2^63, in `i`
    Float,     // a fraction, an exponent or a larger integer, in `f` (infinite past a double's range)
    Refused,   // not a number
  } kind = Refused;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline const char* skip_digits(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

/// The number from `begin` to `end`, past a double's range, as strtod
/// reads it (kept out of line: it is rare).
double past_range(const char* begin, const char* end);

/// The number at `p`, and past it. Integers without a fraction or an
/// exponent keep their sign's kind while they fit 64 bits; everything else
/// is a double, as strtod reads it (infinite or zero past its range).
inline Number scan_number(const char*& p, const char* end) {
  Number n;
  const char* const begin = p;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end) return n;
  // The integer part's value, wrapped past 64 bits (no leading zeros:
  // nineteen digits cannot wrap).
  const char* const digits = p;
  std::uint64_t v = 0;
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    do {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    } while (p < end && is_digit(*p));
  } else {
    return n;
  }
  const std::size_t count = static_cast<std::size_t>(p - digits);
  bool integral = true;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return n;
    p = skip_digits(p, end);
    integral = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return n;
    p = skip_digits(p, end);
    integral = false;
  }
  if (integral && count <= 19) {
    if (!negative) {
      n.kind = Number::Unsigned;
      n.u = v;
      return n;
    }
    if (v <= std::uint64_t{1} << 63) {
      n.kind = Number::Negative;
      n.i = static_cast<std::int64_t>(0 - v);
      return n;
    }
  } else if (integral && !negative) {
    if (auto [stop, ec] = std::from_chars(begin, p, n.u); ec == std::errc() && stop == p) {
      n.kind = Number::Unsigned;
      return n;
    }
  }
  auto [stop, ec] = std::from_chars(begin, p, n.f);
  if (stop != p) return n;
  if (ec == std::errc::result_out_of_range)
    n.f = past_range(begin, p);
  else if (ec != std::errc())
    return n;
  n.kind = Number::Float;
  return n;
}

enum class Scan {
  Done,     // the whole text read, every event taken
  Stopped,  // the sink refused an event
  Refused,  // not JSON, from offset() on
};

template <class Sink>
class Scanner {
 public:
  Scanner(std::string_view text, Sink& sink)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

  /// Where a refused text stops being JSON.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  Scan run() {
    // A byte order mark may open the text, as nlohmann's parser allows.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    blank();
    for (;;) {
      // At a value.
      if (p_ == end_) return Scan::Refused;
      switch (*p_) {
        case '{':
          ++p_;
          if (!sink_.start_object(kUnknownSize)) return Scan::Stopped;
          blank();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            if (!sink_.end_object()) return Scan::Stopped;
            break;
          }
          open_.push_back('}');
          if (const Scan s = key(); s != Scan::Done) return s;
          continue;
        case '[':
          ++p_;
          if (!sink_.start_array(kUnknownSize)) return Scan::Stopped;
          blank();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            if (!sink_.end_array()) return Scan::Stopped;
            break;
          }
          open_.push_back(']');
          continue;
        case '"':
          if (!string(text_)) return Scan::Refused;
          if (!sink_.string(text_)) return Scan::Stopped;
          break;
        case 't':
          if (!literal("true")) return Scan::Refused;
          if (!sink_.boolean(true)) return Scan::Stopped;
          break;
        case 'f':
          if (!literal("false")) return Scan::Refused;
          if (!sink_.boolean(false)) return Scan::Stopped;
          break;
        case 'n':
          if (!literal("null")) return Scan::Refused;
          if (!sink_.null()) return Scan::Stopped;
          break;
        default:
          if (const Scan s = number(); s != Scan::Done) return s;
          break;
      }
      // After a value: close what it ends, then a separator or the end.
      for (;;) {
        blank();
        if (open_.empty()) return p_ == end_ ? Scan::Done : Scan::Refused;
        if (p_ == end_) return Scan::Refused;
        const char c = *p_;
        if (c == open_.back()) {
          ++p_;
          open_.pop_back();
          if (!(c == '}' ? sink_.end_object() : sink_.end_array())) return Scan::Stopped;
          continue;
        }
        if (c != ',') return Scan::Refused;
        ++p_;
        blank();
        if (open_.back() == '}') {
          if (const Scan s = key(); s != Scan::Done) return s;
        }
        break;
      }
    }
  }

 private:
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  void blank() {
    const char* q = p_;
    while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    p_ = q;
  }

  // A member's key and its colon; at the value after them.
  Scan key() {
    if (p_ == end_ || *p_ != '"' || !string(text_)) return Scan::Refused;
    if (!sink_.key(text_)) return Scan::Stopped;
    blank();
    if (p_ == end_ || *p_ != ':') return Scan::Refused;
    ++p_;
    blank();
    return Scan::Done;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  Scan number() {
    const Number n = scan_number(p_, end_);
    switch (n.kind) {
      case Number::Unsigned:
        return sink_.number_unsigned(n.u) ? Scan::Done : Scan::Stopped;
      case Number::Negative:
        return sink_.number_integer(n.i) ? Scan::Done : Scan::Stopped;
      case Number::Float:
        return sink_.number_float(n.f, kNoText) ? Scan::Done : Scan::Stopped;
      case Number::Refused:
        break;
    }
    return Scan::Refused;
  }

  // At a quotation mark: the decoded string into `out`, past the closing
  // one. Runs of characters that need no decoding are copied whole.
  bool string(std::string& out) {
    out.clear();
    const char* run = p_ + 1;
    for (;;) {
      const char* const q = quick_plain_run(run, end_);
      p_ = q;
      if (q == end_ || (*q != '"' && *q != '\\')) return false;
      if (*q == '"' && out.empty()) {
        out = std::string(run, q);  // no larger than it needs
        ++p_;
        return true;
      }
      out.append(run, q);
      if (*q == '"') {
        out.shrink_to_fit();
        ++p_;
        return true;
      }
      if (!unescape(p_, end_, out)) return false;
      run = p_;
    }
  }

  inline static const std::string kNoText;

  const char* begin_;
  const char* p_;
  const char* end_;
  Sink& sink_;
  std::string open_;  // the closing bracket of each open container
  std::string text_;  // the string or key being read
};

}  // namespace plaxon::json::detail

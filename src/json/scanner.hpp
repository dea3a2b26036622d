// Internal to the parser: a reader of JSON text that calls the same SAX
// events as nlohmann's parser, in the same order, with the same values, for
// every text it takes. It reads strings by runs instead of a character at a
// time. At anything it does not plainly take (a syntax error, a byte order
// mark, a number out of range) it gives up, and the caller reads the text
// again with nlohmann's parser, which decides and words the refusal.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace plaxon::json::detail {

/// The first byte from `p` on that is a quotation mark, a backslash, a
/// control character or not ASCII; `end` when there is none. Eight bytes
/// at a time while none of them is.
inline const char* skip_plain(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
    // The high bit of a byte is set where it matches (and perhaps above).
    const std::uint64_t stop = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (x - kOnes * 0x20) | x;
    if (stop & kHighs) break;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

enum class Scan {
  Done,     // the whole text read, every event taken
  Stopped,  // the sink refused an event
  Unsure,   // left for nlohmann's parser
};

template <class Sink>
class Scanner {
 public:
  Scanner(std::string_view text, Sink& sink) : p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

  Scan run() {
    blank();
    for (;;) {
      // At a value.
      if (p_ == end_) return Scan::Unsure;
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
          if (!string(text_)) return Scan::Unsure;
          if (!sink_.string(text_)) return Scan::Stopped;
          break;
        case 't':
          if (!literal("true")) return Scan::Unsure;
          if (!sink_.boolean(true)) return Scan::Stopped;
          break;
        case 'f':
          if (!literal("false")) return Scan::Unsure;
          if (!sink_.boolean(false)) return Scan::Stopped;
          break;
        case 'n':
          if (!literal("null")) return Scan::Unsure;
          if (!sink_.null()) return Scan::Stopped;
          break;
        default:
          if (const Scan s = number(); s != Scan::Done) return s;
          break;
      }
      // After a value: close what it ends, then a separator or the end.
      for (;;) {
        blank();
        if (open_.empty()) return p_ == end_ ? Scan::Done : Scan::Unsure;
        if (p_ == end_) return Scan::Unsure;
        const char c = *p_;
        if (c == open_.back()) {
          ++p_;
          open_.pop_back();
          if (!(c == '}' ? sink_.end_object() : sink_.end_array())) return Scan::Stopped;
          continue;
        }
        if (c != ',') return Scan::Unsure;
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
    if (p_ == end_ || *p_ != '"' || !string(text_)) return Scan::Unsure;
    if (!sink_.key(text_)) return Scan::Stopped;
    blank();
    if (p_ == end_ || *p_ != ':') return Scan::Unsure;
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

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void digits() {
    const char* q = p_;
    while (q < end_ && digit(*q)) ++q;
    p_ = q;
  }

  // Integers without a fraction or an exponent keep their sign's kind while
  // they fit 64 bits; everything else is a double, refused when infinite.
  Scan number() {
    const char* begin = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Scan::Unsure;
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      digits();
    } else {
      return Scan::Unsure;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return Scan::Unsure;
      digits();
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return Scan::Unsure;
      digits();
      integral = false;
    }
    if (integral) {
      if (*begin == '-') {
        std::int64_t n = 0;
        if (auto [end, ec] = std::from_chars(begin, p_, n); ec == std::errc() && end == p_)
          return sink_.number_integer(n) ? Scan::Done : Scan::Stopped;
      } else {
        std::uint64_t n = 0;
        if (auto [end, ec] = std::from_chars(begin, p_, n); ec == std::errc() && end == p_)
          return sink_.number_unsigned(n) ? Scan::Done : Scan::Stopped;
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(begin, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return Scan::Unsure;
    return sink_.number_float(d, kNoText) ? Scan::Done : Scan::Stopped;
  }

  // The length of the well-formed UTF-8 sequence at `p` (its first byte at
  // or above 0x80), or 0.
  static std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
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

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u"; -1 when they are not.
  long unit() {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    long v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 6;
    return v;
  }
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    char c = 0;
    switch (p_[1]) {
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
        long cp = unit();
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const long low = unit();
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
    p_ += 2;
    return true;
  }
  static void put_code_point(std::string& out, std::uint32_t cp) {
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

  // At a quotation mark: the decoded string into `out`, past the closing
  // one. Runs of characters that need no decoding are copied whole.
  bool string(std::string& out) {
    out.clear();
    const char* run = p_ + 1;
    for (;;) {
      // A local cursor: stores to p_ (a char) would each reload it.
      const char* q = run;
      const char* const end = end_;
      for (;;) {
        q = skip_plain(q, end);
        if (q == end || static_cast<unsigned char>(*q) < 0x80) break;
        const std::size_t n =
            utf8_sequence(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end));
        if (n == 0) return false;
        q += n;
      }
      p_ = q;
      if (q == end || static_cast<unsigned char>(*q) < 0x20) return false;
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
      if (!escape(out)) return false;
      run = p_;
    }
  }

  inline static const std::string kNoText;

  const char* p_;
  const char* end_;
  Sink& sink_;
  std::string open_;  // the closing bracket of each open container
  std::string text_;  // the string or key being read
};

}  // namespace plaxon::json::detail

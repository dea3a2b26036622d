// Byte-wise sequence splitter; see scanner.hpp. C0 controls met inside an
// escape or control sequence are handed on at once, as a VT parser executes
// them; CAN and SUB cancel the sequence.
#include "scanner.hpp"

#include <charconv>
#include <cstring>

namespace plaxon::vt::detail {
namespace {
// Runs a state machine over the input, and its state survives between calls, so a sequence may be
// cut at any byte. Scanner::feed hands plain runs to the sink straight from the input, and gathers
// an unfinished escape or CSI in seq_ and a string payload in str_. finish_csi and finish_string
// then pass on the completed ones. The views given to the sink point into the input or those two
// buffers, which are reused, so they hold only during the call.
constexpr char kEsc = 0x1b;
// Counts the ESC and '[' but not the final byte, which is why the shortcut in feed allows two
// bytes less for parameters.
constexpr size_t kMaxCsi = 256;
bool cancels(unsigned char b) { return b == 0x18 || b == 0x1a; }
}  // namespace

std::vector<int> Csi::args() const {
  std::vector<int> out;
  size_t i = 0;
  // The "<=" lets a trailing ';' yield one more empty entry: "1;" gives 1, -1, and no parameters
  // at all give a single -1.
  while (i <= params.size()) {
    size_t end = params.find(';', i);
    if (end == std::string_view::npos) end = params.size();
    std::string_view p = params.substr(i, end - i);
    size_t colon = p.find(':');
    if (colon != std::string_view::npos) p = p.substr(0, colon);
    int v = -1;
    if (!p.empty()) {
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // A number too large for int becomes 65535, so it still acts as a large count and not as a
      // missing one.
      if (ec != std::errc() || ptr != p.data() + p.size()) v = ec == std::errc::result_out_of_range ? 65535 : -1;
    }
    out.push_back(v);
    if (end == params.size()) break;
    i = end + 1;
  }
  return out;
}

// An explicit 0 is returned as 0; only a missing or empty parameter takes the fallback. Each call
// parses the list again.
int Csi::arg(size_t i, int fallback) const {
  auto a = args();
  return i < a.size() && a[i] >= 0 ? a[i] : fallback;
}

void Scanner::feed(std::string_view bytes, ScannerSink& sink) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::Ground: {
        i += sink.on_ground(bytes.substr(i));
        if (i == n) return;
        const void* esc = std::memchr(bytes.data() + i, kEsc, n - i);
        size_t end = esc ? static_cast<const char*>(esc) - bytes.data() : n;
        if (end > i) sink.on_text(bytes.substr(i, end - i));
        if (end + 1 < n && bytes[end + 1] == '[') {
          // A whole CSI within this output, short enough to be kept, goes
          // on from the input itself, as the states below would pass it.
          size_t j = end + 2;
          while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x20 && static_cast<unsigned char>(bytes[j]) < 0x40)
            ++j;
          // Input that ends inside the sequence gives 0, which fails the test below and sends the
          // sequence through the stored states.
          const auto final = j < n ? static_cast<unsigned char>(bytes[j]) : 0;
          if (final >= 0x40 && final <= 0x7e && j - (end + 2) <= kMaxCsi - 2) {
            i = j + 1;
            finish_csi(bytes.substr(end, i - end), sink);
            continue;
          }
        }
        if (end < n) {
          seq_.assign(1, kEsc);
          state_ = State::Escape;
        }
        // Steps past the ESC; with no ESC, end is n and this leaves the loop.
        i = end + 1;
        continue;
      }
      case State::Escape:
        if (b == kEsc) {
          seq_.assign(1, kEsc);
        } else if (cancels(b)) {
          state_ = State::Ground;
        } else if (b < 0x20) {
          // The state stays Escape, so the sequence goes on after the control.
          sink.on_text(bytes.substr(i, 1));
        } else if (b >= 0x80 || b == 0x7f) {
          if (b >= 0x80) {  // not an escape after all: hand the byte on as text
            state_ = State::Ground;
            // i has not moved, so the same byte is read again as ground text.
            continue;
          }
        } else if (b == '[' || b == ']' || b == 'P' || (seq_.size() == 1 && (b == '_' || b == '^' || b == 'X'))) {
          // libvterm starts a CSI, OSC or DCS at these also after
          // intermediates (dropped): so does the scanner, or the two would
          // disagree about what is text.
          if (b == '[') {
            seq_.assign("\x1b[");
            overflow_ = false;
            state_ = State::Csi;
          } else {
            // '_', '^' and 'X' get here only right after ESC; behind an intermediate they are the
            // final byte of a plain escape.
            kind_ = b == ']'   ? StringKind::Osc
                    : b == 'P' ? StringKind::Dcs
                    : b == '_' ? StringKind::Apc
                    : b == '^' ? StringKind::Pm
                               : StringKind::Sos;
            str_.clear();
            overflow_ = false;
            state_ = State::String;
          }
        } else if (b < 0x30) {
          // Further intermediates are dropped so that seq_ stays small; the final byte is still
          // added.
          if (seq_.size() < 8) seq_.push_back(static_cast<char>(b));
        } else {
          seq_.push_back(static_cast<char>(b));
          state_ = State::Ground;
          sink.on_escape(seq_);
        }
        ++i;
        continue;
      case State::Csi:
        if (b >= 0x40 && b <= 0x7e) {
          seq_.push_back(static_cast<char>(b));
          state_ = State::Ground;
          // An overlong sequence is read to its final byte and then dropped whole, so its tail
          // does not show up as text.
          if (!overflow_) finish_csi(seq_, sink);
        } else if (b >= 0x20 && b < 0x40) {
          size_t j = i + 1;  // the rest of the parameters at once
          while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x20 && static_cast<unsigned char>(bytes[j]) < 0x40)
            ++j;
          const size_t room = kMaxCsi > seq_.size() ? kMaxCsi - seq_.size() : 0;
          if (j - i > room) overflow_ = true;
          seq_.append(bytes.data() + i, std::min(room, j - i));
          i = j;
          continue;
        } else if (b == kEsc) {
          // ESC abandons the unfinished CSI and opens a new sequence.
          seq_.assign(1, kEsc);
          state_ = State::Escape;
        } else if (cancels(b)) {
          state_ = State::Ground;
        } else if (b < 0x20) {
          sink.on_text(bytes.substr(i, 1));
        } else if (b >= 0x80) {
          state_ = State::Ground;
          continue;
        }
        ++i;
        continue;
      case State::String: {
        size_t j = i;
        while (j < n) {
          unsigned char c = static_cast<unsigned char>(bytes[j]);
          // BEL ends only an OSC; in the other strings it is payload. Bytes from 0x80 up are kept,
          // so UTF-8 text passes.
          if (c == kEsc || cancels(c) || (c == 0x07 && kind_ == StringKind::Osc)) break;
          ++j;
        }
        // Guards against wrapping below zero, as set_string_limit may lower the limit while a
        // string is open.
        size_t room = string_limit_ > str_.size() ? string_limit_ - str_.size() : 0;
        if (j - i > room) overflow_ = true;
        str_.append(bytes.data() + i, std::min(room, j - i));
        if (j == n) return;
        unsigned char c = static_cast<unsigned char>(bytes[j]);
        if (c == 0x07) {
          finish_string(sink, true);
        } else if (c == kEsc) {
          state_ = State::StringEscape;
        } else {
          // CAN or SUB drops the string without telling the sink.
          state_ = State::Ground;
          str_.clear();
        }
        i = j + 1;
        continue;
      }
      case State::StringEscape:
        if (b == '\\') {
          finish_string(sink, false);
          ++i;
        } else {
          // ESC without a backslash ends the string unreported.
          str_.clear();
          seq_.assign(1, kEsc);
          state_ = State::Escape;  // reprocess the byte as part of a new escape
        }
        continue;
    }
  }
}

void Scanner::finish_csi(std::string_view seq, ScannerSink& sink) {
  Csi csi;
  csi.raw = seq;
  std::string_view body(seq);
  body.remove_prefix(2);
  csi.final = body.back();
  body.remove_suffix(1);
  // For "\x1b[?25h" the leader is '?', the parameters are "25" and the final byte is 'h'.
  if (!body.empty() && body.front() >= 0x3c && body.front() <= 0x3f) {
    csi.leader = body.front();
    body.remove_prefix(1);
  }
  size_t p = 0;
  while (p < body.size() && body[p] >= 0x30 && body[p] <= 0x3f) ++p;
  csi.params = body.substr(0, p);
  csi.intermediates = body.substr(p);
  for (char c : csi.intermediates)
    if (c >= 0x30) return;  // parameter byte after an intermediate: malformed, dropped
  for (char c : csi.params)
    if (c >= 0x3c) return;  // a second leader: malformed
  sink.on_csi(csi);
}

void Scanner::finish_string(ScannerSink& sink, bool bel) {
  state_ = State::Ground;
  // The payload is a view of str_, so it is cleared only after the sink returns.
  sink.on_string(kind_, str_, bel, overflow_);
  str_.clear();
}

}  // namespace plaxon::vt::detail

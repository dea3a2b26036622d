#include "base/terminal_keys.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plaxon {

std::optional<std::size_t> DetachScanner::scan(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!in_paste_ && bytes[i] == kDetachKey) return i;
    step(bytes[i]);
  }
  return std::nullopt;
}

void DetachScanner::follow(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    if (matched_ == 0) {  // outside a marker: on to the next ESC
      p = static_cast<const char*>(std::memchr(p, '\x1b', static_cast<std::size_t>(end - p)));
      if (!p) return;
    }
    step(*p++);
  }
}

// Matches ESC [ 2 0 0 ~ and ESC [ 2 0 1 ~ together: they differ in one byte.
void DetachScanner::step(char c) {
  static constexpr std::string_view kPrefix = "\x1b[20";
  if (matched_ < kPrefix.size()) {
    if (c == kPrefix[matched_])
      ++matched_;
    else
      matched_ = c == '\x1b' ? 1 : 0;
    return;
  }
  if (matched_ == kPrefix.size() && (c == '0' || c == '1')) {
    kind_ = c;
    ++matched_;
    return;
  }
  if (matched_ == kPrefix.size() + 1 && c == '~') in_paste_ = kind_ == '0';
  matched_ = c == '\x1b' ? 1 : 0;
}

namespace {

// The first ESC from `p` on that the recogniser has to see, `end` when
// none. ESC [ and a byte that is neither "?", "2" nor ESC begins a sequence
// not followed, whose parameters a skip passes over as plain text would:
// such an ESC is passed (colours come in every few words of output).
const char* next_followed_escape(const char* p, const char* const end) {
#if defined(__SSE2__)
  const __m128i esc = _mm_set1_epi8('\x1b'), bracket = _mm_set1_epi8('['), question = _mm_set1_epi8('?'),
                two = _mm_set1_epi8('2');
  for (; end - p >= 18; p += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i followed =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b2, question), _mm_cmpeq_epi8(b2, esc)), _mm_cmpeq_epi8(b2, two));
    const __m128i passed = _mm_andnot_si128(followed, _mm_cmpeq_epi8(b1, bracket));
    if (const int m = _mm_movemask_epi8(_mm_andnot_si128(passed, _mm_cmpeq_epi8(b0, esc))))
      return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  for (; p != end; ++p) {
    if (*p != '\x1b') continue;
    if (end - p < 3 || p[1] != '[' || p[2] == '?' || p[2] == '2' || p[2] == '\x1b') return p;
    p += 2;
  }
  return end;
}

}  // namespace

void AltScreenTracker::scan(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    if (state_ == State::ground) {  // text: on to the next ESC that matters
      p = next_followed_escape(p, end);
      if (p == end) return;
    }
    step(*p++);
  }
}

std::string_view leave_alt_screen(int mode) {
  switch (mode) {
    case 1049:
      return "\x1b[?1049l";
    case 1047:
      return "\x1b[?1047l";
    case 47:
      return "\x1b[?47l";
    default:
      return {};
  }
}

std::string undo_title_pushes(const TitlePushes& pushes) {
  static constexpr std::string_view kForms[] = {"", ";0", ";1", ";2"};
  std::string out;
  for (std::size_t form = 0; form < pushes.size(); ++form) {
    const int n = pushes[form];
    for (int i = 0; i < std::min(n < 0 ? -n : n, kMaxTitleUndo); ++i) {
      out += n > 0 ? "\x1b[23" : "\x1b[22";
      out += kForms[form];
      out += 't';
    }
  }
  return out;
}

// A small recogniser for "ESC [ ? Pm h|l", "ESC [ 22|23 ; Ps t" (title
// push and pop) and "ESC c" (full reset); every other sequence only passes
// through.
void AltScreenTracker::step(char c) {
  switch (state_) {
    case State::ground:
      if (c == '\x1b') state_ = State::escape;
      return;
    case State::escape:
      if (c == 'c') entered_ = 0, origin_ = false;
      state_ = c == '[' ? State::csi : c == '\x1b' ? State::escape : State::ground;
      return;
    case State::csi:
      if (c == '?') {
        state_ = State::private_mode;
        number_ = 0;
        pending_ = 0;
        origin_named_ = false;
      } else if (c == '2') {
        state_ = State::window;
        op_ = 2;
      } else {
        state_ = State::skip;
        step(c);
      }
      return;
    case State::private_mode:
      if (c >= '0' && c <= '9') {
        number_ = number_ > 100000 ? number_ : number_ * 10 + static_cast<unsigned>(c - '0');
      } else if (c == ';') {
        if (number_ == 47 || number_ == 1047 || number_ == 1049) pending_ = static_cast<int>(number_);
        if (number_ == 6) origin_named_ = true;
        number_ = 0;
      } else if (c == 'h' || c == 'l') {
        if (number_ == 47 || number_ == 1047 || number_ == 1049) pending_ = static_cast<int>(number_);
        if (number_ == 6) origin_named_ = true;
        apply(c == 'h');
        state_ = State::ground;
      } else {
        state_ = c == '\x1b' ? State::escape : (c >= 0x40 && c <= 0x7e) ? State::ground : State::skip;
      }
      return;
    case State::window:  // the first parameter
      if (c >= '0' && c <= '9') {
        op_ = op_ > 1000 ? op_ : op_ * 10 + static_cast<unsigned>(c - '0');
        return;
      }
      form_ = 0;  // the second parameter absent
      number_ = 0;
      if (c == ';' && (op_ == 22 || op_ == 23)) {
        state_ = State::window_form;
        form_ = -1;
        return;
      }
      break;
    case State::window_form:  // the second
      if (c >= '0' && c <= '9') {
        number_ = number_ > 1000 ? number_ : number_ * 10 + static_cast<unsigned>(c - '0');
        form_ = number_ <= 2 ? static_cast<int>(number_) + 1 : -2;
        return;
      }
      if (form_ == -1) form_ = 0;  // "CSI 22 ; t": empty, as if absent
      if (c == ';') {
        state_ = State::window_rest;
        return;
      }
      break;
    case State::window_rest:  // a stack index, not followed
      if ((c >= '0' && c <= '9') || c == ';') return;
      break;
    case State::skip:  // parameters and intermediates of a sequence we do not follow
      if (c == '\x1b')
        state_ = State::escape;
      else if (c >= 0x40 && c <= 0x7e)
        state_ = State::ground;
      return;
  }
  // Past the parameters of a window operation.
  if (c == 't') window_op();
  state_ = c == '\x1b' ? State::escape : (c >= 0x40 && c <= 0x7e) ? State::ground : State::skip;
}

void AltScreenTracker::window_op() {
  if (form_ < 0 || (op_ != 22 && op_ != 23)) return;
  int& count = titles_[static_cast<std::size_t>(form_)];
  if (op_ == 22)
    count = std::min(count + 1, kMaxTitleUndo);
  else
    count = std::max(count - 1, -kMaxTitleUndo);
}

void AltScreenTracker::apply(bool set) {
  if (origin_named_) origin_ = set;
  origin_named_ = false;
  if (pending_ == 0) return;
  entered_ = set ? pending_ : 0;
}

}  // namespace plaxon

// Program text: printable ASCII, CR and LF are applied straight to the grid
// while nothing but plain printing can follow from them, with the cursor
// kept here (`shadow`) and handed back to libvterm as one cursor move
// before libvterm is fed anything else; all other text goes to libvterm.
#include <vterm.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "terminal_impl.hpp"

namespace plaxon::vt::detail {
namespace {

bool printable(unsigned char b) { return b >= 0x20 && b <= 0x7e; }
bool shortcut_byte(unsigned char b) { return printable(b) || b == '\r' || b == '\n'; }

/// How many of the first `limit` bytes from `p` on are printable ASCII.
size_t printable_prefix(const char* p, size_t limit) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20), above = _mm_set1_epi8(0x7e);
  for (; k + 16 <= limit; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // Signed compares: bytes from 0x80 up are negative, below 0x20 too.
    const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpgt_epi8(v, above));
    if (const int m = _mm_movemask_epi8(bad)) return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  while (k < limit && printable(static_cast<unsigned char>(p[k]))) ++k;
  return k;
}

/// Stores the `n` ASCII characters from `text` on as narrow cells in `pen`
/// with `attrs`.
void store_ascii(Cell* out, const char* text, size_t n, const Pen& pen, std::uint16_t attrs) {
  size_t x = 0;
#if defined(__SSE2__)
  // The style built in registers: stored field by field and loaded whole,
  // it would stall on the store buffer.
  const __m128 s = _mm_castsi128_ps(
      _mm_set_epi32(static_cast<int>(attrs | 1u << 16), static_cast<int>(pen.bg), static_cast<int>(pen.fg), 0));
  const __m128i zero = _mm_setzero_si128();
  auto put4 = [&](Cell* o, __m128i chars) {  // four characters, one per 32-bit lane
    const __m128 c = _mm_castsi128_ps(chars);
    _mm_storeu_ps(reinterpret_cast<float*>(o), _mm_move_ss(s, c));
    _mm_storeu_ps(reinterpret_cast<float*>(o + 1), _mm_move_ss(s, _mm_shuffle_ps(c, c, 1)));
    _mm_storeu_ps(reinterpret_cast<float*>(o + 2), _mm_move_ss(s, _mm_shuffle_ps(c, c, 2)));
    _mm_storeu_ps(reinterpret_cast<float*>(o + 3), _mm_move_ss(s, _mm_shuffle_ps(c, c, 3)));
  };
  for (; x + 8 <= n; x += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + x));
    const __m128i words = _mm_unpacklo_epi8(bytes, zero);
    put4(out + x, _mm_unpacklo_epi16(words, zero));
    put4(out + x + 4, _mm_unpackhi_epi16(words, zero));
  }
  auto four_at = [&](size_t at) {
    std::uint32_t four;
    std::memcpy(&four, text + at, sizeof four);
    const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(four));
    put4(out + at, _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
  };
  if (x + 4 <= n) {
    four_at(x);
    x += 4;
  }
  // The last one to three: the four cells that end the run, stored again
  // where they overlap.
  if (x < n && n >= 4) {
    four_at(n - 4);
    x = n;
  }
#endif
  for (; x < n; ++x) {
    Cell c;
    c.ch = static_cast<unsigned char>(text[x]);
    c.fg = pen.fg;
    c.bg = pen.bg;
    c.attrs = attrs;
    out[x] = c;
  }
}

/// Whether `text`, C0 controls at its end aside, ends inside a UTF-8
/// sequence (or might: continuation bytes without their lead count as
/// unfinished); none when it holds nothing but C0 controls.
std::optional<bool> ends_mid_sequence(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (static_cast<unsigned char>(text.back()) < 0x80) return false;
  const size_t n = text.size();
  for (size_t back = 1; back <= std::min<size_t>(n, 6); ++back) {
    const auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xc0) == 0x80) continue;  // continuation
    const size_t len = b < 0x80 ? 1 : b < 0xc0 ? 0 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : b < 0xf8 ? 4 : b < 0xfc ? 5 : 6;
    return len > back;
  }
  return true;
}

/// The character of the whole, shortest-form UTF-8 sequence at `p` (of
/// `n` bytes), with its length in `len`; 0 for anything else.
std::uint32_t decode_utf8(const unsigned char* p, size_t n, size_t* len) {
  const unsigned char b = p[0];
  const size_t k = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  if (b < 0xc2 || b > 0xf4 || k > n) return 0;
  std::uint32_t cp = b & (0x7f >> k);
  for (size_t x = 1; x < k; ++x) {
    if ((p[x] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (p[x] & 0x3f);
  }
  if ((k == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (k == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  *len = k;
  return cp;
}

}  // namespace

void TerminalImpl::feed_vterm(std::string_view bytes) {
  vterm_text_open = false;
  if (bytes.empty()) return;
  if (shadow.active) flush_cursor();
  vterm_input_write(vt, bytes.data(), bytes.size());
  // A C1 control that still reaches libvterm (an invalid sequence around
  // controls) is a character of width -1 to it and can leave the cursor left
  // of the screen: a carriage return puts it back on the first column.
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  if (pos.col < 0) vterm_input_write(vt, "\r", 1);
}

void TerminalImpl::flush_cursor() {
  if (!shadow.active) return;
  shadow.active = false;
  const auto g = std::exchange(last_text_glyph, {});
  if (!g.valid) {
    // Nothing stored and the cursor not moved: libvterm needs nothing.
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    if (pos.row == shadow.row && pos.col == shadow.col) return;
  }
  vterm_text_open = false;
  // libvterm joins a combining character to the last glyph it printed when
  // the cursor stands right after that glyph, wherever the cursor went in
  // between. So the last glyph stored without libvterm is printed through it
  // again where it was stored, and then the cursor moves: libvterm's last
  // glyph is the true one however the output was cut. The grid keeps what
  // it holds.
  std::array<char, 64> seq;
  auto cup = [](char* p, int row, int col) {  // at most 24 bytes
    *p++ = '\x1b';
    *p++ = '[';
    p = std::to_chars(p, p + 10, row + 1).ptr;
    *p++ = ';';
    p = std::to_chars(p, p + 10, col + 1).ptr;
    *p++ = 'H';
    return p;
  };
  char* p = seq.data();
  if (g.valid) {
    p = cup(p, g.row, g.col);
    std::string glyph;
    append_utf8(glyph, g.ch);
    p = std::copy(glyph.begin(), glyph.end(), p);
  }
  p = cup(p, shadow.row, shadow.col);
  const auto n = static_cast<size_t>(p - seq.data());
  if (!g.valid) {
    vterm_input_write(vt, seq.data(), n);
    return;
  }
  Buffer& b = active();
  const Cell c = std::as_const(b).at(g.row, g.col);
  // Still there (the same glyph again in the cell's style changes nothing),
  // or moved by a scroll since: then the row is put back as it is.
  const bool there = c.ch == g.ch;
  std::optional<Row> row;
  if (!there) row = b.line(g.row);
  const Pen kept = pen;
  const bool kept_conceal = conceal;
  pen = Pen{c.fg, c.bg, static_cast<std::uint16_t>(c.attrs & ~attr::kConceal)};
  conceal = (c.attrs & attr::kConceal) != 0;
  const std::uint8_t was_dirty = row_dirty[static_cast<size_t>(g.row)];
  const Dirty was = dirty;
  vterm_input_write(vt, seq.data(), n);
  pen = kept;
  conceal = kept_conceal;
  if (row) b.line(g.row) = std::move(*row);
  row_dirty[static_cast<size_t>(g.row)] = was_dirty;
  dirty = was;
}

void TerminalImpl::cursor_pos(int* row, int* col) const {
  if (shadow.active) {
    *row = shadow.row;
    *col = shadow.col;
    return;
  }
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  *row = pos.row;
  *col = pos.col;
}

bool TerminalImpl::shortcuts_allowed() const {
  // Origin mode is left out so that the cursor handed back is absolute.
  // A screen narrower than a wide glyph is libvterm's alone.
  return text_shortcuts && text_state.plain() && !insert_mode && !mode(6) && active().cols >= 2;
}

RowText* TerminalImpl::start_or_end_text(Buffer& b, int row, int col) {
  // Only lines of the primary screen are kept once they leave it, and the
  // texts are made once the screen has scrolled a line into the scrollback.
  if (alt_active || scrollback_max == 0 || (!b.holds_texts() && scrollback.empty())) return nullptr;
  RowText* packed = b.text(row);
  if (!packed) return nullptr;
  if (packed->valid && packed->cells == col) return packed;
  if (col == 0 && b.line(row).used == 0) {
    packed->restart();
    return packed;
  }
  packed->valid = false;
  return nullptr;
}

size_t TerminalImpl::apply_text(std::string_view text, size_t i, bool with_sgr) {
  const size_t n = text.size();
  if (pending_wrap || vterm_mid_glyph) return i;
  Buffer& b = active();
  if (!shadow.active) {
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    if (pos.row < 0 || pos.row >= b.height() || pos.col < 0 || pos.col >= b.cols) return i;
    shadow = {true, pos.row, pos.col};
  }
  int& row = shadow.row;
  int& col = shadow.col;
  // The cursor's row, its packed text (none, or not holding) and whether it
  // was marked dirty, looked up once until a line feed leaves it.
  Row* line = nullptr;
  RowText* packed = nullptr;
  auto extend_text = [&]() -> RowText* {
    if (packed && packed->valid && packed->cells == col) return packed;
    packed = start_or_end_text(b, row, col);
    return packed;
  };
  auto use_row = [&]() -> Row& {
    if (!line) {
      line = &b.text_row(row, 0);
      packed = b.made_text(row);
      mark_dirty(row);
    }
    return *line;
  };
  while (i < n) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (printable(ch)) {
      // Stop short of the last column: the wrap there is libvterm's to make.
      const size_t room = static_cast<size_t>(std::max(b.cols - 1 - col, 0));
      const size_t k = printable_prefix(text.data() + i, std::min(n - i, room));
      if (k == 0) return i;
      Row& cur = use_row();
      const int end = col + static_cast<int>(k);
      // The cells written and the one after them, looked at for a wide glyph.
      if (cur.cells.size() <= static_cast<size_t>(end)) b.text_row(row, static_cast<size_t>(end) + 1);
      RowText* const extended = extend_text();
      if (cur.cells[col].ch == kWideTail && col > 0) cur.cells[col - 1] = erased_cell(Pen{.bg = cur.cells[col - 1].bg});
      if (cur.cells[end - 1].width == 2 && end < b.cols) cur.cells[end] = erased_cell(Pen{.bg = cur.cells[end].bg});
      vterm_text_open = false;
      const auto attrs = static_cast<std::uint16_t>(pen.attrs | (conceal ? attr::kConceal : 0));
      store_ascii(cur.cells.data() + col, text.data() + i, k, pen, attrs);
      if (extended) extended->append_ascii(text.data() + i, k, pen.fg, pen.bg, attrs);
      cur.touch(static_cast<size_t>(end));
      col = end;
      i += k;
      last_glyph[0] = static_cast<unsigned char>(text[i - 1]);
      last_glyph_len = 1;
      last_text_glyph = {true, row, end - 1, last_glyph[0]};
      continue;
    }
    if (ch >= 0x80) {
      // A character libvterm printed alone before, with the width it gave
      // it, stored as libvterm would; short of the last column again.
      size_t len = 0;
      const std::uint32_t glyph[2] = {decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + i, n - i, &len),
                                      0};
      const int w = glyph[0] ? glyph_widths.find(glyph[0]) : 0;
      if (w == 0 || col + w > b.cols - 1) return i;
      vterm_text_open = false;
      use_row();
      RowText* const extended = extend_text();
      put_glyph(glyph, w, row, col, false);  // ends the row's text
      if (extended) {
        extended->valid = true;
        extended->append_glyph(glyph[0], w, pen.fg, pen.bg,
                               static_cast<std::uint16_t>(pen.attrs | (conceal ? attr::kConceal : 0)));
      }
      last_text_glyph = {true, row, col, glyph[0]};
      col += w;
      i += len;
      continue;
    }
    if (ch == '\r') {
      col = 0;
    } else if (ch == '\n') {
      if (region_unsure) return i;
      const int bottom = scroll_bottom < 0 ? b.height() : scroll_bottom;
      if (row == bottom - 1)
        scroll_rect(scroll_top, bottom, 0, b.cols, 1, 0);
      else if (row + 1 < b.height())
        ++row;
      if (newline_mode) col = 0;
      line = nullptr;
    } else if (ch == 0x1b && with_sgr) {
      const size_t after = apply_plain_sgr(text, i);
      if (after == i) return i;
      i = after;
      continue;
    } else {
      return i;
    }
    vterm_text_open = false;
    ++i;
  }
  return i;
}

size_t TerminalImpl::apply_plain_sgr(std::string_view bytes, size_t i) {
  // A whole SGR of digits and ';' only; anything else is the scanner's.
  const size_t n = bytes.size();
  if (i + 2 >= n || bytes[i + 1] != '[') return i;
  if (bytes[i + 2] == 'm' || (bytes[i + 2] == '0' && i + 3 < n && bytes[i + 3] == 'm')) {  // the usual reset
    pen = Pen{};
    conceal = false;
    vterm_pen_stale = true;
    vterm_text_open = false;
    return i + (bytes[i + 2] == 'm' ? 3 : 4);
  }
  // One parameter of one or two digits, the most common form, without the
  // general parser.
  if (const auto d0 = static_cast<unsigned char>(bytes[i + 2] - '0'); d0 <= 9 && i + 3 < n) {
    const auto d1 = static_cast<unsigned char>(bytes[i + 3] - '0');
    const size_t digits = d1 <= 9 ? 2 : 1;
    if (i + 2 + digits < n && bytes[i + 2 + digits] == 'm' && apply_one_sgr(digits == 2 ? d0 * 10 + d1 : d0)) {
      vterm_text_open = false;
      return i + 3 + digits;
    }
  }
  const char* m = apply_sgr_until(bytes.data() + i + 2, bytes.data() + n, 'm');
  if (!m) return i;
  vterm_text_open = false;
  return static_cast<size_t>(m - bytes.data()) + 1;
}

size_t TerminalImpl::apply_plain(std::string_view bytes) {
  // What on_text and on_csi would do with the same bytes, without the
  // scanner: nothing is pending that they would settle first.
  if (!utf8_tail.empty() || pending_wrap || phantom_seen || !shortcuts_allowed()) return 0;
  return apply_text(bytes, 0, true);
}

void TerminalImpl::on_text(std::string_view bytes) {
  if (!utf8_tail.empty() && !bytes.empty()) {
    // The rest of a character cut at the end of the last output, with the
    // byte after it, goes to libvterm in one write with its start.
    size_t k = 0;
    while (k < bytes.size() && static_cast<unsigned char>(bytes[k]) >= 0x80) ++k;
    k = std::min(bytes.size(), k + 1);
    std::string head = std::exchange(utf8_tail, {});
    head.append(bytes.substr(0, k));
    text_segment(head);
    bytes.remove_prefix(k);
  }
  text_segment(bytes);
  sync_phantom();
}

void TerminalImpl::release_utf8_tail() {
  if (utf8_tail.empty()) return;
  feed_vterm(utf8_tail);
  utf8_tail.clear();
  vterm_mid_glyph = true;
}

void TerminalImpl::text_segment(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const bool allowed = shortcuts_allowed();
    if (allowed) {
      i = apply_text(bytes, i);
      if (i == n) break;
    }
    // Up to the next byte the shortcut may take (all of the rest while it
    // is off); the byte it just refused goes to libvterm in any case.
    size_t j = allowed ? i + 1 : n;
    for (;;) {
      while (j < n && !shortcut_byte(static_cast<unsigned char>(bytes[j]))) ++j;
      // libvterm ends an unfinished UTF-8 sequence only with the byte after
      // it in the same write (C0 controls between keep it open).
      if (j < n && ends_mid_sequence(bytes.substr(i, j - i)).value_or(false)) {
        ++j;
        continue;
      }
      break;
    }
    std::string_view part = bytes.substr(i, j - i);
    i = j;
    if (i == n && static_cast<unsigned char>(part.back()) >= 0x80 && ends_mid_sequence(part).value_or(false)) {
      // A character cut by the end of the output waits for its rest:
      // libvterm mangles one whose bytes come in separate writes.
      size_t lead = part.size();
      while (lead > 0 && part.size() - lead < 6 && (static_cast<unsigned char>(part[lead - 1]) & 0xc0) == 0x80) --lead;
      if (lead > 0 && static_cast<unsigned char>(part[lead - 1]) >= 0xc0) {
        utf8_tail.assign(part.substr(lead - 1));
        part = part.substr(0, lead - 1);
      }
    }
    feed_text(part);
    for (char c : part) {
      if (c == 0x0e)
        text_state.gl = 1;  // SO
      else if (c == 0x0f)
        text_state.gl = 0;  // SI
    }
    vterm_mid_glyph = ends_mid_sequence(part).value_or(vterm_mid_glyph);
  }
}

void TerminalImpl::feed_text(std::string_view part) {
  // libvterm joins a combining character to the glyph before it when both
  // come in one write, or when the cursor stands right after that glyph;
  // at the end of a row the cursor stays on the glyph, and a combining
  // character in a later write went to the next row. Text that continues
  // libvterm's last input then gets that glyph again in front, so that
  // where the output was cut does not matter.
  if (part.empty()) return;
  const bool open = std::exchange(vterm_text_open, false);
  std::string again;
  if (open && !part.empty() && static_cast<unsigned char>(part[0]) >= 0x20 && part[0] != 0x7f)
    again = edge_glyph_again();
  // libvterm decodes a run of text in the set its first byte calls for:
  // ASCII after a UTF-8 character in the same write missed the character
  // set in GL (DEC graphics...), ASCII in a write of its own did not. Under
  // such a set each ASCII run after a whole UTF-8 character gets its own.
  std::uint8_t gl = text_state.gl;  // as SO and SI in the text set it
  auto write = [&](std::string_view bytes) {
    std::string joined;
    if (!again.empty()) {
      joined = std::exchange(again, {});
      joined.append(bytes);
      bytes = joined;
    }
    for (size_t k = 0; k < bytes.size(); ++k) {
      const auto b = static_cast<unsigned char>(bytes[k]);
      if (b == 0x0e || b == 0x0f) gl = b == 0x0e ? 1 : 0;
      if (k == 0 || b < 0x20 || b >= 0x7f || text_state.sets[gl] == 'B' ||
          static_cast<unsigned char>(bytes[k - 1]) < 0x80 || ends_mid_sequence(bytes.substr(0, k)).value_or(true))
        continue;
      feed_vterm(bytes.substr(0, k));
      bytes.remove_prefix(k);
      k = 0;
    }
    feed_vterm(bytes);
  };
  // libvterm takes a C1 control written in UTF-8 (U+0080 to U+009F) for a
  // character of width -1 and moves the cursor back, off the screen at the
  // left edge: such controls are dropped.
  size_t at = 0;
  for (size_t k = part.find('\xc2'); k != std::string_view::npos && k + 1 < part.size(); k = part.find('\xc2', k + 1)) {
    const auto next = static_cast<unsigned char>(part[k + 1]);
    if (next < 0x80 || next > 0x9f) continue;
    write(part.substr(at, k - at));
    at = k + 2;
  }
  write(part.substr(at));
  // A glyph from an ASCII byte in another set, or a single shift's, ends
  // its run in libvterm: then a combining character after it never joined.
  const auto last = static_cast<unsigned char>(part.back());
  const auto first = static_cast<unsigned char>(part[0]);
  const bool shifted_alone = std::exchange(single_shift, false) && part.size() == (first < 0xc0   ? 1u
                                                                                   : first < 0xe0 ? 2u
                                                                                   : first < 0xf0 ? 3u
                                                                                                  : 4u);
  vterm_text_open = at < part.size() && last >= 0x20 && last != 0x7f && (last >= 0x80 || text_state.sets[gl] == 'B') &&
                    !shifted_alone && !ends_mid_sequence(part).value_or(true);
}

std::string TerminalImpl::edge_glyph_again() const {
  // Nothing happened since libvterm printed the glyph, so the cursor on it
  // means that it could not move past it; the glyph goes again where it is,
  // in the same pen, after a column move that leaves the pending wrap.
  const VtermGlyph& g = vterm_glyph;
  VTermPos pos;
  vterm_state_get_cursorpos(state, &pos);
  if (g.n == 0 || g.width <= 0 || pos.row != g.row || pos.col != g.col) return {};
  std::string out = "\x1b[" + std::to_string(g.col + 1) + "G";
  for (int i = 0; i < g.n; ++i) append_utf8(out, g.chars[static_cast<size_t>(i)]);
  return out;
}

}  // namespace plaxon::vt::detail

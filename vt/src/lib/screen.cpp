// Screen store: libvterm's state callbacks applied to our buffers, the
// scrollback kept through full-width scrolls of the primary screen, and
// resizing (no reflow: rows are cut or padded, lines move between the
// screen and the scrollback at the top).
#include <sys/mman.h>
#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pen_sgr.hpp"
#include "terminal_impl.hpp"

namespace plaxon::vt::detail {
namespace {

// Keeps the grid that libvterm's state layer draws on: the callbacks find the TerminalImpl through
// the user pointer and change the pen, the cursor flags or the active buffer. Glyphs reach
// put_glyph, scrolls reach scroll_rect, and lines leaving the top of the primary screen are packed
// into the scrollback by push_line. TerminalImpl::resize goes through vterm_set_size, which calls
// back into resize_buffers, so both sides change size together. Every path must keep wide
// characters whole, as a head and its tail, and the pending wrap in step with the cursor.
TerminalImpl* self(void* user) { return static_cast<TerminalImpl*>(user); }

CellColor convert_color(const VTermColor& c) {
  // Tested first: libvterm marks a default with a flag on top of an ordinary indexed or RGB
  // colour, which the later tests would match.
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return kDefaultColor;
  if (VTERM_COLOR_IS_INDEXED(&c)) return palette_color(c.indexed.idx);
  return direct_color(c.rgb.red, c.rgb.green, c.rgb.blue);
}

void set_bit(std::uint16_t& attrs, std::uint16_t bit, bool on) { attrs = on ? (attrs | bit) : (attrs & ~bit); }

int cb_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  TerminalImpl* t = self(user);
  // A character printed alone, with the width libvterm gives it, can be
  // stored without libvterm from now on.
  const std::uint32_t c = info->chars[0];
  // ASCII, surrogates, values past Unicode and combined characters are not learnt, nor is a width
  // other than 1 or 2.
  if (c >= 0x80 && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff) && info->chars[1] == 0 &&
      (info->width == 1 || info->width == 2))
    t->glyph_widths.learn(c, info->width);
  auto& g = t->vterm_glyph;
  g = {pos.row, pos.col, info->width, {}, 0};
  for (; g.n < kMaxChars && info->chars[g.n]; ++g.n) g.chars[static_cast<size_t>(g.n)] = info->chars[g.n];
  t->put_glyph(info->chars, info->width, pos.row, pos.col, info->protected_cell);
  return 1;
}

int cb_movecursor(VTermPos pos, VTermPos, int visible, void* user) {
  TerminalImpl* t = self(user);
  // A wrap stays pending only while the cursor is where the last glyph left it; a move elsewhere
  // cancels it.
  if (t->pending_wrap && (pos.row != t->wrap_row || pos.col != t->wrap_col)) t->pending_wrap = false;
  t->cursor_visible = visible != 0;
  return 1;
}

int cb_scrollrect(VTermRect r, int down, int right, void* user) {
  // Returning 1 tells libvterm that the scroll is done; otherwise it would do it again through
  // moverect and erase.
  self(user)->scroll_rect(r.start_row, r.end_row, r.start_col, r.end_col, down, right);
  return 1;
}

int cb_moverect(VTermRect dest, VTermRect src, void* user) {
  self(user)->move_rect(dest.start_row, dest.end_row, dest.start_col, dest.end_col, src.start_row, src.start_col);
  return 1;
}

int cb_erase(VTermRect r, int selective, void* user) {
  self(user)->erase_rect(r.start_row, r.end_row, r.start_col, r.end_col, selective != 0);
  return 1;
}

int cb_initpen(void* user) {
  self(user)->pen = Pen{};
  return 1;
}

int cb_setpenattr(VTermAttr a, VTermValue* v, void* user) {
  Pen& p = self(user)->pen;
  switch (a) {
    case VTERM_ATTR_BOLD:
      set_bit(p.attrs, attr::kBold, v->boolean);
      break;
    case VTERM_ATTR_UNDERLINE:
      // The old style is cleared before the new one goes into its two-bit field, or the two would
      // mix.
      p.attrs =
          (p.attrs & ~attr::kUnderlineMask) | ((static_cast<std::uint16_t>(v->number) & 3) << attr::kUnderlineShift);
      break;
    case VTERM_ATTR_ITALIC:
      set_bit(p.attrs, attr::kItalic, v->boolean);
      break;
    case VTERM_ATTR_BLINK:
      set_bit(p.attrs, attr::kBlink, v->boolean);
      break;
    case VTERM_ATTR_REVERSE:
      set_bit(p.attrs, attr::kReverse, v->boolean);
      break;
    case VTERM_ATTR_STRIKE:
      set_bit(p.attrs, attr::kStrike, v->boolean);
      break;
    case VTERM_ATTR_FONT:
      p.attrs = (p.attrs & ~attr::kFontMask) | ((static_cast<std::uint16_t>(v->number) & 15) << attr::kFontShift);
      break;
    case VTERM_ATTR_FOREGROUND:
      p.fg = convert_color(v->color);
      break;
    case VTERM_ATTR_BACKGROUND:
      p.bg = convert_color(v->color);
      break;
    default:
      break;
  }
  return 1;
}

int cb_settermprop(VTermProp prop, VTermValue* v, void* user) {
  TerminalImpl* t = self(user);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      t->cursor_visible = v->boolean != 0;
      break;
    case VTERM_PROP_ALTSCREEN:
      t->switch_screen(v->boolean != 0);
      break;
    default:
      break;
  }
  return 1;
}

int cb_bell(void*) { return 1; }

int cb_resize(int rows, int cols, VTermPos* delta, void* user) {
  // libvterm moves its own cursor by this delta, so it must match the rows that shift at the top.
  self(user)->resize_buffers(rows, cols, &delta->row);
  return 1;
}

int cb_setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

// libvterm keeps the pointer to this table, so it has to outlive every terminal.
const VTermStateCallbacks kStateCallbacks = {
    .putglyph = cb_putglyph,
    .movecursor = cb_movecursor,
    .scrollrect = cb_scrollrect,
    .moverect = cb_moverect,
    .erase = cb_erase,
    .initpen = cb_initpen,
    .setpenattr = cb_setpenattr,
    .settermprop = cb_settermprop,
    .bell = cb_bell,
    .resize = cb_resize,
    .setlineinfo = cb_setlineinfo,
};

void output_callback(const char* s, size_t len, void* user) { self(user)->pty_write(std::string_view(s, len)); }

}  // namespace

// Turns a cell's characters into one number: a single character is itself, and several become a
// table index with kClusterBit set. Equal sequences share an index.
std::uint32_t Clusters::intern(const std::uint32_t* chars, int n) {
  if (n <= 0) return 0;
  if (n == 1) return chars[0];
  std::u32string key(reinterpret_cast<const char32_t*>(chars), static_cast<size_t>(std::min(n, kMaxChars)));
  if (auto it = index_.find(key); it != index_.end()) return kClusterBit | it->second;
  // With the table full, the base character is kept and its combining marks are lost.
  if (table_.size() >= kMax) return chars[0];
  const auto id = static_cast<std::uint32_t>(table_.size());
  // Copied here first, because the next line moves the key away.
  table_.push_back(key);
  index_.emplace(std::move(key), id);
  return kClusterBit | id;
}

// Undoes intern. Empty cells and wide tails give 0 characters; a cluster needs the same table that
// made its index.
int Clusters::expand(std::uint32_t ch, std::uint32_t out[kMaxChars]) const {
  if (ch == 0 || ch == kWideTail) return 0;
  if (!(ch & kClusterBit)) {
    out[0] = ch;
    return 1;
  }
  const std::u32string& s = table_[ch & ~kClusterBit];
  for (size_t i = 0; i < s.size(); ++i) out[i] = s[i];
  return static_cast<int>(s.size());
}

namespace {

// Seven bits a byte, lowest first, with the top bit set on all but the last: 0xAC 0x02 is 44 + 2 *
// 128 = 300. There is no end check, so the bytes must be what assign wrote.
std::uint64_t get_varint(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

std::uint32_t get_u32(const std::uint8_t*& p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  p += 4;
  return v;
}

using packing::kHasAttrs;
using packing::kHasBg;
using packing::kHasFg;
using packing::put_u32;
using packing::put_varint;
// The worst case for one cell: marker and tag, attributes, two colours, the wide marker and the
// longest varint. It lets assign size its buffer once and write without checks.
constexpr size_t kMaxCellBytes = 2 + 3 + 4 + 4 + 1 + 10;  // style change, then a wide glyph

}  // namespace

// Packs the first cells of a row as varints: 0 starts a style change, 1 is a wide tail, 2 comes
// before a wide character, and anything else is a narrow character plus 3. So 'A' (65) is 68 and
// an empty cell is 3. unpack must read the same scheme.
void PackedLine::assign(const Row& row, size_t cells) {
  cells_ = static_cast<std::uint16_t>(std::min<size_t>({cells, row.cells.size(), 0xffff}));
  mark_ = row.mark;
  wrapped_ = row.wrapped;
  thread_local std::vector<std::uint8_t> buf;
  if (buf.size() < cells_ * kMaxCellBytes) buf.resize(cells_ * kMaxCellBytes);
  // Locals throughout: the byte stores below may alias any member.
  const Cell* p = row.cells.data();
  const Cell* const end = p + cells_;
  std::uint8_t* out = buf.data();
  // The current style as a cell holds it: colours in one word, then attrs
  // with width 1; a narrow cell in that style is one byte.
  std::uint64_t colors = 0;
  // Laid out as attrs, width and the spare byte lie in a cell, so one 32-bit compare checks both
  // style and width.
  std::uint32_t narrow = 1u << 16;
  while (p != end) {
    for (; p != end; ++p) {
      std::uint64_t cc;
      std::uint32_t rest;
      std::memcpy(&cc, &p->fg, sizeof cc);
      std::memcpy(&rest, &p->attrs, sizeof rest);
      // Below 0x7d the character plus 3 stays under 0x80 and fits one varint byte.
      if (cc != colors || rest != narrow || p->ch >= 0x7d) break;
      *out++ = static_cast<std::uint8_t>(p->ch + 3);
    }
    if (p == end) break;
    const Cell c = *p++;
    // Width is left out here: a wide cell in the current style needs no style change.
    if (c.fg != static_cast<std::uint32_t>(colors) || c.bg != static_cast<std::uint32_t>(colors >> 32) ||
        c.attrs != static_cast<std::uint16_t>(narrow)) {
      std::memcpy(&colors, &c.fg, sizeof colors);
      narrow = c.attrs | (1u << 16);
      out = packing::put_style(out, c.fg, c.bg, c.attrs);
    }
    if (c.ch < 0x7d && c.width == 1) {
      *out++ = static_cast<std::uint8_t>(c.ch + 3);
    } else if (c.width == 2) {
      *out++ = 2;
      out = put_varint(out, c.ch);
    } else if (c.ch == kWideTail) {
      *out++ = 1;
    } else {
      out = put_varint(out, std::uint64_t(c.ch) + 3);
    }
  }
  // The scratch buffer stays with the thread; the line gets a copy of just the bytes used.
  keep(buf.data(), static_cast<std::uint32_t>(out - buf.data()));
}

void PackedLine::keep(const std::uint8_t* bytes, std::uint32_t size) {
  size_ = size;
  // A kept buffer serves unless it is more than twice what the line needs.
  if (size_ > capacity_ || size_ < capacity_ / 2) {
    capacity_ = size_;
    data_ = size_ > 0 ? std::make_unique_for_overwrite<std::uint8_t[]>(size_) : nullptr;
  }
  if (size_ > 0) std::memcpy(data_.get(), bytes, size_);
}

// The text is packed already, so its bytes are only copied; mark and wrapped still come from the
// row.
void PackedLine::assign(const RowText& text, const Row& row) {
  cells_ = text.cells;
  mark_ = row.mark;
  wrapped_ = row.wrapped;
  keep(text.bytes, text.size);
}

Row PackedLine::unpack() const {
  Row row;
  row.mark = mark_;
  row.wrapped = wrapped_;
  row.cells.resize(cells_);
  row.touch_all();
  const std::uint8_t* p = data_.get();
  // Carries over from cell to cell, as only changes are stored; it starts plain, as assign does.
  Cell style;
  for (size_t i = 0; i < cells_; ++i) {
    std::uint64_t v = get_varint(p);
    if (v == 0) {
      const std::uint8_t tag = *p++;
      // A part missing from the tag goes back to 0 and does not keep its former value. The order
      // of attributes, foreground and background is fixed.
      style.attrs = (tag & kHasAttrs) ? static_cast<std::uint16_t>(get_varint(p)) : 0;
      style.fg = (tag & kHasFg) ? get_u32(p) : 0;
      style.bg = (tag & kHasBg) ? get_u32(p) : 0;
      v = get_varint(p);
    }
    Cell& c = row.cells[i];
    // Also resets the width, since style never has its own width changed.
    c = style;
    if (v == 2) {
      c.width = 2;
      c.ch = static_cast<std::uint32_t>(get_varint(p));
    } else {
      c.ch = v == 1 ? kWideTail : static_cast<std::uint32_t>(v - 3);
    }
  }
  return row;
}

// Finds the length up to the last cell that is not blank, counting blanks inside the line. Cells
// from row.used on are taken as blank, so the search starts there and goes backwards.
size_t used_cells(const Row& row) {
  const Cell* cells = row.cells.data();
  size_t n = row.used;
#if defined(__SSE2__)
  // A blank cell: zero bytes but width (byte 14), `unused` (byte 15) aside.
  const __m128i blank = _mm_set_epi32(0x00010000, 0, 0, 0);
  // Compares four 16-byte cells at once; a result byte is set only if it matches in all four.
  auto four_blank = [&](const Cell* from) {
    const auto* q = reinterpret_cast<const __m128i*>(from);
    return _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q), blank), _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), blank)),
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), blank), _mm_cmpeq_epi8(_mm_loadu_si128(q + 3), blank)));
  };
  // Blocks of eight, then four, then single cells: with used at 20 and the last text in cell 9, n
  // goes 20, 12, 11, 10.
  for (; n >= 8; n -= 8)
    if ((_mm_movemask_epi8(_mm_and_si128(four_blank(cells + n - 8), four_blank(cells + n - 4))) & 0x7fff) != 0x7fff)
      break;
  for (; n >= 4; n -= 4)
    if ((_mm_movemask_epi8(four_blank(cells + n - 4)) & 0x7fff) != 0x7fff) break;
  while (n > 0) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + n - 1));
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(c, blank)) & 0x7fff) != 0x7fff) break;
    --n;
  }
#else
  while (n > 0 && cells[n - 1].blank()) --n;
#endif
  return n;
}

void fill_cells(Cell* out, size_t n, const Cell& value) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&value));
  auto* o = reinterpret_cast<__m128i*>(out);
  size_t i = 0;
  // One 16-byte vector is one cell, so i counts cells; the unaligned store accepts any start
  // address.
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_si128(o + i, v);
    _mm_storeu_si128(o + i + 1, v);
    _mm_storeu_si128(o + i + 2, v);
    _mm_storeu_si128(o + i + 3, v);
  }
  for (; i < n; ++i) _mm_storeu_si128(o + i, v);
#else
  std::fill_n(out, n, value);
#endif
}

// A new line at the end, packed by `assign`; once the limit is reached the
// oldest line's buffer takes it.
template <class Assign>
void Scrollback::push_with(size_t limit, Assign assign) {
  // A limit of 0 means no history, so lines kept under an earlier limit go too.
  if (limit == 0) {
    lines_.clear();
    return;
  }
  if (lines_.size() < limit) {
    lines_.emplace_back();
    assign(lines_.back());
    return;
  }
  while (lines_.size() > limit) lines_.pop_front();
  // Reached with exactly `limit` lines, after any surplus from a lowered limit is gone. Moving the
  // oldest line out and in again keeps the count and saves an allocation when its buffer fits.
  PackedLine line = std::move(lines_.front());
  lines_.pop_front();
  assign(line);
  lines_.push_back(std::move(line));
}

void Scrollback::push(const Row& row, size_t cells, size_t limit) {
  push_with(limit, [&](PackedLine& line) { line.assign(row, cells); });
}

void Scrollback::push_text(const Row& row, const RowText& text, size_t limit) {
  push_with(limit, [&](PackedLine& line) { line.assign(text, row); });
}

// Removes the newest line and gives it back as a row. The scrollback must not be empty; the caller
// checks.
Row Scrollback::take_back() {
  Row row = lines_.back().unpack();
  lines_.pop_back();
  return row;
}

std::vector<Row> Scrollback::unpack_all() const {
  std::vector<Row> out;
  out.reserve(lines_.size());
  for (const PackedLine& line : lines_) out.push_back(line.unpack());
  return out;
}

void Buffer::reset(int r, int c) {
  cols = c;
  // Rows start without cells, so an untouched row costs no cell storage.
  rows_.assign(static_cast<size_t>(r), Row{});
  top_ = 0;
  release_texts();
}

MappedBlock::MappedBlock(size_t bytes) {
  // A length of 0 is not a valid mapping, so it counts as failed; a failed block stays empty,
  // which the owner has to test.
  void* p = bytes > 0 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
  if (p == MAP_FAILED) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = bytes;
}

void MappedBlock::reset() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// A row first written short (a prompt) holds a few cells; one that grows
// past them takes its whole width at once, in a block of that size.
void Buffer::grow(Row& x, size_t reach) {
  constexpr size_t kFirstCells = 16;
  const size_t width = static_cast<size_t>(cols);
  // At 80 columns a first write within 16 cells gives 16, and a later one at column 20 gives 80; a
  // 10-column screen gets 10 at once.
  const size_t n = std::min(x.cells.empty() && reach <= kFirstCells ? kFirstCells : width, width);
  // Reserving first asks for this size alone, where resize could round the capacity up.
  x.cells.reserve(n);
  x.cells.resize(n);
}

void Buffer::make_texts() {
  // Room for a line of twice as many bytes as cells: plain text in a few
  // styles, some wide characters.
  const size_t capacity = std::clamp<size_t>((2 * static_cast<size_t>(cols) + 15) & ~size_t{15}, 64, 0xfff0);
  const size_t n = rows_.size();
  // The old block is unmapped first, so the two never exist together.
  texts_.reset();
  texts_ = MappedBlock(n * (sizeof(RowText) + capacity));
  if (!texts_) return;
  texts_rows_ = n;
  texts_cols_ = cols;
  // One block holds all the RowText headers, then each row's byte area in the same order.
  std::uint8_t* bytes = texts_.get() + n * sizeof(RowText);
  for (size_t i = 0; i < n; ++i) {
    RowText* t = new (texts_.get() + i * sizeof(RowText)) RowText;
    t->bytes = bytes + i * capacity;
    t->capacity = static_cast<std::uint16_t>(capacity);
  }
}

TerminalImpl::TerminalImpl() = default;

TerminalImpl::~TerminalImpl() {
  if (vt) vterm_free(vt);
}

// Returns false if libvterm cannot be created, and must succeed before other calls use vt or
// state.
bool TerminalImpl::init(int rows, int cols) {
  vt = vterm_new(rows, cols);
  if (!vt) return false;
  vterm_set_utf8(vt, 1);
  // The buffer and dirty flags need their size before vterm_state_reset below, which already
  // erases the screen through the callbacks.
  primary.reset(rows, cols);  // the alternate screen is made when entered
  row_dirty.assign(static_cast<size_t>(rows), 1);
  state = vterm_obtain_state(vt);
  vterm_state_set_callbacks(state, &kStateCallbacks, this);
  vterm_output_set_callback(vt, output_callback, this);
  vterm_state_reset(state, 1);
  mark_all_dirty();
  return true;
}

bool TerminalImpl::resize(int rows, int cols) {
  if (rows <= 0 || cols <= 0) return false;
  flush_cursor();
  pending_wrap = false;
  vterm_text_open = false;
  // The region is zero-based with an exclusive bottom, and -1 means the last row; it is judged
  // against the new height.
  const int region_bottom = scroll_bottom < 0 ? rows : scroll_bottom;
  if ((scroll_top != 0 || scroll_bottom != -1) && (scroll_bottom > rows || scroll_top + 1 >= region_bottom)) {
    // libvterm keeps a scroll region that no longer fits and then scrolls
    // outside its grid; drop the region first, keeping the cursor.
    int r, c;
    cursor_pos(&r, &c);
    // Dropping the region sends the cursor home, hence the second sequence, whose positions count
    // from 1.
    feed("\x1b[r\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H");
  }
  // Calls resize_buffers before it returns, so everything below sees the new grid and the adjusted
  // scroll region.
  vterm_set_size(vt, rows, cols);
  // A resize ends a pending wrap; libvterm keeps its own across it and would
  // wrap at the next character: the cursor handed back ends it there too.
  sync_phantom();
  if (saved.valid && (saved.row >= rows || saved.col >= cols)) {
    // libvterm keeps a saved cursor outside the new grid and would restore
    // it there; save it again inside.
    int r, c;
    cursor_pos(&r, &c);
    const Pen now{pen.fg, pen.bg, static_cast<std::uint16_t>(pen.attrs | (conceal ? attr::kConceal : 0))};
    // In origin mode rows are addressed from the top of the scroll region, so cup has to subtract
    // it.
    const int off = mode(6) ? scroll_top : 0;
    auto cup = [&](int row, int col) {
      return "\x1b[" + std::to_string(row - off + 1) + ";" + std::to_string(col + 1) + "H";
    };
    // A copy, because the bytes fed next save a cursor again.
    const SavedCursor s = saved;
    // Goes to the clamped place with the saved pen, saves there, then returns to the present
    // cursor and pen. "\x1b" and "7" are separate literals because "\x1b7" would read as one hex
    // escape.
    feed(cup(std::min(s.row, rows - 1), std::min(s.col, cols - 1)) + sgr_for(s.pen.fg, s.pen.bg, s.pen.attrs) +
         "\x1b"
         "7" +
         cup(r, c) + sgr_for(now.fg, now.bg, now.attrs));
  }
  if (mode(2048)) answer_size_report_inband();
  return true;
}

void TerminalImpl::put_glyph(const std::uint32_t* chars, int width, int row, int col, bool protect) {
  Buffer& b = active();
  if (row < 0 || row >= b.height() || col < 0 || col >= b.cols) return;
  // A row counts as wrapped only when a glyph lands at the start of the next one, not when its
  // last column fills.
  if (pending_wrap && col == 0 && row == wrap_row + 1) b.line(wrap_row).wrapped = true;
  Cell& c = b.at(row, col);
  // Writing over a tail leaves half a wide character, so its head is blanked, keeping its
  // background.
  if (c.ch == kWideTail && col > 0) b.at(row, col - 1) = erased_cell(Pen{.bg = b.at(row, col - 1).bg});
  // A narrow glyph, or a stray combining mark (width 0), over a wide one's
  // head takes its tail too.
  if (c.width == 2 && width < 2 && col + 1 < b.cols) b.at(row, col + 1) = erased_cell(Pen{.bg = b.at(row, col + 1).bg});
  // libvterm's decoder lets through values beyond Unicode (old 5- and
  // 6-byte forms); they show as U+FFFD.
  std::uint32_t clean[kMaxChars];
  int n = 0;
  for (; n < kMaxChars && chars[n]; ++n)
    clean[n] = chars[n] > 0x10ffff || (chars[n] >= 0xd800 && chars[n] <= 0xdfff) ? 0xfffd : chars[n];
  // With no characters at all, intern gives 0 and the cell is empty.
  c.ch = n == 1 ? clean[0] : clusters.intern(clean, n);
  std::copy(clean, clean + n, last_glyph.begin());
  last_glyph_len = n;
  c.width = static_cast<std::uint8_t>(width == 2 ? 2 : 1);
  c.fg = pen.fg;
  c.bg = pen.bg;
  c.attrs = static_cast<std::uint16_t>(pen.attrs | (conceal ? attr::kConceal : 0) | (protect ? attr::kProtected : 0));
  if (width == 2 && col + 1 < b.cols) {
    Cell& tail = b.at(row, col + 1);
    // The new tail may cover the head of another wide character, whose own tail must then go.
    if (tail.width == 2 && col + 2 < b.cols) b.at(row, col + 2) = erased_cell(Pen{.bg = b.at(row, col + 2).bg});
    tail = c;
    tail.ch = kWideTail;
    tail.width = 1;
  }
  mark_dirty(row);
  // At 80 columns a narrow glyph in column 79 or a wide one in 78 fills the line. libvterm then
  // leaves its cursor on the glyph, so wrap_col is the glyph's own column.
  if (col + width >= b.cols && mode(7)) {
    pending_wrap = true;
    phantom_seen = true;
    wrap_row = row;
    wrap_col = col;
  } else {
    pending_wrap = false;
  }
}

// Adds a primary row to the history, copying its packed text if the buffer holds one and packing
// its cells otherwise.
void TerminalImpl::push_line(int row) {
  const Row& line = primary.line(row);
  if (const RowText* text = primary.held_text(row))
    scrollback.push_text(line, *text, scrollback_max);
  else
    scrollback.push(line, used_cells(line), scrollback_max);
}

void TerminalImpl::scroll_rect(int top, int bottom, int left, int right, int down, int rightward) {
  Buffer& b = active();
  top = std::max(top, 0);
  bottom = std::min(bottom, b.height());
  left = std::max(left, 0);
  right = std::min(right, b.cols);
  if (top >= bottom || left >= right) return;
  const int height = bottom - top, width = right - left;
  // New space takes the pen's background, so it may be coloured and not truly blank.
  const Cell blank = erased_cell(pen);
  mark_dirty_range(top, bottom);
  if (left == 0 && right == b.cols && rightward == 0) {
    const int n = std::min(std::abs(down), height);
    // Must come before the rotation, which reuses these rows. Only lines leaving the very top of
    // the primary screen are history; a region lower down loses its lines.
    if (down > 0 && top == 0 && !alt_active && scrollback_max > 0)
      for (int r = 0; r < n; ++r) push_line(r);
    if (pending_wrap && wrap_row >= top && wrap_row < bottom) {
      wrap_row -= down;
      // Not -1, because put_glyph compares with wrap_row + 1 and would then match row 0.
      if (wrap_row < top || wrap_row >= bottom) wrap_row = -2;  // its row left the screen
    }
    if (n == 1 && down > 0 && top == 0 && bottom == b.height()) {  // the common case: the screen up one line
      b.rotate_up();
    } else {
      std::vector<Row>& rows = b.rows();
      auto first = rows.begin() + top, last = rows.begin() + bottom;
      // Whole rows change places, so their storage is reused: in rows 2 to 5, one line up gives
      // the order 3, 4, 5, 2, and old row 2 is cleared as the new bottom line.
      if (down > 0)
        std::rotate(first, first + n, last);
      else if (down < 0)
        std::rotate(first, last - n, last);
    }
    const int clear_from = down > 0 ? bottom - n : top, clear_to = down > 0 ? bottom : top + n;
    const bool plain = blank.blank();
    for (int r = clear_from; r < clear_to; ++r) {
      Row& row = b.line(r);
      if (plain) {
        // Cells past row.used are blank already, so a short line is cheap to clear.
        fill_cells(row.cells.data(), row.used, blank);
        row.used = 0;
        b.end_text(r);
      } else {
        b.row(r);
        std::fill(row.cells.begin(), row.cells.end(), blank);
        row.touch_all();
      }
      row.mark = 0;
      row.wrapped = false;
    }
    return;
  }
  // A rectangle inside the rows: copy cell by cell through a temporary.
  std::vector<Cell> tmp(static_cast<size_t>(height) * width, blank);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      // Positive values look further down or right for the source. In three rows moved by 1, the
      // last would read row 3, which is outside, and stays blank.
      int sr = r + down, sc = c + rightward;
      if (sr >= 0 && sr < height && sc >= 0 && sc < width) tmp[r * width + c] = b.at(top + sr, left + sc);
    }
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) b.at(top + r, left + c) = tmp[r * width + c];
}

void TerminalImpl::move_rect(int dt, int db, int dl, int dr, int st, int sl) {
  Buffer& b = active();
  const int height = db - dt, width = dr - dl;
  if (height <= 0 || width <= 0) return;
  // Source and destination may overlap, so everything is read before anything is written. Nothing
  // is clamped here: both rectangles must lie on the screen.
  std::vector<Cell> tmp;
  tmp.reserve(static_cast<size_t>(height) * width);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) tmp.push_back(b.at(st + r, sl + c));
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) b.at(dt + r, dl + c) = tmp[r * width + c];
    mark_dirty(dt + r);
  }
}

void TerminalImpl::erase_rect(int top, int bottom, int left, int right, bool selective) {
  Buffer& b = active();
  top = std::max(top, 0);
  bottom = std::min(bottom, b.height());
  left = std::max(left, 0);
  right = std::min(right, b.cols);
  const Cell blank = erased_cell(pen);
  for (int r = top; r < bottom; ++r) {
    // A row without cells gets none for a plain erase; only its flags change.
    if (b.line(r).cells.empty() && blank.blank()) {  // blank already
      if (right == b.cols) b.line(r).wrapped = false;
      if (left == 0 && right == b.cols && !selective) b.line(r).mark = 0;
      mark_dirty(r);
      continue;
    }
    Row& row = b.row(r);
    int l = left, rr = right;
    // Both edges widen by a cell where they would cut a wide character in half.
    if (l > 0 && row.cells[l].ch == kWideTail) --l;
    if (rr < b.cols && rr > 0 && row.cells[rr - 1].width == 2) ++rr;
    for (int c = l; c < rr; ++c) {
      if (selective && (row.cells[c].attrs & attr::kProtected)) continue;
      row.cells[c] = blank;
    }
    // Coloured blanks count as content. A plain erase to the line's end can lower row.used to its
    // start, but a selective one cannot, since protected cells may remain.
    if (!blank.blank())
      row.touch(static_cast<size_t>(rr));
    else if (rr == b.cols && !selective && static_cast<size_t>(l) < row.used)
      row.used = static_cast<std::uint16_t>(l);
    // With the end of the row erased, it no longer runs on into the next; the mark goes only with
    // the whole row.
    if (rr == b.cols) row.wrapped = false;
    if (l == 0 && rr == b.cols && !selective) row.mark = 0;
    mark_dirty(r);
  }
}

void TerminalImpl::switch_screen(bool alternate) {
  if (alternate == alt_active) return;
  alt_active = alternate;
  // The alternate screen starts blank at each entry and is released on leaving; the primary's size
  // is right because resize_buffers keeps it current throughout.
  if (alternate)
    alt.reset(primary.height(), primary.cols);
  else
    alt = Buffer{};
  pending_wrap = false;
  mark_all_dirty();
}

namespace {
void resize_cols(Buffer& b, int cols) {
  for (Row& row : b.rows()) {
    // Cutting off a row's end breaks its link to the next row.
    if (cols < b.cols) row.wrapped = false;
    if (row.cells.empty()) continue;
    row.resize(static_cast<size_t>(cols));
    // The new last column may hold the head of a wide character whose tail was cut off; it becomes
    // a blank in the same background.
    if (cols > 0 && row.cells[cols - 1].width == 2)
      row.cells[cols - 1] = erased_cell(Pen{.bg = row.cells[cols - 1].bg});
  }
  // Set last, because the loop compares with the old width.
  b.cols = cols;
}

bool row_blank(const Row& row) {
  return std::all_of(row.cells.begin(), row.cells.end(), [](const Cell& c) { return c.blank(); });
}
}  // namespace

void TerminalImpl::resize_buffers(int rows, int cols, int* delta_row) {
  int cur_row = 0, cur_col = 0;
  // Read before rows move, as the cuts below are measured from the old position.
  cursor_pos(&cur_row, &cur_col);
  for (Buffer* b : {&primary, &alt}) {
    if (b == &alt && !alt_active) continue;  // made afresh when entered
    const bool is_primary = b == &primary;
    const bool is_active = b == &active();
    resize_cols(*b, cols);
    std::vector<Row>& lines = b->rows();
    int old = b->height();
    if (rows < old) {
      int remove = old - rows;
      // Blank rows below the cursor go first, then rows leave at the top.
      int keep_below = is_active ? cur_row : 0;
      while (remove > 0 && b->height() - 1 > keep_below && row_blank(lines.back())) {
        lines.pop_back();
        --remove;
      }
      // Rows leave at the top only as far as the cursor must stay on the
      // screen; the rest go at the bottom.
      const int from_top = is_active ? std::clamp(cur_row + 1 - rows, 0, remove) : remove;
      if (from_top > 0) {
        if (is_primary && scrollback_max > 0)
          for (int r = 0; r < from_top; ++r) push_line(r);
        lines.erase(lines.begin(), lines.begin() + from_top);
        if (is_active) *delta_row -= from_top;
      }
      // Cuts whatever is still too much at the bottom; those rows do not enter the scrollback.
      lines.resize(static_cast<size_t>(rows));
    } else if (rows > old) {
      int add = rows - old;
      // History returns only while the primary is shown. Growing by 6 with 4 lines kept brings
      // back 4, moves the cursor down 4 and adds 2 empty rows below.
      if (is_primary && is_active) {
        int pulled = 0;
        while (pulled < add && !scrollback.empty()) {
          Row line = scrollback.take_back();
          line.resize(static_cast<size_t>(cols));
          // The newest line comes first and each older one goes above it, so the order is kept.
          lines.insert(lines.begin(), std::move(line));
          ++pulled;
        }
        *delta_row += pulled;
        add -= pulled;
      }
      lines.resize(static_cast<size_t>(rows));
    }
  }
  pending_wrap = false;
  row_dirty.assign(static_cast<size_t>(rows), 1);
  mark_all_dirty();
  if (scroll_bottom > rows) scroll_bottom = -1;
  // A region needs at least two rows; a smaller one falls back to the whole screen.
  if (scroll_top + 1 >= (scroll_bottom < 0 ? rows : scroll_bottom)) {
    scroll_top = 0;
    scroll_bottom = -1;
  }
}

}  // namespace plaxon::vt::detail

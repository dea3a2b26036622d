// Native snapshot encoder and decoder. Layout (integers big-endian):
//   "PXVT", version u8, rows u16, cols u16, scrollback limit u32,
//   continuation limit u32, flags u8, wrap row detached u8, cursor row/col u16, cursor style u8,
//   tracked DEC modes (count u8, then u16 mode + u8 value), mouse tracking
//   u16, mouse format u8, kitty flags per screen (current u8, depth u8,
//   entries), modifyOtherKeys u8, pen, saved cursor (row, col, pen), scroll
//   region (top u16, bottom u16 or 0xffff), title (u16 length, UTF-8),
//   colours (mask u8, then RGB triples, palette 768 bytes), the primary
//   screen, the alternate screen when active, the scrollback (count u32,
//   then per line u16 cell count, mark u8, wrapped u8, cells).
// A cell is a tag byte (bits 0-2 character count, 3 wide, 4 attrs present,
// 5 fg present, 6 bg present), then characters as LEB128, attrs u16, fg and
// bg u32. A screen row is its cells followed by mark u8 and wrapped u8.
#include "vt/snapshot.hpp"

#include <fmt/core.h>

#include <cstring>

#include "pen_sgr.hpp"
#include "terminal_impl.hpp"
#include "vt/kitty_png.hpp"

namespace plaxon::vt {
namespace detail {
namespace {

constexpr std::string_view kMagic = "PXVT";
// The eight flags fill the byte, so no bit is left to reject as unknown. Only combinations are
// checked: parse refuses kFlagSavedHidden without kFlagSaved, and a detached wrap row without
// kFlagWrap.
constexpr std::uint8_t kFlagAlt = 1, kFlagWrap = 2, kFlagConceal = 4, kFlagInsert = 8, kFlagNewline = 16,
                       kFlagKeypad = 32, kFlagSaved = 64, kFlagSavedHidden = 128;
constexpr std::uint64_t kMaxScrollbackLimit = 1'000'000;
constexpr std::uint16_t kKnownAttrs = 0x1fff;
constexpr size_t kMaxTitle = 4096;

// Appends to a growing string and checks nothing, so callers narrow each value to its field width
// first. The wider integers are built from the narrower ones, high half first, which gives the
// big-endian order that Reader expects.
class Writer {
 public:
  std::string out;
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { u8(v >> 8), u8(v & 0xff); }
  void u32(std::uint32_t v) { u16(v >> 16), u16(v & 0xffff); }
  // Emits seven bits at a time, lowest group first, with the top bit set while more follow. The
  // cast drops the bits above the low byte: 300 (0x12c) gives 0xac, then the remaining 2 gives
  // 0x02.
  void leb(std::uint32_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }
  void bytes(std::string_view b) { out.append(b); }
  // Fixed ten bytes, colours before attributes. A cell orders them the other way and omits zero
  // values, so the two forms can't be read by the same code.
  void pen(const Pen& p) { u32(p.fg), u32(p.bg), u16(p.attrs); }
  // A wide tail is a marker rather than a cluster, so it bypasses expand and is stored as the
  // cell's single character.
  void cell(const Clusters& clusters, const Cell& c) {
    std::uint32_t chars[kMaxChars];
    const int n = c.ch == kWideTail ? 1 : clusters.expand(c.ch, chars);
    if (c.ch == kWideTail) chars[0] = kWideTail;
    // Zero attributes and colours are signalled by a clear bit and take no bytes. A narrow
    // one-character cell with only a foreground gets 1 | 32 = 33, then its character and four
    // colour bytes.
    std::uint8_t tag =
        static_cast<std::uint8_t>(n | (c.width == 2 ? 8 : 0) | (c.attrs ? 16 : 0) | (c.fg ? 32 : 0) | (c.bg ? 64 : 0));
    u8(tag);
    for (int i = 0; i < n; ++i) leb(chars[i]);
    if (c.attrs) u16(c.attrs);
    if (c.fg) u32(c.fg);
    if (c.bg) u32(c.bg);
  }
};

// Cursor over a view of the caller's bytes, which must outlive it. Each read reports a short input
// as false instead of running past the end. A failed multi-byte read may already have consumed
// some bytes, so callers give up on the first false and don't retry.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  size_t left() const { return in_.size() - pos_; }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(in_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::uint8_t a, b;
    if (!u8(a) || !u8(b)) return false;
    v = static_cast<std::uint16_t>((a << 8) | b);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    v = (std::uint32_t(a) << 16) | b;
    return true;
  }
  bool leb(std::uint32_t& v) {
    v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      std::uint8_t b;
      if (!u8(b)) return false;
      // The fifth group starts at bit 28, where a 32-bit value has room for four more bits. Any of
      // the next three being set would be lost in the shift, so the number is refused. A fifth
      // byte that still asks for more ends the loop and fails too.
      if (shift == 28 && (b & 0x70)) return false;
      v |= std::uint32_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Hands out a view into the input, not a copy. Comparing n with what is left, rather than adding
  // it to pos_, keeps a huge n from wrapping round.
  bool bytes(size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// The low byte selects the kind and the rest is payload. Kind 0 must be zero throughout, so an
// unset colour has one form. Kind 1 has an eight-bit payload: 0x0000ff01 passes, 0x00010001 does
// not. Kind 2 may use all upper 24 bits.
bool valid_color(CellColor c) {
  switch (c & 0xff) {
    case 0:
      return c == 0;
    case 1:
      return (c >> 16) == 0;
    case 2:
      return true;
    default:
      return false;
  }
}

// Collects the whole snapshot before a terminal is built, so a bad input fails without leaving a
// half-restored one behind.
struct Decoded {
  int rows = 0, cols = 0;
  std::uint32_t scrollback_max = 0, continuation_max = 0;
  std::uint8_t flags = 0;
  bool wrap_detached = false;
  int cursor_row = 0, cursor_col = 0;
  int cursor_style = 0;
  std::array<bool, kTrackedModes.size()> modes{};
  MouseTracking mouse_tracking = MouseTracking::None;
  MouseFormat mouse_format = MouseFormat::X10;
  std::array<std::vector<std::uint8_t>, 2> kitty_stack;
  std::array<std::uint8_t, 2> kitty_current{};
  std::uint8_t modify_other_keys = 0;
  Pen pen;
  SavedCursor saved;
  // The bottom is exclusive, and -1 means the region runs to the last row. On the wire that is
  // 0xffff.
  int scroll_top = 0, scroll_bottom = -1;
  std::string title;
  Colors colors;
  Buffer primary, alt;
  Scrollback scrollback;
  // Cells in both screens and the scrollback hold values interned here, so this table has to move
  // into the terminal together with them.
  Clusters clusters;
};

/// Every failure of the decoder reads "snapshot::Decoder::decode failed: ...".
std::unexpected<Error> bad(std::string_view why) { return fail("snapshot::Decoder::decode failed: {}", why); }

// Besides unknown attribute bits, a pen may not carry kProtected; read_cell makes no such test of
// its own.
bool read_pen(Reader& r, Pen& p) {
  return r.u32(p.fg) && r.u32(p.bg) && r.u16(p.attrs) && valid_color(p.fg) && valid_color(p.bg) &&
         !(p.attrs & ~kKnownAttrs) && !(p.attrs & attr::kProtected);
}

bool read_cell(Reader& r, Clusters& clusters, Cell& c) {
  std::uint8_t tag;
  if (!r.u8(tag) || (tag & 0x80)) return false;
  const int n = tag & 7;
  // The tag's three bits can count to 7, so this check keeps the loop below inside chars.
  if (n > kMaxChars) return false;
  c = Cell{};
  std::uint32_t chars[kMaxChars];
  for (int i = 0; i < n; ++i) {
    std::uint32_t v;
    // Zero is refused as a character because an empty cell is written with a count of 0.
    if (!r.leb(v) || v == 0) return false;
    // The wide-tail marker must be the cell's only character. Everything else has to lie within
    // the Unicode range.
    if (v == kWideTail ? (i != 0 || n != 1) : (v > 0x10ffff)) return false;
    chars[i] = v;
  }
  c.ch = n == 0 ? 0 : chars[0] == kWideTail ? kWideTail : clusters.intern(chars, n);
  c.width = (tag & 8) ? 2 : 1;
  // A field announced by the tag must not be zero, since cell leaves zeros out. The same holds for
  // both colours below.
  if ((tag & 16) && (!r.u16(c.attrs) || c.attrs == 0 || (c.attrs & ~kKnownAttrs))) return false;
  if ((tag & 32) && (!r.u32(c.fg) || c.fg == 0 || !valid_color(c.fg))) return false;
  if ((tag & 64) && (!r.u32(c.bg) || c.bg == 0 || !valid_color(c.bg))) return false;
  return true;
}

bool read_row(Reader& r, Clusters& clusters, Row& row, size_t ncells) {
  // Each cell takes at least its tag byte and the row ends with two more, so this is the smallest
  // possible size. Testing it before the resize stops a short input from claiming 65535 cells and
  // getting them allocated.
  if (r.left() < ncells + 2) return false;
  row.cells.resize(ncells);
  for (Cell& c : row.cells)
    if (!read_cell(r, clusters, c)) return false;
  std::uint8_t mark, wrapped;
  if (!r.u8(mark) || !r.u8(wrapped) || mark > 2 || wrapped > 1) return false;
  row.mark = mark;
  row.wrapped = wrapped != 0;
  return true;
}

// Takes the row length from the header, as screen rows store no cell count.
bool read_buffer(Reader& r, Clusters& clusters, Buffer& b, int rows, int cols) {
  b.reset(rows, cols);
  for (Row& row : b.rows()) {
    if (!read_row(r, clusters, row, static_cast<size_t>(cols))) return false;
    row.touch_all();
  }
  return true;
}

// Counterpart of read_row. No cell count is written here: for a screen it follows from the header,
// and for scrollback encode writes it just before. Exactly cols cells must come out, or the
// decoder would take the next cell for the mark.
void write_row(Writer& w, const Clusters& clusters, const Row& row, int cols) {
  each_cell(row, cols, [&](const Cell& c) { w.cell(clusters, c); });
  w.u8(row.mark);
  w.u8(row.wrapped ? 1 : 0);
}

// Reads the fields in the exact order encode writes them, so a change to one needs the same change
// in the other. Each value is checked before later steps use it as a size, an index or an enum,
// and the first failure ends the parse.
Result<Decoded> parse(std::string_view bytes) {
  Reader r(bytes);
  Decoded d;
  std::string_view magic;
  std::uint8_t version = 0;
  if (!r.bytes(4, magic) || magic != kMagic) return bad("not a terminal snapshot");
  if (!r.u8(version) || version != snapshot::kVersion) return bad(fmt::format("unsupported version {}", version));
  std::uint16_t rows, cols, cr, cc;
  std::uint8_t style, detached;
  if (!r.u16(rows) || !r.u16(cols) || !r.u32(d.scrollback_max) || !r.u32(d.continuation_max) || !r.u8(d.flags) ||
      !r.u8(detached) || detached > 1 || (detached && !(d.flags & kFlagWrap)) || !r.u16(cr) || !r.u16(cc) ||
      !r.u8(style))
    return bad("truncated header");
  // The product is taken in 64 bits because two 16-bit sizes can exceed the range of int.
  if (rows == 0 || cols == 0 || std::uint64_t(rows) * cols > snapshot::kMaxCells) return bad("invalid size");
  if (d.scrollback_max > kMaxScrollbackLimit || d.continuation_max == 0) return bad("invalid limits");
  if (cr >= rows || cc >= cols || style > 6) return bad("invalid cursor");
  d.wrap_detached = detached != 0;
  d.rows = rows, d.cols = cols, d.cursor_row = cr, d.cursor_col = cc, d.cursor_style = style;
  std::uint8_t nmodes;
  // The table must match kTrackedModes in count, order and numbers. Changing that list therefore
  // makes existing snapshots unreadable, even if kVersion stays the same.
  if (!r.u8(nmodes) || nmodes != kTrackedModes.size()) return bad("invalid mode table");
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    std::uint16_t m;
    std::uint8_t v;
    if (!r.u16(m) || !r.u8(v) || m != kTrackedModes[i] || v > 1) return bad("invalid mode table");
    d.modes[i] = v != 0;
  }
  std::uint16_t mt;
  std::uint8_t mf;
  if (!r.u16(mt) || !r.u8(mf) || !(mt == 0 || mt == 9 || mt == 1000 || mt == 1002 || mt == 1003) || mf > 4)
    return bad("invalid mouse modes");
  d.mouse_tracking = static_cast<MouseTracking>(mt);
  d.mouse_format = static_cast<MouseFormat>(mf);
  for (int s = 0; s < 2; ++s) {
    std::uint8_t cur, depth;
    if (!r.u8(cur) || !r.u8(depth) || cur > 0x1f || depth > 16) return bad("invalid keyboard flags");
    d.kitty_current[s] = cur;
    for (int i = 0; i < depth; ++i) {
      std::uint8_t f;
      if (!r.u8(f) || f > 0x1f) return bad("invalid keyboard flags");
      d.kitty_stack[s].push_back(f);
    }
  }
  std::uint16_t sr, sc, top, bottom, tlen;
  if (!r.u8(d.modify_other_keys) || d.modify_other_keys > 2) return bad("invalid keyboard flags");
  if (!read_pen(r, d.pen) || !r.u16(sr) || !r.u16(sc) || !read_pen(r, d.saved.pen)) return bad("invalid pen");
  d.saved.valid = d.flags & kFlagSaved;
  d.saved.visible = !(d.flags & kFlagSavedHidden);
  if (!d.saved.valid && !d.saved.visible) return bad("invalid saved cursor");
  // A valid saved cursor must lie on the screen. Without one, position and pen must be the zeros
  // and default pen that encode writes in their place.
  if (d.saved.valid ? (sr >= rows || sc >= cols) : (sr || sc || !(d.saved.pen == Pen{})))
    return bad("invalid saved cursor");
  d.saved.row = sr, d.saved.col = sc;
  if (!r.u16(top) || !r.u16(bottom)) return bad("truncated scroll region");
  // An explicit region needs at least two rows. With top 3, bottom 5 passes and covers rows 3 and
  // 4, while bottom 4 fails.
  if (bottom == 0xffff ? top >= rows : (top + 1 >= bottom || bottom > rows)) return bad("invalid scroll region");
  d.scroll_top = top;
  d.scroll_bottom = bottom == 0xffff ? -1 : bottom;
  std::string_view title;
  // A title that sanitizing would alter is refused, not repaired.
  if (!r.u16(tlen) || tlen > kMaxTitle || !r.bytes(tlen, title) || sanitize_utf8(title, kMaxTitle) != title)
    return bad("invalid title");
  d.title = std::string(title);
  std::uint8_t cmask;
  if (!r.u8(cmask) || cmask > 15) return bad("invalid colours");
  std::optional<Rgb>* slots[] = {&d.colors.fg, &d.colors.bg, &d.colors.cursor};
  // Mask bits 0 to 2 follow the order of slots, and a clear bit means no bytes are present for
  // that colour.
  for (int i = 0; i < 3; ++i) {
    if (!(cmask & (1 << i))) continue;
    Rgb c;
    if (!r.u8(c.r) || !r.u8(c.g) || !r.u8(c.b)) return bad("truncated colours");
    *slots[i] = c;
  }
  if (cmask & 8) {
    std::array<Rgb, 256> pal;
    for (Rgb& c : pal)
      if (!r.u8(c.r) || !r.u8(c.g) || !r.u8(c.b)) return bad("truncated palette");
    d.colors.palette = pal;
  }
  // Lower bound for the primary screen before its buffer is allocated: one byte per cell and two
  // per row, so 24 by 80 needs at least 24 * 82 = 1968 bytes.
  if (std::uint64_t(rows) * (cols + 2) > r.left()) return bad("truncated screen");
  if (!read_buffer(r, d.clusters, d.primary, rows, cols)) return bad("invalid primary screen");
  if ((d.flags & kFlagAlt) && !read_buffer(r, d.clusters, d.alt, rows, cols)) return bad("invalid alternate screen");
  std::uint32_t nlines;
  // Even an empty line takes four bytes: two for the count, one for the mark and one for the
  // wrapped flag.
  if (!r.u32(nlines) || nlines > d.scrollback_max || std::uint64_t(nlines) * 4 > r.left())
    return bad("invalid scrollback");
  for (std::uint32_t i = 0; i < nlines; ++i) {
    std::uint16_t ncells;
    Row line;
    if (!r.u16(ncells) || !read_row(r, d.clusters, line, ncells)) return bad("invalid scrollback line");
    d.scrollback.push_whole(line);
  }
  if (r.left() != 0) return bad("trailing bytes");
  return d;
}

// Rows and columns here count from 0, but the escape sequence counts from 1.
std::string cup(int row, int col) { return fmt::format("\x1b[{};{}H", row + 1, col + 1); }

}  // namespace

// Size and cursor come from the active screen, yet the primary screen is always stored, so leaving
// the alternate screen after a restore still finds its contents.
std::string encode(const TerminalImpl& t) {
  Writer w;
  const Buffer& b = t.active();
  int cr, cc;
  t.cursor_pos(&cr, &cc);
  w.bytes(kMagic);
  w.u8(snapshot::kVersion);
  w.u16(static_cast<std::uint16_t>(b.height()));
  w.u16(static_cast<std::uint16_t>(b.cols));
  w.u32(static_cast<std::uint32_t>(t.scrollback_max));
  w.u32(static_cast<std::uint32_t>(t.continuation_max));
  w.u8(static_cast<std::uint8_t>((t.alt_active ? kFlagAlt : 0) | (t.pending_wrap ? kFlagWrap : 0) |
                                 (t.conceal ? kFlagConceal : 0) | (t.insert_mode ? kFlagInsert : 0) |
                                 (t.newline_mode ? kFlagNewline : 0) | (t.keypad_application ? kFlagKeypad : 0) |
                                 (t.saved.valid ? kFlagSaved : 0) |
                                 (t.saved.valid && !t.saved.visible ? kFlagSavedHidden : 0)));
  // Records that the pending wrap belongs to a row other than the cursor's. The row itself is not
  // kept; restore only needs to know that they differ.
  w.u8(t.pending_wrap && t.wrap_row != cr ? 1 : 0);
  w.u16(static_cast<std::uint16_t>(cr));
  w.u16(static_cast<std::uint16_t>(cc));
  w.u8(static_cast<std::uint8_t>(t.cursor_style));
  w.u8(static_cast<std::uint8_t>(kTrackedModes.size()));
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    w.u16(kTrackedModes[i]);
    w.u8(t.modes[i] ? 1 : 0);
  }
  w.u16(static_cast<std::uint16_t>(t.mouse_tracking));
  w.u8(static_cast<std::uint8_t>(t.mouse_format));
  for (int s = 0; s < 2; ++s) {
    w.u8(t.kitty_current[s]);
    w.u8(static_cast<std::uint8_t>(t.kitty_stack[s].size()));
    for (std::uint8_t f : t.kitty_stack[s]) w.u8(f);
  }
  w.u8(t.modify_other_keys);
  w.pen(t.pen);
  w.u16(t.saved.valid ? static_cast<std::uint16_t>(t.saved.row) : 0);
  w.u16(t.saved.valid ? static_cast<std::uint16_t>(t.saved.col) : 0);
  w.pen(t.saved.valid ? t.saved.pen : Pen{});
  w.u16(static_cast<std::uint16_t>(t.scroll_top));
  w.u16(t.scroll_bottom < 0 ? 0xffff : static_cast<std::uint16_t>(t.scroll_bottom));
  w.u16(static_cast<std::uint16_t>(t.title.size()));
  w.bytes(t.title);
  w.u8(static_cast<std::uint8_t>((t.colors.fg ? 1 : 0) | (t.colors.bg ? 2 : 0) | (t.colors.cursor ? 4 : 0) |
                                 (t.colors.palette ? 8 : 0)));
  for (const auto* c : {&t.colors.fg, &t.colors.bg, &t.colors.cursor})
    if (*c) w.u8((*c)->r), w.u8((*c)->g), w.u8((*c)->b);
  if (t.colors.palette)
    for (const Rgb& c : *t.colors.palette) w.u8(c.r), w.u8(c.g), w.u8(c.b);
  t.primary.each_row([&](const Row& row) { write_row(w, t.clusters, row, t.primary.cols); });
  if (t.alt_active) t.alt.each_row([&](const Row& row) { write_row(w, t.clusters, row, t.alt.cols); });
  w.u32(static_cast<std::uint32_t>(t.scrollback.size()));
  for (size_t i = 0; i < t.scrollback.size(); ++i) {
    const Row line = t.scrollback.at(i);
    w.u16(static_cast<std::uint16_t>(line.cells.size()));
    write_row(w, t.clusters, line, static_cast<int>(line.cells.size()));
  }
  // A member is not moved implicitly on return, so without std::move the whole snapshot would be
  // copied.
  return std::move(w.out);
}

// Works in three stages: parse everything, feed escape sequences that bring libvterm to the
// matching state, then overwrite our own fields with the decoded ones. The last stage must follow
// the feed, which runs through the terminal and can disturb them.
Result<Terminal> restore(std::string_view bytes) {
  ensure_png_decoder();
  PLAXON_TRY_ASSIGN(Decoded d, parse(bytes));
  auto impl = std::make_unique<TerminalImpl>();
  if (!impl->init(d.rows, d.cols)) return bad("out of memory");
  TerminalImpl& t = *impl;
  t.restoring = true;
  t.scrollback_max = d.scrollback_max;
  t.continuation_max = d.continuation_max;
  t.scanner.set_string_limit(d.continuation_max);
  // libvterm's own state: modes, screen, region, saved cursor, pen, cursor.
  std::string seq;
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    const int m = kTrackedModes[i];
    // Origin mode is left for later because it changes how cursor positions are read. The
    // alternate screen is switched through its flag below, and modes already at their default need
    // no sequence.
    if (m == 6 || m == 1047 || m == 1048 || m == 1049 || d.modes[i] == kModeDefaults[i]) continue;
    seq += fmt::format("\x1b[?{}{}", m, d.modes[i] ? 'h' : 'l');
  }
  if (d.mouse_tracking != MouseTracking::None) seq += fmt::format("\x1b[?{}h", static_cast<int>(d.mouse_tracking));
  if (d.flags & kFlagInsert) seq += "\x1b[4h";
  if (d.flags & kFlagNewline) seq += "\x1b[20h";
  if (d.flags & kFlagKeypad) seq += "\x1b=";
  if (d.flags & kFlagAlt) seq += "\x1b[?1047h";
  if (d.scroll_top != 0 || d.scroll_bottom != -1)
    seq += fmt::format("\x1b[{};{}r", d.scroll_top + 1, d.scroll_bottom < 0 ? d.rows : d.scroll_bottom);
  // Saving the cursor captures the current state, so the saved position, pen and visibility are
  // first made current. This happens before origin mode is switched on, which keeps the position
  // absolute.
  if (d.saved.valid) {
    seq += cup(d.saved.row, d.saved.col) + sgr_for(d.saved.pen.fg, d.saved.pen.bg, d.saved.pen.attrs);
    // The literals are split because a hex escape takes every hex digit that follows, so the 7
    // would become part of it.
    seq += d.saved.visible ? "\x1b[?25h\x1b"
                             "7"
                           : "\x1b[?25l\x1b"
                             "7";
    // Puts back the real cursor visibility, which the line above replaced with the saved one.
    seq += d.modes[t.mode_index(25)] ? "\x1b[?25h" : "\x1b[?25l";
  }
  const bool origin = d.modes[t.mode_index(6)];
  // Setting the scroll region or origin mode moves the cursor home, so the final positioning has
  // to come after both.
  if (origin) seq += "\x1b[?6h";
  if (d.cursor_style) seq += fmt::format("\x1b[{} q", d.cursor_style);
  // With origin mode on, rows are counted from the top of the region: row 7 with scroll_top 5 is
  // sent as row 2, which cup writes as 3.
  const int row_off = origin ? d.scroll_top : 0;
  if (d.flags & kFlagWrap) {
    // Writing a glyph that ends at the right edge leaves libvterm waiting to
    // wrap; the cell itself is replaced with the stored one below.
    const bool wide = d.cursor_col + 2 == d.cols;
    // A cursor two columns before the edge, such as 78 of 80, needs a double-width character to
    // reach it; otherwise a space in the last column does.
    seq += cup(d.cursor_row - row_off, d.cursor_col) + (wide ? "\xe7\x95\x8c" : " ");
  } else {
    seq += cup(d.cursor_row - row_off, d.cursor_col);
  }
  // Comes last because the saved cursor's pen was applied earlier. Concealment is kept as a flag
  // outside the pen and is merged in only for this sequence.
  seq += sgr_for(d.pen.fg, d.pen.bg,
                 static_cast<std::uint16_t>(d.pen.attrs | ((d.flags & kFlagConceal) ? attr::kConceal : 0)));
  t.feed(seq);
  // Our own store and tracking, exactly as encoded.
  t.clusters = std::move(d.clusters);
  // Replaces whatever the feed drew, including the glyph written to set up the pending wrap.
  t.primary = std::move(d.primary);
  if (d.flags & kFlagAlt) t.alt = std::move(d.alt);
  t.scrollback = std::move(d.scrollback);
  t.modes = d.modes;
  t.insert_mode = d.flags & kFlagInsert;
  t.newline_mode = d.flags & kFlagNewline;
  t.keypad_application = d.flags & kFlagKeypad;
  t.mouse_tracking = d.mouse_tracking;
  t.mouse_format = d.mouse_format;
  t.kitty_stack = std::move(d.kitty_stack);
  t.kitty_current = d.kitty_current;
  t.modify_other_keys = d.modify_other_keys;
  t.saved = d.saved;
  t.scroll_top = d.scroll_top;
  t.scroll_bottom = d.scroll_bottom;
  t.title = std::move(d.title);
  t.colors = d.colors;
  t.cursor_style = d.cursor_style;
  t.pen = d.pen;
  t.conceal = d.flags & kFlagConceal;
  t.pending_wrap = d.flags & kFlagWrap;
  // -2 matches no row, so the wrap stays detached from the cursor, and encoding the terminal again
  // yields the same detached byte.
  t.wrap_row = d.wrap_detached ? -2 : d.cursor_row;
  t.wrap_col = d.cursor_col;
  // Drops events and answer state left by the feed, so the caller doesn't see the replay as
  // terminal activity.
  t.events.clear();
  t.answers = AnswerState{};
  t.restoring = false;
  t.mark_all_dirty();
  return TerminalImpl::wrap(std::move(impl));
}

}  // namespace detail

std::string Terminal::encode_snapshot() const { return detail::encode(*impl_); }

namespace snapshot {
Result<Terminal> decode(std::string_view bytes) { return detail::restore(bytes); }
}  // namespace snapshot

}  // namespace plaxon::vt

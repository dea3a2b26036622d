// Cell storage under libvterm's state layer: both screen buffers, the
// scrollback, row dirty flags and prompt marks. libvterm parses and keeps
// cursor, pen and mode state; its state callbacks land here.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ring_queue.hpp"
#include "vt/color.hpp"

namespace plaxon::vt::detail {

inline constexpr int kMaxChars = 6;
inline constexpr std::uint32_t kWideTail = 0x7fffffffu;    ///< right half of a wide glyph
inline constexpr std::uint32_t kClusterBit = 0x80000000u;  ///< cell holds a cluster-table index

/// Attribute bits of a pen or a cell.
namespace attr {
inline constexpr std::uint16_t kBold = 1u << 0;
inline constexpr std::uint16_t kUnderlineShift = 1;  ///< 2 bits: 0 none, 1 single, 2 double, 3 curly
inline constexpr std::uint16_t kUnderlineMask = 3u << 1;
inline constexpr std::uint16_t kItalic = 1u << 3;
inline constexpr std::uint16_t kBlink = 1u << 4;
inline constexpr std::uint16_t kReverse = 1u << 5;
inline constexpr std::uint16_t kStrike = 1u << 6;
inline constexpr std::uint16_t kConceal = 1u << 7;
inline constexpr std::uint16_t kProtected = 1u << 8;
inline constexpr std::uint16_t kFontShift = 9;  ///< 4 bits: alternate font 0..9
inline constexpr std::uint16_t kFontMask = 15u << 9;
inline constexpr std::uint16_t kPenMask = 0x1eff;  ///< everything but kProtected
}  // namespace attr

struct Pen {
  CellColor fg = kDefaultColor;
  CellColor bg = kDefaultColor;
  std::uint16_t attrs = 0;
  friend bool operator==(const Pen&, const Pen&) = default;
};

/// One stored cell, 16 bytes: `ch` is 0 (empty), a codepoint, kWideTail, or
/// kClusterBit plus an index into the terminal's Clusters table (a base
/// character with combining characters).
struct Cell {
  std::uint32_t ch = 0;
  CellColor fg = kDefaultColor;
  CellColor bg = kDefaultColor;
  std::uint16_t attrs = 0;
  std::uint8_t width = 1;
  std::uint8_t unused = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
  /// Every field at its default (`unused` aside): two word compares.
  bool blank() const {
    const auto w = std::bit_cast<std::array<std::uint64_t, 2>>(*this);
    return w[0] == 0 && (w[1] & 0x00ffffffffffffffu) == std::uint64_t{1} << 48;
  }
  bool empty_or_tail() const { return ch == 0 || ch == kWideTail; }
};
static_assert(sizeof(Cell) == 16);
static_assert(std::endian::native == std::endian::little);

/// Grapheme clusters of a terminal, interned once each. When the table is
/// full a new cluster keeps its base character only.
class Clusters {
 public:
  static constexpr std::size_t kMax = 65536;
  /// The cell value for up to kMaxChars characters (0-terminated when fewer).
  std::uint32_t intern(const std::uint32_t* chars, int n);
  /// The characters of a cell value; returns how many were written.
  int expand(std::uint32_t ch, std::uint32_t out[kMaxChars]) const;
  std::uint32_t base(std::uint32_t ch) const {
    if (ch == kWideTail) return 0;
    return (ch & kClusterBit) ? table_[ch & ~kClusterBit][0] : ch;
  }

 private:
  std::vector<std::u32string> table_;
  std::unordered_map<std::u32string, std::uint32_t> index_;
};

/// The bytes of a packed line (see PackedLine).
namespace packing {
inline constexpr std::uint8_t kHasAttrs = 1, kHasFg = 2, kHasBg = 4;
inline std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}
inline std::uint8_t* put_u32(std::uint8_t* out, std::uint32_t v) {
  std::memcpy(out, &v, 4);
  return out + 4;
}
/// A style change: 0, a tag of the fields present, the fields.
inline std::uint8_t* put_style(std::uint8_t* out, CellColor fg, CellColor bg, std::uint16_t attrs) {
  *out++ = 0;
  *out++ = static_cast<std::uint8_t>((attrs ? kHasAttrs : 0) | (fg ? kHasFg : 0) | (bg ? kHasBg : 0));
  if (attrs) out = put_varint(out, attrs);
  if (fg) out = put_u32(out, fg);
  if (bg) out = put_u32(out, bg);
  return out;
}
}  // namespace packing

/// A row's cells from the first on as the text path wrote them, packed as
/// PackedLine packs them, while nothing else has changed the row: the row
/// then leaves the screen as these bytes without being packed again. Kept
/// in a slot of its buffer's texts (see Buffer), of a fixed capacity; text
/// that would not fit ends it.
struct RowText {
  std::uint8_t* bytes = nullptr;
  /// The style after the last cell, as PackedLine::assign keeps it.
  std::uint64_t colors = 0;
  std::uint32_t narrow = 1u << 16;
  std::uint16_t size = 0;
  std::uint16_t capacity = 0;
  /// Cells [0, cells) are packed; every cell after them is blank.
  std::uint16_t cells = 0;
  bool valid = false;

  /// Starts over on a blank row.
  void restart() {
    size = 0;
    colors = 0;
    narrow = 1u << 16;
    cells = 0;
    valid = true;
  }

  /// Appends `n` narrow cells of the ASCII characters (0x20 to 0x7e)
  /// `text` in a style.
  void append_ascii(const char* text, size_t n, CellColor fg, CellColor bg, std::uint16_t attrs) {
    if (size + kStyleBytes + 2 * n > capacity) {
      valid = false;
      return;
    }
    std::uint8_t* out = style(bytes + size, fg, bg, attrs);
    cells = static_cast<std::uint16_t>(cells + n);
    // A character below 0x7d is one byte, the character plus 3 (eight at a
    // time: none carries, and '}' and '~' set the top bit); '}' and '~'
    // take the two bytes of their varint.
    auto shift = [&]<class Word>(Word, size_t at) {
      Word v;
      std::memcpy(&v, text + at, sizeof v);
      v += static_cast<Word>(0x0303030303030303u);
      std::memcpy(out + at, &v, sizeof v);
      return (v & static_cast<Word>(0x8080808080808080u)) == 0;
    };
    auto eight = [&](size_t at) { return shift(std::uint64_t{}, at); };
    auto four = [&](size_t at) { return shift(std::uint32_t{}, at); };
    bool plain = true;
    if (n >= 8) {
      size_t x = 0;
      for (; x + 8 <= n; x += 8) plain &= eight(x);
      if (x < n) plain &= eight(n - 8);  // the last ones again, overlapping
    } else if (n >= 4) {
      plain = four(0) & four(n - 4);
    } else {
      for (size_t x = 0; x < n; ++x) {
        out[x] = static_cast<std::uint8_t>(text[x] + 3);
        plain &= static_cast<unsigned char>(text[x]) < 0x7d;
      }
    }
    if (plain) {
      out += n;
    } else {
      for (size_t x = 0; x < n; ++x) {
        const auto ch = static_cast<unsigned char>(text[x]);
        if (ch < 0x7d)
          *out++ = static_cast<std::uint8_t>(ch + 3);
        else
          out = packing::put_varint(out, std::uint64_t{ch} + 3);
      }
    }
    size = static_cast<std::uint16_t>(out - bytes);
  }

  /// Appends a character from U+0080 on, of width 1 or 2, in a style (a
  /// wide one with its right half).
  void append_glyph(std::uint32_t ch, int width, CellColor fg, CellColor bg, std::uint16_t attrs) {
    if (size + kStyleBytes + 12 > capacity) {
      valid = false;
      return;
    }
    std::uint8_t* out = style(bytes + size, fg, bg, attrs);
    if (width == 2) {
      *out++ = 2;
      out = packing::put_varint(out, ch);
      *out++ = 1;  // the right half, in the same style
    } else {
      out = packing::put_varint(out, std::uint64_t{ch} + 3);
    }
    size = static_cast<std::uint16_t>(out - bytes);
    cells = static_cast<std::uint16_t>(cells + width);
  }

 private:
  static constexpr size_t kStyleBytes = 2 + 3 + 4 + 4;
  /// A style change before a cell when its style is not the current one.
  std::uint8_t* style(std::uint8_t* out, CellColor fg, CellColor bg, std::uint16_t attrs) {
    if (fg == static_cast<std::uint32_t>(colors) && bg == static_cast<std::uint32_t>(colors >> 32) &&
        attrs == static_cast<std::uint16_t>(narrow))
      return out;
    colors = std::uint64_t{fg} | std::uint64_t{bg} << 32;
    narrow = attrs | (1u << 16);
    return packing::put_style(out, fg, bg, attrs);
  }
};

/// An anonymous mapping of its own: let go of, it leaves the process at
/// once (the allocator would keep it among its free blocks).
class MappedBlock {
 public:
  MappedBlock() = default;
  /// `bytes` of zeroed memory; empty when the system refuses.
  explicit MappedBlock(size_t bytes);
  ~MappedBlock() { reset(); }
  MappedBlock(MappedBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedBlock& operator=(MappedBlock&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  std::uint8_t* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  std::uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

/// One screen row; also the form a line takes in the scrollback, where its
/// trailing blank cells are cut.
struct Row {
  /// The row's first cells; every cell past them is blank.
  std::vector<Cell> cells;
  std::uint8_t mark = 0;  ///< PromptMark
  bool wrapped = false;   ///< the line continues on the next row
  /// Every cell from this one on is blank (a bound: some before may be too);
  /// never past the cells.
  std::uint16_t used = 0;
  /// Marks cells up to `end` (exclusive) as possibly written.
  void touch(size_t end) {
    if (end > used) used = static_cast<std::uint16_t>(end);
  }
  /// Cells written directly, in bulk: all are taken as in use.
  void touch_all() { touch(cells.size()); }
  /// Cut or pads the row (with blank cells) to `n` cells.
  void resize(size_t n) {
    cells.resize(n);
    if (used > n) used = static_cast<std::uint16_t>(n);
  }
  friend bool operator==(const Row& a, const Row& b) {
    return a.cells == b.cells && a.mark == b.mark && a.wrapped == b.wrapped;
  }
};

/// How many cells of `row` are left once its trailing blank cells are cut.
size_t used_cells(const Row& row);
/// Sets `n` cells from `out` on to `value`.
void fill_cells(Cell* out, size_t n, const Cell& value);

/// A scrollback line packed into bytes: per cell a varint (0 a style change
/// follows, 1 the right half of a wide glyph, 2 a wide glyph whose character
/// follows, else the character plus 3), a style change being a tag byte
/// (1 attrs, 2 fg, 4 bg present) and the present fields. Plain text costs a
/// byte a cell.
class PackedLine {
 public:
  PackedLine() = default;
  /// The first `cells` cells of `row`.
  PackedLine(const Row& row, size_t cells) { assign(row, cells); }
  /// Packs the first `cells` cells of `row` in place of this line, in its
  /// buffer when that is large enough and not much larger.
  void assign(const Row& row, size_t cells);
  /// The same from a row's packed text (valid), which covers its cells.
  void assign(const RowText& text, const Row& row);
  Row unpack() const;
  size_t cells() const { return cells_; }
  size_t bytes() const { return size_; }

 private:
  /// The packed bytes of the line, in its buffer when that fits.
  void keep(const std::uint8_t* bytes, std::uint32_t size);
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint16_t cells_ = 0;
  std::uint8_t mark_ = 0;
  bool wrapped_ = false;
};

/// Lines that left the top of the primary screen, oldest first, packed.
class Scrollback {
 public:
  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  /// Keeps the first `cells` cells of `row` (used_cells: without its
  /// trailing blanks); with `limit` lines kept already, the oldest line
  /// goes and its buffer takes the new one.
  void push(const Row& row, size_t cells, size_t limit);
  /// The same for a row with its packed text (valid).
  void push_text(const Row& row, const RowText& text, size_t limit);
  /// Keeps `row` as it is, trailing blanks too.
  void push_whole(const Row& row) { lines_.emplace_back(row, row.cells.size()); }
  Row at(size_t index) const { return lines_[index].unpack(); }
  Row take_back();
  void pop_front() { lines_.pop_front(); }
  void clear() { lines_.clear(); }
  /// Every line unpacked, oldest first.
  std::vector<Row> unpack_all() const;

 private:
  template <class Assign>
  void push_with(size_t limit, Assign assign);
  RingQueue<PackedLine> lines_;
};

/// A screen buffer: rows of exactly `cols` cells, or no cells for a row
/// never written (all blank), or, for a row only the text path has written,
/// its cells up to what it wrote (a prompt holds a few cells, not a screen's
/// width), so a screen costs only the cells in use. Rows
/// are separate vectors so that scrolling moves them instead of copying
/// cells, and they are kept in a ring, so that the whole screen scrolls up
/// by one line without moving any. Beside them, once asked for, the rows'
/// packed texts (RowText), a slot per stored row in one block, until
/// release_texts().
class Buffer {
 public:
  int cols = 0;
  Buffer() = default;
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  void reset(int r, int c);
  int height() const { return static_cast<int>(rows_.size()); }
  /// Row `r` as stored: without cells when it was never written.
  Row& line(int r) { return rows_[index(r)]; }
  const Row& line(int r) const { return rows_[index(r)]; }
  /// The row with all its cells, made when it had fewer, to change: its
  /// packed text no longer holds.
  Row& row(int r) {
    end_text(r);
    return text_row(r, static_cast<size_t>(cols));
  }
  /// The row for the text path, which keeps its packed text, holding at
  /// least its first `reach` cells (up to `cols`).
  Row& text_row(int r, size_t reach) {
    Row& x = line(r);
    if (x.cells.size() < reach) grow(x, reach);
    return x;
  }
  /// A cell to write: its row counts it as in use.
  Cell& at(int r, int col) {
    Row& x = row(r);
    x.touch(static_cast<size_t>(col) + 1);
    return x.cells[static_cast<size_t>(col)];
  }
  const Cell& at(int r, int col) const {
    static const Cell blank;
    const Row& x = line(r);
    return static_cast<size_t>(col) < x.cells.size() ? x.cells[static_cast<size_t>(col)] : blank;
  }
  /// The whole screen up by one line: the top row, as it is, becomes the
  /// bottom one.
  void rotate_up() {
    if (++top_ == rows_.size()) top_ = 0;
  }
  /// The rows top to bottom as one vector, for changes of shape (their
  /// packed texts no longer hold), each with no cells or all of them.
  std::vector<Row>& rows() {
    for (Row& x : rows_)
      if (!x.cells.empty() && x.cells.size() < static_cast<size_t>(cols)) x.cells.resize(static_cast<size_t>(cols));
    if (top_ != 0) {
      std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(top_), rows_.end());
      top_ = 0;
    }
    if (texts_)
      for (size_t i = 0; i < texts_rows_; ++i) slots()[i].valid = false;
    return rows_;
  }
  /// Calls `f` with each row, top to bottom.
  template <class F>
  void each_row(F&& f) const {
    for (int r = 0; r < height(); ++r) f(line(r));
  }

  /// Row `r`'s packed text, made (not holding) with the others when there
  /// are none; none when no memory is to be had for them.
  RowText* text(int r) {
    if (!texts_made()) make_texts();
    return texts_ ? &slots()[index(r)] : nullptr;
  }
  /// Row `r`'s packed text when the texts are made, else none.
  RowText* made_text(int r) { return texts_made() ? &slots()[index(r)] : nullptr; }
  /// Row `r`'s packed text when it holds, else none.
  const RowText* held_text(int r) const {
    if (!texts_made()) return nullptr;
    const RowText& t = slots()[index(r)];
    return t.valid ? &t : nullptr;
  }
  /// Row `r`'s packed text no longer holds.
  void end_text(int r) {
    if (texts_made()) slots()[index(r)].valid = false;
  }
  bool holds_texts() const { return static_cast<bool>(texts_); }
  /// Lets go of the packed texts.
  void release_texts() { texts_.reset(); }

 private:
  size_t index(int r) const {
    const size_t i = top_ + static_cast<size_t>(r);
    return i >= rows_.size() ? i - rows_.size() : i;
  }
  RowText* slots() const { return reinterpret_cast<RowText*>(texts_.get()); }
  /// The texts are made, for this shape.
  bool texts_made() const { return texts_ && texts_rows_ == rows_.size() && texts_cols_ == cols; }
  void make_texts();
  void grow(Row& x, size_t reach);
  std::vector<Row> rows_;
  size_t top_ = 0;
  /// The packed texts: a RowText per stored row, then their bytes, made
  /// for this many rows and columns.
  MappedBlock texts_;
  size_t texts_rows_ = 0;
  int texts_cols_ = 0;
};

/// Calls `f` with each of the `cols` cells of `row` (at least the cells it
/// holds).
template <class F>
void each_cell(const Row& row, int cols, F&& f) {
  for (const Cell& c : row.cells) f(c);
  const Cell blank;
  for (size_t i = row.cells.size(); i < static_cast<size_t>(std::max(cols, 0)); ++i) f(blank);
}

/// Erased cell carrying only the pen's background.
inline Cell erased_cell(const Pen& pen) {
  Cell c;
  c.bg = pen.bg;
  return c;
}

}  // namespace plaxon::vt::detail

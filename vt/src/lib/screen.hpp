// Cell storage under libvterm's state layer: both screen buffers, the
// scrollback, row dirty flags and prompt marks. libvterm parses and keeps
// cursor, pen and mode state; its state callbacks land here.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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

/// One screen row; also the form a line takes in the scrollback, where its
/// trailing blank cells are cut.
struct Row {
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
  Row unpack() const;
  size_t cells() const { return cells_; }
  size_t bytes() const { return size_; }

 private:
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
  /// Keeps `row` as it is, trailing blanks too.
  void push_whole(const Row& row) { lines_.emplace_back(row, row.cells.size()); }
  Row at(size_t index) const { return lines_[index].unpack(); }
  Row take_back();
  void pop_front() { lines_.pop_front(); }
  void clear() { lines_.clear(); }
  /// Every line unpacked, oldest first.
  std::vector<Row> unpack_all() const;

 private:
  RingQueue<PackedLine> lines_;
};

/// A screen buffer: rows of exactly `cols` cells, or no cells for a row
/// never written (all blank), so a screen costs only the rows in use. Rows
/// are separate vectors so that scrolling moves them instead of copying
/// cells, and they are kept in a ring, so that the whole screen scrolls up
/// by one line without moving any.
class Buffer {
 public:
  int cols = 0;
  void reset(int r, int c);
  int height() const { return static_cast<int>(rows_.size()); }
  /// Row `r` as stored: without cells when it was never written.
  Row& line(int r) { return rows_[index(r)]; }
  const Row& line(int r) const { return rows_[index(r)]; }
  /// The row with its cells, made when it had none.
  Row& row(int r) {
    Row& x = line(r);
    if (x.cells.empty()) x.resize(static_cast<size_t>(cols));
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
    return x.cells.empty() ? blank : x.cells[static_cast<size_t>(col)];
  }
  /// The whole screen up by one line: the top row, as it is, becomes the
  /// bottom one.
  void rotate_up() {
    if (++top_ == rows_.size()) top_ = 0;
  }
  /// The rows top to bottom as one vector, for changes of shape.
  std::vector<Row>& rows() {
    if (top_ != 0) {
      std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(top_), rows_.end());
      top_ = 0;
    }
    return rows_;
  }
  /// Calls `f` with each row, top to bottom.
  template <class F>
  void each_row(F&& f) const {
    for (int r = 0; r < height(); ++r) f(line(r));
  }

 private:
  size_t index(int r) const {
    const size_t i = top_ + static_cast<size_t>(r);
    return i >= rows_.size() ? i - rows_.size() : i;
  }
  std::vector<Row> rows_;
  size_t top_ = 0;
};

/// Calls `f` with each of the `cols` cells of `row`.
template <class F>
void each_cell(const Row& row, int cols, F&& f) {
  if (!row.cells.empty()) {
    for (const Cell& c : row.cells) f(c);
    return;
  }
  const Cell blank;
  for (int i = 0; i < cols; ++i) f(blank);
}

/// Erased cell carrying only the pen's background.
inline Cell erased_cell(const Pen& pen) {
  Cell c;
  c.bg = pen.bg;
  return c;
}

}  // namespace plaxon::vt::detail

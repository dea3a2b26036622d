// Cell storage under libvterm's state layer: both screen buffers, the
// scrollback, row dirty flags and prompt marks. libvterm parses and keeps
// cursor, pen and mode state; its state callbacks land here.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "vt/color.hpp"

namespace plaxon::vt::detail {

inline constexpr int kMaxChars = 6;
inline constexpr std::uint32_t kWideTail = 0xffffffffu;  ///< right half of a wide glyph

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

struct Cell {
  std::array<std::uint32_t, kMaxChars> chars{};  ///< 0-terminated; chars[0] 0: empty
  CellColor fg = kDefaultColor;
  CellColor bg = kDefaultColor;
  std::uint16_t attrs = 0;
  std::uint8_t width = 1;
  friend bool operator==(const Cell&, const Cell&) = default;
  bool blank() const { return chars[0] == 0 && fg == 0 && bg == 0 && attrs == 0 && width == 1; }
};

/// One screen row; also the form a line takes in the scrollback, where its
/// trailing blank cells are cut.
struct Row {
  std::vector<Cell> cells;
  std::uint8_t mark = 0;  ///< PromptMark
  bool wrapped = false;   ///< the line continues on the next row
  friend bool operator==(const Row&, const Row&) = default;
};

/// A screen buffer: rows of exactly `cols` cells. Rows are separate vectors
/// so that scrolling moves them instead of copying cells.
struct Buffer {
  int cols = 0;
  std::vector<Row> rows;
  void reset(int r, int c);
  int height() const { return static_cast<int>(rows.size()); }
  Cell& at(int row, int col) { return rows[row].cells[col]; }
  const Cell& at(int row, int col) const { return rows[row].cells[col]; }
};

/// Erased cell carrying only the pen's background.
inline Cell erased_cell(const Pen& pen) {
  Cell c;
  c.bg = pen.bg;
  return c;
}

}  // namespace plaxon::vt::detail

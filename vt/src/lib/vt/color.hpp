// Cell colours and the 16-byte grid cell that readouts produce.
//
// A CellColor is one 32-bit word: the low byte is the kind (0 default,
// 1 palette, 2 direct), the bytes above it the value (palette index, or red,
// green, blue from low to high). Value bytes that a kind does not use are 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plaxon::vt {

using CellColor = std::uint32_t;

enum class ColorKind : std::uint8_t { Default = 0, Palette = 1, Direct = 2 };

inline constexpr CellColor kDefaultColor = 0;

constexpr CellColor palette_color(std::uint8_t index) { return 1u | (static_cast<CellColor>(index) << 8); }
constexpr CellColor direct_color(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return 2u | (static_cast<CellColor>(r) << 8) | (static_cast<CellColor>(g) << 16) | (static_cast<CellColor>(b) << 24);
}
/// Kind of a colour word; unknown kinds read as the default colour.
constexpr ColorKind color_kind(CellColor c) {
  switch (c & 0xff) {
    case 1:
      return ColorKind::Palette;
    case 2:
      return ColorKind::Direct;
    default:
      return ColorKind::Default;
  }
}

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// One visible cell as the readouts give it: reverse video already applied
/// (colours exchanged), hidden text already blanked (codepoint 0).
struct GridCell {
  CellColor fg = kDefaultColor;
  CellColor bg = kDefaultColor;
  std::uint32_t codepoint = 0;  ///< base codepoint; 0 for an empty or hidden cell
  std::uint16_t style = 0;      ///< always 0
  std::uint16_t reserved = 0;   ///< always 0
  friend bool operator==(const GridCell&, const GridCell&) = default;
};
static_assert(sizeof(GridCell) == 16);

enum class ScreenKind : std::uint8_t { Primary = 0, Alternate = 1 };

/// The whole visible screen at one moment.
struct RenderGrid {
  std::vector<GridCell> cells;  ///< rows x cols, row by row from the top
  std::optional<std::string> title;
  std::uint16_t rows = 0, cols = 0;
  std::uint16_t cursor_x = 0, cursor_y = 0;
  ScreenKind active_screen = ScreenKind::Primary;
};

}  // namespace plaxon::vt

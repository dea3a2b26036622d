/*
 * Converts the terminal's cells and its rendered grid into protocol types, cell by cell in the
 * same order, so that replies carry nothing of the terminal's own.
 */
#include "session/model/model.hpp"

namespace plaxon::session::model {
namespace {

protocol::CellColour to_colour(vt::CellColor c) {
  // Extracts byte n of the packed colour, counted from the lowest. A palette index sits in byte 1,
  // so 0x0500 gives index 5; a direct colour uses bytes 1 to 3.
  const auto byte = [&](int n) { return static_cast<std::uint8_t>((c >> (8 * n)) & 0xff); };
  switch (vt::color_kind(c)) {
    case vt::ColorKind::Palette:
      return protocol::CellColour::palette(byte(1));
    case vt::ColorKind::Direct:
      return protocol::CellColour::direct(byte(1), byte(2), byte(3));
    default:
      return {};
  }
}

}  // namespace

protocol::Cell to_protocol_cell(const vt::GridCell& cell) {
  return protocol::Cell{to_colour(cell.fg), to_colour(cell.bg), cell.codepoint, 0};
}

ScreenGrid to_screen_grid(const vt::RenderGrid& grid) {
  ScreenGrid out;
  out.cells.reserve(grid.cells.size());
  for (const auto& c : grid.cells) out.cells.push_back(to_protocol_cell(c));
  out.title = grid.title;
  out.rows = grid.rows;
  out.cols = grid.cols;
  out.cursor_x = grid.cursor_x;
  out.cursor_y = grid.cursor_y;
  out.active_screen = grid.active_screen == vt::ScreenKind::Alternate ? 1 : 0;
  return out;
}

}  // namespace plaxon::session::model

// SGR text for a pen or cell attributes, shared by the formatter and the
// snapshot decoder.
#pragma once

#include <string>

#include "screen.hpp"

namespace plaxon::vt::detail {

/// "\e[0;...m" that sets exactly these colours and attributes.
std::string sgr_for(CellColor fg, CellColor bg, std::uint16_t attrs);
/// UTF-8 text of a cell's characters (nothing for an empty or tail cell).
void append_cell_text(std::string& out, const Clusters& clusters, const Cell& c);

}  // namespace plaxon::vt::detail

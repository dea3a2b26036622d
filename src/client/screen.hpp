// The client's local copy of a session screen and its text forms: drawing a
// grid on the user's terminal, applying snapshots and grid diffs, and
// turning cells or raw terminal bytes into text rows.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "protocol/frame.hpp"

namespace plaxon::client {

struct ClientGrid {
  std::vector<protocol::Cell> cells;  ///< rows x cols, row after row
  std::uint16_t rows = 0, cols = 0;
  std::uint16_t cursor_col = 0, cursor_row = 0;
};

ClientGrid grid_from_snapshot(const protocol::Snapshot& snapshot);
/// Resets the grid to blank cells when the size changed (or its cells do
/// not fill it: a snapshot sent without them), then copies the changed
/// rows. Error: "malformed grid-diff row {}".
Status apply_grid_diff(ClientGrid& grid, const protocol::GridDiff& diff);

/// The whole screen as one buffer: clear, home, rows joined by CR LF (empty
/// cells as spaces, invalid code points as U+FFFD), cursor position.
std::string grid_text(const ClientGrid& grid);
/// Writes grid_text to descriptor `fd` in one go.
Status render_grid(const ClientGrid& grid, int fd = 1);

/// Cells cut into rows of `width` (the last row may be short), empty and
/// invalid code points as spaces, trailing white space removed.
std::vector<std::string> screen_rows(const std::vector<protocol::Cell>& cells, std::size_t width);

/// A screen read for text: a snapshot, or raw bytes with the session's size.
struct RawScreen {
  std::string bytes;
  std::uint16_t cols = 80, rows = 24;
};
using Screen = std::variant<protocol::Snapshot, RawScreen>;

/// The screen's visible rows as text, trailing empty rows dropped.
Result<std::vector<std::string>> screen_lines(const Screen& screen);

struct TermSize {
  std::uint16_t cols = 80, rows = 24;
};
/// The window size of standard input; 80 x 24 when unknown.
TermSize terminal_size();

/// "scrollback: {} rows staged" on standard error when the count is not 0.
void print_scrollback_staged(std::uint64_t rows);

}  // namespace plaxon::client

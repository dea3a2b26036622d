/*
 * Builds the reply to a snapshot request from a live terminal: the cell grid or only its header,
 * optional scrollback, a byte stream that repaints the screen, and an optional native encoding.
 * The grid comes first because its failure ends the reply and its column count bounds the history.
 * The repaint is checked against a scratch terminal, so the live one is only read for it.
 */
#include "session/model/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "log/log.hpp"
#include "vt/formatter.hpp"

namespace plaxon::session::model {
namespace {

// Leaves the alternate screen, soft-resets, restores ASCII character sets, default modes and full
// margins, then clears and homes, so the body starts from a known state.
constexpr std::string_view kRepaintPrefix =
    "\x1b[?1049l\x1b[!p\x1b[m\x1b(B\x1b)B\x0f\x1b[?6l\x1b[?7h\x1b[4l\x1b[?5l\x1b[r\x1b[2J\x1b[H";
// An edit that changes the prefix length fails the build until this number is updated too.
static_assert(kRepaintPrefix.size() == 51);

bool blank_row(std::span<const std::uint32_t> row) {
  return std::all_of(row.begin(), row.end(), [](std::uint32_t c) { return c == 0 || c == ' '; });
}

// The grid without its cells; the dirty rows are taken as a capture takes them.
ScreenGrid screen_header(vt::Terminal& terminal) {
  ScreenGrid out;
  out.title = terminal.title();
  out.rows = terminal.rows();
  out.cols = terminal.cols();
  out.cursor_x = terminal.cursor_x();
  out.cursor_y = terminal.cursor_y();
  out.active_screen = terminal.active_screen() == vt::ScreenKind::Alternate ? 1 : 0;
  terminal.clear_dirty();
  return out;
}

}  // namespace

std::variant<HistoryRows, std::string> capture_history(const vt::Terminal& terminal, std::uint16_t cols) {
  HistoryRows out;
  const std::uint64_t total = terminal.scrollback_rows();
  out.total = total;
  // At 16 per cell, 80 columns allow 1048576 / 1280 = 819 rows. Zero columns yield no rows and
  // avoid a division by zero.
  const std::uint64_t max_rows = cols == 0 ? 0 : 1048576 / (std::uint64_t{cols} * 16);
  const std::uint64_t n = std::min(total, max_rows);
  out.rows.reserve(n);
  for (std::uint64_t k = 1; k <= n; ++k) {
    // The highest index is the newest row: with 5 rows in total, k = 1 reads index 4.
    const std::uint64_t index = total - k;
    if (index > 0xffffffffull) return std::string("scrollback row exceeds u32 coordinate space");
    auto row = terminal.read_history_row(index);
    // One unreadable row discards the rows gathered so far; the caller gets the error text
    // instead.
    if (!row) return row.error().to_string();
    std::vector<protocol::Cell> cells;
    cells.reserve(row->size());
    for (const auto& c : *row) cells.push_back(to_protocol_cell(c));
    out.rows.push_back(std::move(cells));
  }
  return out;
}

Result<protocol::Bytes> vt_repaint(const vt::Terminal& terminal) {
  std::string text(kRepaintPrefix);
  vt::Formatter formatter(terminal);
  formatter.set_format(vt::Format::Vt);
  formatter.set_unwrap(false);
  formatter.set_trim(false);
  formatter.set_extras(0xff6);
  auto body = formatter.format_alloc();
  if (!body) return std::unexpected(body.error());
  text += *body;
  // Terminals apply the mouse encoding that was set last. When the body sets 1015 after 1006, 1006
  // is set once more so that SGR encoding stays in force.
  const auto sgr = vt::find_last_sequence(text, "\x1b[?1006h");
  const auto urxvt = vt::find_last_sequence(text, "\x1b[?1015h");
  if (sgr && urxvt && *urxvt > *sgr) text += "\x1b[?1006h";

  // An explicit cursor move would cancel a pending wrap, so in that state the cursor stays where
  // the body left it.
  if (!terminal.is_cursor_pending_wrap()) {
    const std::uint16_t rows = terminal.rows();
    const std::uint16_t cols = terminal.cols();
    const auto live = terminal.read_active_codepoints();
    std::size_t blank = 0;
    // Counts upwards from the bottom and stops at the first row with text: 24 rows with text down
    // to row 20 give 4.
    for (std::size_t r = rows; r > 0 && cols > 0; --r) {
      std::span<const std::uint32_t> row(live.data() + (r - 1) * cols, cols);
      if (!blank_row(row)) break;
      ++blank;
    }
    // Blank rows at the bottom may need line feeds to bring the cursor's
    // scrolling in step; a screen without them needs no check.
    if (blank > 0) {
      auto scratch = vt::Terminal::create(cols, rows);
      if (!scratch) return std::unexpected(scratch.error());
      scratch->feed(text);
      // The first pass compares without any line feed, and each later pass has fed one more. A
      // match at m = 2 appends two line feeds to the repaint; with no match up to the blank count,
      // nothing is added.
      for (std::size_t m = 0; m <= blank; ++m) {
        if (scratch->read_active_codepoints() == live) {
          for (std::size_t i = 0; i < m; ++i) text += "\r\n";
          break;
        }
        scratch->feed("\r\n");
      }
    }
    // Cursor positions count from 0 but the escape sequence counts from 1: x 9, y 4 becomes row 5,
    // column 10.
    const auto row = std::min<std::uint32_t>(terminal.cursor_y() + 1u, 65535u);
    const auto col = std::min<std::uint32_t>(terminal.cursor_x() + 1u, 65535u);
    text += fmt::format("\x1b[{};{}H", row, col);
  }
  return protocol::Bytes(text.begin(), text.end());
}

VtSnapshot build_snapshot(vt::Terminal& terminal, const request::Snapshot& request) {
  VtSnapshot snap;
  snap.ticket = request.ticket;
  if (request.cells) {
    auto grid = terminal.read_render_grid();
    if (!grid) {
      snap.error = grid.error().to_string();
      return snap;
    }
    snap.grid = to_screen_grid(*grid);
  } else {
    snap.grid = screen_header(terminal);
  }
  if (request.history) snap.history = capture_history(terminal, snap.grid.cols);
  // A failed repaint does not fail the reply: the error text takes the place of the bytes.
  if (auto repaint = vt_repaint(terminal))
    snap.vt = std::move(*repaint);
  else
    snap.vt = repaint.error().to_string();
  if (request.native) {
    const std::string native = terminal.encode_snapshot();
    snap.native = protocol::Bytes(native.begin(), native.end());
  }
  return snap;
}

VtSnapshot snapshot_reply(vt::Terminal& terminal, const request::Snapshot& request) {
  VtSnapshot snap = build_snapshot(terminal, request);
  if (request.native && !snap.error && !snap.native)
    log::write("plaxond: native snapshot unavailable: empty; sending the VT repaint\n");
  return snap;
}

}  // namespace plaxon::session::model

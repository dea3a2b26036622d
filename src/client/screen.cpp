/*
 * Keeps a copy of a session screen and turns screens into two kinds of output: escape sequences
 * that redraw a terminal, and plain text rows. A grid starts from a snapshot and is then changed
 * by diffs, which carry only changed rows and so must be applied in order. Text rows come straight
 * from the cells when a snapshot has nothing richer; otherwise a vt::Terminal is rebuilt and read.
 * Both outputs share the same tests for valid and wide characters.
 */
#include "client/screen.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/core.h>
#include <utf8proc.h>

#include "base/fd_io.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::client {
namespace {

bool scalar_value(std::uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Takes scalar values only: callers replace surrogates and values above 0x10FFFF first. Four bytes
// hold the longest UTF-8 form.
void append_utf8(std::string& out, std::uint32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// No-break spaces (0xA0, 0x202F) count and are trimmed at a row's end; the zero-width space 0x200B
// does not.
bool white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// One cell's characters; empty for the right half of a wide character.
using CellText = std::u32string;

// Blanks become spaces before the trim, so empty cells at the end vanish while inner ones keep
// their column: 'a', 0, 'b', 0 gives "a b". Trimming works on code points, before encoding, so no
// UTF-8 sequence is cut.
std::string row_text(std::span<const CellText> cells) {
  std::u32string chars;
  for (const auto& cell : cells)
    for (char32_t c : cell) chars += (c == 0 || !scalar_value(c)) ? U' ' : c;
  std::size_t end = chars.size();
  while (end > 0 && white_space(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = 0; i < end; ++i) append_utf8(out, chars[i]);
  return out;
}

std::vector<std::string> rows_of(const std::vector<CellText>& cells, std::size_t width) {
  std::vector<std::string> rows;
  // A zero width would keep the loop below from advancing.
  if (width == 0) return rows;
  for (std::size_t at = 0; at < cells.size(); at += width)
    rows.push_back(row_text(std::span(cells).subspan(at, std::min(width, cells.size() - at))));
  return rows;
}

bool wide(std::uint32_t cp) { return scalar_value(cp) && utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) == 2; }

// Wire cells carry one character each; the empty cell after a wide
// character is its right half.
std::vector<CellText> texts_of(const std::vector<protocol::Cell>& cells, std::size_t width) {
  std::vector<CellText> out;
  out.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The order of tests matters: width is checked before the modulo, and the column before
    // cells[i - 1]. Column 0 is never a right half, which also keeps index 0 from reading before
    // the vector.
    const bool tail = cells[i].codepoint == 0 && width > 0 && i % width != 0 && wide(cells[i - 1].codepoint);
    out.push_back(tail ? CellText() : CellText(1, static_cast<char32_t>(cells[i].codepoint)));
  }
  return out;
}

// A size of 0 falls back to 80 or 24. For a snapshot the native state wins over the vt bytes, and
// a failed create is returned without feeding it.
Result<vt::Terminal> terminal_of(const Screen& screen) {
  if (const auto* raw = std::get_if<RawScreen>(&screen)) {
    auto term = vt::Terminal::create(raw->cols ? raw->cols : 80, raw->rows ? raw->rows : 24);
    if (term) term->feed(raw->bytes);
    return term;
  }
  const auto& snap = std::get<protocol::Snapshot>(screen);
  if (snap.native)
    return vt::snapshot::decode(
        std::string_view(reinterpret_cast<const char*>(snap.native->data()), snap.native->size()));
  auto term = vt::Terminal::create(snap.cols ? snap.cols : 80, snap.rows ? snap.rows : 24);
  if (term && snap.vt) term->feed(std::string_view(reinterpret_cast<const char*>(snap.vt->data()), snap.vt->size()));
  return term;
}

}  // namespace

ClientGrid grid_from_snapshot(const protocol::Snapshot& snapshot) {
  return ClientGrid{snapshot.cells, snapshot.rows, snapshot.cols, snapshot.cursor_x, snapshot.cursor_y};
}

Status apply_grid_diff(ClientGrid& grid, const protocol::GridDiff& diff) {
  // Widened before the multiplication, since 65535 x 65535 does not fit a 32-bit int.
  const std::size_t size = static_cast<std::size_t>(diff.rows) * diff.cols;
  if (diff.rows != grid.rows || diff.cols != grid.cols || grid.cells.size() != size) {
    grid.rows = diff.rows;
    grid.cols = diff.cols;
    grid.cells.assign(size, protocol::Cell{});
  }
  for (const auto& row : diff.dirty_rows) {
    // Checked before the copy, which would otherwise write outside the grid. On failure the rows
    // before this one are already copied and the cursor is unchanged.
    if (row.row >= grid.rows || row.cells.size() != grid.cols) return fail("malformed grid-diff row {}", row.row);
    std::copy(row.cells.begin(), row.cells.end(),
              grid.cells.begin() + static_cast<std::ptrdiff_t>(row.row) * grid.cols);
  }
  grid.cursor_col = diff.cursor_x;
  grid.cursor_row = diff.cursor_y;
  return {};
}

namespace {

// `base` is 30 for the foreground and 40 for the background. Foreground index 1 gives ";31", index
// 9 gives 30 + 60 + 9 - 8 = ";91", and index 200 gives ";38;5;200". A default colour adds nothing,
// as pen_of has already reset the pen.
void append_colour(std::string& out, const protocol::CellColour& colour, unsigned base) {
  switch (colour.kind) {
    case protocol::ColourKind::Default:
      return;
    case protocol::ColourKind::Palette:
      if (colour.index < 8)
        out += fmt::format(";{}", base + colour.index);
      else if (colour.index < 16)
        out += fmt::format(";{}", base + 60 + colour.index - 8);
      else
        out += fmt::format(";{};5;{}", base + 8, colour.index);
      return;
    case protocol::ColourKind::Direct:
      out += fmt::format(";{};2;{};{};{}", base + 8, colour.red, colour.green, colour.blue);
      return;
  }
}

// Starts with a reset, so each pen is complete in itself and grid_text can compare pens as
// strings. Two default colours give exactly the pen that grid_text starts with.
std::string pen_of(const protocol::Cell& cell) {
  std::string out = "\x1b[0";
  append_colour(out, cell.fg, 30);
  append_colour(out, cell.bg, 40);
  return out + "m";
}

}  // namespace

std::string grid_text(const ClientGrid& grid) {
  std::string out = "\x1b[2J\x1b[H";  // each drawing ends with the default pen
  std::string pen = "\x1b[0m";
  const protocol::Cell blank{};
  for (std::size_t r = 0; r < grid.rows; ++r) {
    if (r > 0) out += "\r\n";
    bool after_wide = false;
    for (std::size_t c = 0; c < grid.cols; ++c) {
      const std::size_t i = r * grid.cols + c;
      // A grid can hold fewer cells than rows x cols when its snapshot came without them; the rest
      // is drawn blank.
      const protocol::Cell& cell = i < grid.cells.size() ? grid.cells[i] : blank;
      const std::uint32_t cp = cell.codepoint;
      // The terminal has already moved two columns for the wide character, so a space here would
      // shift the rest of the row. The flag starts anew in each row, so a wide character in the
      // last column cannot swallow the next row's first cell.
      if (after_wide && cp == 0) {  // the right half of the wide character before
        after_wide = false;
        continue;
      }
      after_wide = wide(cp);
      // A pen is written only when it differs from the last one, so a run of cells in the same
      // colours costs one sequence.
      if (auto next = pen_of(cell); next != pen) out += pen = std::move(next);
      append_utf8(out, cp == 0 ? 0x20u : (scalar_value(cp) ? cp : 0xFFFDu));
    }
  }
  if (pen != "\x1b[0m") out += "\x1b[0m";
  // The grid counts from 0 and the escape sequence from 1: row 0, column 4 becomes "1;5". The top
  // value stays at 65535.
  auto plus_one = [](std::uint16_t v) { return v == 65535 ? 65535u : v + 1u; };
  out += fmt::format("\x1b[{};{}H", plus_one(grid.cursor_row), plus_one(grid.cursor_col));
  return out;
}

Status render_grid(const ClientGrid& grid, int fd) {
  return with_context(write_all(fd, grid_text(grid)), "writing the screen");
}

std::vector<std::string> screen_rows(const std::vector<protocol::Cell>& cells, std::size_t width) {
  return rows_of(texts_of(cells, width), width);
}

Result<std::vector<std::string>> screen_lines(const Screen& screen) {
  std::vector<std::string> lines;
  const auto* snap = std::get_if<protocol::Snapshot>(&screen);
  // Cells alone need no emulator. Native state or vt bytes go through a terminal, whose cells can
  // hold several characters each.
  if (snap && !snap->native && !snap->vt) {
    lines = screen_rows(snap->cells, snap->cols);
  } else {
    auto term = terminal_of(screen);
    if (!term) return std::unexpected(std::move(term.error()));
    lines = rows_of(term->read_active_graphemes(), term->cols());
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TermSize terminal_size() {
  winsize ws{};
  // A terminal may report success with a size of 0, which counts as unknown.
  if (::ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0 && ws.ws_row != 0) return {ws.ws_col, ws.ws_row};
  return {};
}

void print_scrollback_staged(std::uint64_t rows) {
  if (rows != 0) fmt::print(stderr, "scrollback: {} rows staged\n", rows);
}

}  // namespace plaxon::client

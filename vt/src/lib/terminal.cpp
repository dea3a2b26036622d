// Terminal: construction, feeding, getters, answers and readouts over
// TerminalImpl.
#include "vt/terminal.hpp"

#include <fmt/core.h>

#include "terminal_impl.hpp"
#include "vt/kitty_png.hpp"

namespace plaxon::vt {

using detail::TerminalImpl;

// Public face of the terminal: bytes enter through feed, which updates the screen store and the
// modes, title, answers and events held in TerminalImpl, and the getters read that state back.
// Cursor getters go through cursor_pos, so they are right even while shortcut text has left
// libvterm's own cursor stale. A renderer polls the dirty flags, reads rows as GridCells, then
// clears the flags, or takes a whole grid with read_render_grid. Answers and events pile up until
// their take_ method is called.
Terminal::Terminal(std::unique_ptr<TerminalImpl> impl) : impl_(std::move(impl)) {}
// Defaulted here because deleting a TerminalImpl needs its complete type. A moved-from Terminal
// has no impl_, so it may only be assigned to or destroyed.
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

Result<Terminal> Terminal::create(std::uint16_t cols, std::uint16_t rows) {
  ensure_png_decoder();
  if (cols == 0 || rows == 0) return fail("Terminal::new failed: invalid value");
  auto impl = std::make_unique<TerminalImpl>();
  // TerminalImpl takes rows before columns, the reverse of the public order.
  if (!impl->init(rows, cols)) return fail("Terminal::new failed: out of memory");
  impl->scrollback_max = kScrollbackMaxLines;
  impl->continuation_max = kContinuationMaxBytes;
  impl->scanner.set_string_limit(kContinuationMaxBytes);
  // kModeDefaults starts 2027 off, so it is switched on for each new terminal.
  impl->set_tracked_mode(2027, true);
  return Terminal(std::move(impl));
}

void Terminal::feed(std::string_view bytes) { impl_->feed(bytes); }
bool Terminal::holds_spare_memory() const { return impl_->primary.holds_texts(); }

// Only the primary buffer is asked, as start_or_end_text makes no packed text for the alternate
// screen. Later printing can build texts again once the scrollback has a line.
void Terminal::release_spare_memory() { impl_->primary.release_texts(); }

void Terminal::set_text_shortcuts(bool on) {
  // While shortcut text is applied the true cursor is in `shadow`; libvterm gets it before the
  // switch.
  impl_->flush_cursor();
  impl_->text_shortcuts = on;
}

Status Terminal::resize(std::uint16_t cols, std::uint16_t rows) {
  if (!impl_->resize(rows, cols)) return fail("Terminal::resize failed: invalid value");
  return {};
}

std::uint16_t Terminal::rows() const { return static_cast<std::uint16_t>(impl_->active().height()); }
std::uint16_t Terminal::cols() const { return static_cast<std::uint16_t>(impl_->active().cols); }
std::uint16_t Terminal::cursor_x() const {
  int r, c;
  impl_->cursor_pos(&r, &c);
  return static_cast<std::uint16_t>(c);
}
std::uint16_t Terminal::cursor_y() const {
  int r, c;
  impl_->cursor_pos(&r, &c);
  return static_cast<std::uint16_t>(r);
}
bool Terminal::cursor_visible() const { return impl_->mode(25); }
ScreenKind Terminal::active_screen() const { return impl_->alt_active ? ScreenKind::Alternate : ScreenKind::Primary; }
std::uint64_t Terminal::scrollback_rows() const { return impl_->scrollback.size(); }
bool Terminal::is_cursor_pending_wrap() const { return impl_->pending_wrap; }
bool Terminal::mouse_tracking() const { return impl_->mouse_tracking != MouseTracking::None; }
std::optional<std::string> Terminal::title() const {
  // A title set to the empty string reads the same as one never set.
  if (impl_->title.empty()) return std::nullopt;
  return impl_->title;
}

bool Terminal::is_mode_set(std::uint16_t mode) const { return impl_->dec_mode(mode); }

// Fed as if the program had sent it, so libvterm and the tracked modes change together: mode 2004
// on becomes ESC [?2004h.
void Terminal::set_mode(std::uint16_t mode, bool on) { impl_->feed(fmt::format("\x1b[?{}{}", mode, on ? 'h' : 'l')); }

InputModes Terminal::input_modes() const {
  const TerminalImpl& t = *impl_;
  InputModes m;
  m.rows = rows();
  m.cols = cols();
  m.cursor_keys_application = t.mode(1);
  m.keypad_application = t.keypad_application;
  m.bracketed_paste = t.mode(2004);
  m.focus_reporting = t.mode(1004);
  m.alternate_scroll = t.mode(1007);
  m.alternate_screen = t.alt_active;
  m.newline_mode = t.newline_mode;
  m.mouse_tracking = t.mouse_tracking;
  m.mouse_format = t.mouse_format;
  m.kitty_flags = t.kitty_flags();
  m.modify_other_keys = t.modify_other_keys;
  return m;
}

AnswerState& Terminal::answers() { return impl_->answers; }
const AnswerState& Terminal::answers() const { return impl_->answers; }

// The exchange leaves the buffer empty, so each answer is handed out once and the caller must
// deliver it.
std::string Terminal::take_pty_answers() { return std::exchange(impl_->answers.pending_pty_bytes, {}); }
std::vector<TerminalEvent> Terminal::take_terminal_events() { return std::exchange(impl_->events, {}); }

void Terminal::set_default_fg_color(std::optional<Rgb> color) { impl_->colors.fg = color; }
void Terminal::set_default_bg_color(std::optional<Rgb> color) { impl_->colors.bg = color; }
void Terminal::set_default_cursor_color(std::optional<Rgb> color) { impl_->colors.cursor = color; }
void Terminal::set_default_color_palette(const std::optional<std::array<Rgb, 256>>& palette) {
  impl_->colors.palette = palette;
}

// Readouts.

GridCell detail::TerminalImpl::grid_cell(const Cell& c) const {
  GridCell g;
  g.codepoint = clusters.base(c.ch);
  g.fg = c.fg;
  g.bg = c.bg;
  // Concealed cells keep their colours and lose just the character.
  if (c.attrs & attr::kConceal) g.codepoint = 0;
  // Reverse video is resolved here by swapping the colours, so callers must not swap them again.
  if (c.attrs & attr::kReverse) std::swap(g.fg, g.bg);
  return g;
}

Result<RenderGrid> Terminal::read_render_grid() {
  RenderGrid grid;
  grid.rows = rows();
  grid.cols = cols();
  grid.cursor_x = cursor_x();
  grid.cursor_y = cursor_y();
  grid.active_screen = active_screen();
  grid.title = title();
  // Widened before multiplying: 65535 x 65535 does not fit in an int.
  grid.cells.reserve(static_cast<size_t>(grid.rows) * grid.cols);
  // Rows are appended in order, so the cell at row r, column c lands at r * cols + c.
  for (std::uint16_t r = 0; r < grid.rows; ++r) read_row(r, grid.cells);
  const size_t expected = static_cast<size_t>(grid.rows) * grid.cols;
  if (grid.cells.size() != expected)
    return fail("render grid contained {} cells, expected {}", grid.cells.size(), expected);
  // Flags are cleared only after the size check, so a failed read leaves the rows marked for
  // another try.
  for (std::uint16_t r = 0; r < grid.rows; ++r) clear_row_dirty(r);
  clear_dirty();
  return grid;
}

Dirty Terminal::dirty() const { return impl_->dirty; }
bool Terminal::row_dirty(std::uint16_t row) const { return row < impl_->row_dirty.size() && impl_->row_dirty[row]; }
void Terminal::read_row(std::uint16_t row, std::vector<GridCell>& out) const {
  const detail::Buffer& b = impl_->active();
  // A row past the bottom appends nothing; `out` is never cleared here.
  if (row >= b.height()) return;
  detail::each_cell(b.line(row), b.cols, [&](const detail::Cell& c) { out.push_back(impl_->grid_cell(c)); });
}
void Terminal::clear_row_dirty(std::uint16_t row) {
  // The screen-wide state stays as it is, even when this was the last dirty row.
  if (row < impl_->row_dirty.size()) impl_->row_dirty[row] = 0;
}
void Terminal::clear_dirty() {
  // Rows and screen state must be reset together: mark_dirty skips a row already flagged, so a
  // leftover flag would keep `dirty` at None after new output.
  std::fill(impl_->row_dirty.begin(), impl_->row_dirty.end(), 0);
  impl_->dirty = Dirty::None;
}

std::vector<std::uint32_t> Terminal::read_active_codepoints() const {
  const detail::Buffer& b = impl_->active();
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<size_t>(b.height()) * b.cols);
  b.each_row([&](const detail::Row& row) {
    // Attributes are ignored, so concealed characters do appear here, unlike in grid_cell.
    detail::each_cell(row, b.cols, [&](const detail::Cell& c) { out.push_back(impl_->clusters.base(c.ch)); });
  });
  return out;
}

std::vector<std::u32string> Terminal::read_active_graphemes() const {
  const detail::Buffer& b = impl_->active();
  std::vector<std::u32string> out;
  out.reserve(static_cast<size_t>(b.height()) * b.cols);
  std::uint32_t chars[detail::kMaxChars];
  b.each_row([&](const detail::Row& row) {
    detail::each_cell(row, b.cols, [&](const detail::Cell& c) {
      // One entry per cell keeps indexes aligned with columns: a wide character followed by a
      // blank cell gives its text, an empty string, then a string of one NUL.
      if (c.ch == detail::kWideTail) {
        out.emplace_back();
        return;
      }
      const int n = c.ch == 0 ? 0 : impl_->clusters.expand(c.ch, chars);
      out.emplace_back(n > 0 ? std::u32string(reinterpret_cast<const char32_t*>(chars), static_cast<size_t>(n))
                             : std::u32string(1, U'\0'));
    });
  });
  return out;
}

PromptMark Terminal::row_semantic_prompt(std::uint16_t row) const {
  const detail::Buffer& b = impl_->active();
  if (row >= b.height()) return PromptMark::None;
  return static_cast<PromptMark>(b.line(row).mark);
}

Result<std::vector<GridCell>> Terminal::read_history_row(std::uint64_t index) const {
  if (index >= impl_->scrollback.size()) return fail("GridRef::cell(history) failed: invalid value");
  const detail::Row line = impl_->scrollback.at(index);
  std::vector<GridCell> out;
  const size_t cols = this->cols();
  out.reserve(cols);
  // A kept row need not match the present width: at 80 columns, one of 50 cells gets 30 default
  // cells added and one of 100 is cut to 80.
  for (size_t i = 0; i < cols; ++i) out.push_back(i < line.cells.size() ? impl_->grid_cell(line.cells[i]) : GridCell{});
  return out;
}

std::optional<std::size_t> find_last_sequence(std::string_view buffer, std::string_view seq8) {
  // Any length other than eight gives no match instead of a search; otherwise the offset of the
  // last occurrence is returned.
  if (seq8.size() != 8 || buffer.size() < 8) return std::nullopt;
  const std::size_t at = buffer.rfind(seq8);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

}  // namespace plaxon::vt

// Terminal model of one session: program output in, screen state out.
//
// Include layout: each vt module keeps its public headers in a "vt/"
// folder beside its sources and uses that folder's parent as include root,
// so users write "vt/terminal.hpp", "vt/formatter.hpp", "vt/snapshot.hpp"
// (plaxon_vt), "vt/input.hpp" (plaxon_vt_input) and "vt/kitty_png.hpp"
// (plaxon_vt_kitty_png). The emulator underneath is libvterm; no header here
// exposes it.
//
// A Terminal is used from one thread only. Handlers run inside feed():
// answers to the program's queries collect in AnswerState, program-status
// reports (OSC 7501) and prompt starts (OSC 133;A) in the event list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "vt/color.hpp"
#include "vt/input.hpp"

namespace plaxon::vt {

inline constexpr std::uint64_t kScrollbackMaxLines = 1000;
inline constexpr std::uint64_t kContinuationMaxBytes = 1048576;
inline constexpr std::uint32_t kCellWidthPx = 8;
inline constexpr std::uint32_t kCellHeightPx = 16;

enum class ColorScheme : std::uint8_t { Light = 0, Dark = 1, Unknown = 2 };

/// What the terminal answers on the program's behalf.
struct AnswerState {
  std::string pending_pty_bytes;       ///< answers to write to the program, in order
  std::string xtversion;               ///< XTVERSION text; empty: no answer
  bool answers_enabled = false;        ///< false: every answer is dropped
  bool answer_display_queries = true;  ///< answer queries that depend on the viewer's display
  ColorScheme color_scheme = ColorScheme::Unknown;
};

enum class ProgramStatusState : std::uint8_t {
  Idle = 0,
  Working = 1,
  Done = 2,
  Blocked = 3,
  Error = 4,
  Clear = 5,
};
/// An OSC 7501 report (see vt/README.md for its syntax).
struct ProgramStatus {
  std::string id;  ///< empty when the report has none; invalid UTF-8 replaced
  ProgramStatusState state = ProgramStatusState::Idle;
  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};
/// The shell started drawing a prompt (OSC 133;A).
struct PromptStart {
  friend bool operator==(const PromptStart&, const PromptStart&) = default;
};
using TerminalEvent = std::variant<ProgramStatus, PromptStart>;

enum class Dirty : std::uint8_t { None = 0, Partial = 1, Full = 2 };

/// Semantic-prompt mark of a row.
enum class PromptMark : std::uint8_t { None = 0, Prompt = 1, Continuation = 2 };

namespace detail {
struct TerminalImpl;
}

class Terminal {
 public:
  /// A fresh terminal (new_terminal): 1000 scrollback lines, 1 MiB
  /// continuation limit, grapheme clustering (mode 2027) on.
  /// Errors: "Terminal::new failed: invalid value" for a zero size.
  static Result<Terminal> create(std::uint16_t cols, std::uint16_t rows);

  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) noexcept;
  ~Terminal();

  /// Parses program output. Cannot fail.
  void feed(std::string_view bytes);
  /// Off: all text goes through libvterm's own path, as the reference the
  /// shortcuts for plain text are compared with. On by default.
  void set_text_shortcuts(bool on);

  /// While output scrolls the screen into the scrollback, the lines the
  /// text shortcuts write are kept packed as they are written, so that
  /// they leave the screen without being packed again: about two bytes a
  /// cell of the screen, in one block.
  bool holds_spare_memory() const;
  /// Lets go of that block (output paused); it is made again when output
  /// scrolls.
  void release_spare_memory();

  /// Resizes with cells of 8 x 16 pixels; "Terminal::resize failed: ..."
  Status resize(std::uint16_t cols, std::uint16_t rows);

  std::uint16_t rows() const;
  std::uint16_t cols() const;
  std::uint16_t cursor_x() const;
  std::uint16_t cursor_y() const;
  bool cursor_visible() const;
  ScreenKind active_screen() const;
  std::uint64_t scrollback_rows() const;
  bool is_cursor_pending_wrap() const;
  /// Any mouse tracking mode (9, 1000, 1002, 1003) is on.
  bool mouse_tracking() const;
  /// The window title; none when unset or empty.
  std::optional<std::string> title() const;

  /// DEC private mode state; false for modes the terminal does not know.
  bool is_mode_set(std::uint16_t mode) const;
  /// Sets a DEC private mode by feeding DECSET/DECRST.
  void set_mode(std::uint16_t mode, bool on);

  /// The modes key and mouse encoding consult, read now.
  InputModes input_modes() const;

  // Answers and events.
  AnswerState& answers();
  const AnswerState& answers() const;
  std::string take_pty_answers();
  std::vector<TerminalEvent> take_terminal_events();

  // Default colours (absent resets to the built-in default).
  void set_default_fg_color(std::optional<Rgb> color);
  void set_default_bg_color(std::optional<Rgb> color);
  void set_default_cursor_color(std::optional<Rgb> color);
  void set_default_color_palette(const std::optional<std::array<Rgb, 256>>& palette);

  // Readouts.
  /// The visible screen; marks every row and the screen clean.
  Result<RenderGrid> read_render_grid();
  Dirty dirty() const;
  bool row_dirty(std::uint16_t row) const;
  /// Appends the cols cells of a visible row to `out`.
  void read_row(std::uint16_t row, std::vector<GridCell>& out) const;
  void clear_row_dirty(std::uint16_t row);
  void clear_dirty();
  /// One codepoint per visible cell, row by row (0 for empty cells).
  std::vector<std::uint32_t> read_active_codepoints() const;
  /// The characters of each visible cell, row by row: a cluster's base with
  /// its combining marks and joiners, U+0000 alone for an empty cell, and
  /// nothing for the right half of a wide character.
  std::vector<std::u32string> read_active_graphemes() const;
  PromptMark row_semantic_prompt(std::uint16_t row) const;
  /// Scrollback row `index` (0 the oldest, scrollback_rows()-1 the newest),
  /// padded or cut to the current column count.
  Result<std::vector<GridCell>> read_history_row(std::uint64_t index) const;

  /// Native snapshot of the whole terminal (vt/snapshot.hpp has the format).
  std::string encode_snapshot() const;

  detail::TerminalImpl& impl() { return *impl_; }
  const detail::TerminalImpl& impl() const { return *impl_; }

 private:
  explicit Terminal(std::unique_ptr<detail::TerminalImpl> impl);
  friend struct detail::TerminalImpl;
  std::unique_ptr<detail::TerminalImpl> impl_;
};

/// Longest XTVERSION answer text, in bytes.
inline constexpr std::size_t kXtversionMax = 256;
/// XTVERSION text as it may reach the program: printable characters only
/// (controls and invalid UTF-8 dropped or replaced), cut to kXtversionMax
/// bytes at a character boundary.
std::string sanitize_xtversion(std::string_view text);

/// Position of the last occurrence of an 8-byte sequence, or none.
std::optional<std::size_t> find_last_sequence(std::string_view buffer, std::string_view seq8);

}  // namespace plaxon::vt

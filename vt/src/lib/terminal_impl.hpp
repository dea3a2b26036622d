// Inside of a Terminal: libvterm's parser and state under our own screen
// store, the sequence scanner in front of it, and the state we track beside
// libvterm (modes, title, saved cursor, keyboard flags, answers, events).
// Only files of this module include it; vterm.h stays in the .cpp files.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scanner.hpp"
#include "screen.hpp"
#include "vt/terminal.hpp"

struct VTerm;
struct VTermState;

namespace plaxon::vt::detail {

/// DEC private modes kept by value here (mouse modes live in the enums).
/// Left and right margins (69) are refused: libvterm mishandles them.
inline constexpr std::array<std::uint16_t, 16> kTrackedModes = {1,    5,    6,    7,    12,   25,   1004, 1007,
                                                                1047, 1048, 1049, 2004, 2026, 2027, 2031, 2048};
inline constexpr std::array<bool, 16> kModeDefaults = {false, false, false, true,  false, true,  false, false,
                                                       false, false, false, false, false, false, false, false};

struct SavedCursor {
  bool valid = false;
  int row = 0, col = 0;
  Pen pen;
  bool visible = true;  // libvterm restores cursor visibility too
  friend bool operator==(const SavedCursor&, const SavedCursor&) = default;
};

/// The control keys of one kitty-graphics command.
struct KittyCommand {
  char action = 't';
  int format = 32;
  char medium = 'd';
  char compression = 0;
  std::uint32_t id = 0, number = 0, width = 0, height = 0;
  int quiet = 0;
  bool more = false;
};

/// A chunked kitty-graphics transmission in progress.
struct KittyChunks {
  bool active = false;
  bool overflow = false;
  std::string data;  // base64 text so far
  KittyCommand first;
};

struct Colors {
  std::optional<Rgb> fg, bg, cursor;
  std::optional<std::array<Rgb, 256>> palette;
};

/// Widths libvterm gave characters from U+0080 on that it printed alone,
/// so that they can be stored without it: an open-addressed table of
/// `cp << 2 | width` (0 for an empty slot), made on first use, growing up
/// to kMaxSlots; past that, new characters stay libvterm's.
class GlyphWidths {
 public:
  static constexpr size_t kMaxSlots = 8192;
  /// The width kept for `cp`, 0 when unknown.
  int find(std::uint32_t cp) const {
    if (slots_.empty()) return 0;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot(cp) & mask;; i = (i + 1) & mask) {
      const std::uint32_t e = slots_[i];
      if (e == 0) return 0;
      if (e >> 2 == cp) return static_cast<int>(e & 3);
    }
  }
  void learn(std::uint32_t cp, int width) {
    if (slots_.empty()) slots_.assign(64, 0);
    if (2 * (count_ + 1) > slots_.size()) {
      if (slots_.size() == kMaxSlots) {
        if (find(cp) == 0) return;
      } else {
        std::vector<std::uint32_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        count_ = 0;
        for (const std::uint32_t e : old)
          if (e) put(e);
      }
    }
    put(cp << 2 | static_cast<std::uint32_t>(width));
  }

 private:
  static size_t slot(std::uint32_t cp) { return (cp * 0x9e3779b1u) >> 16; }
  void put(std::uint32_t entry) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot(entry >> 2) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) ++count_;
      if (slots_[i] == 0 || slots_[i] >> 2 == entry >> 2) {
        slots_[i] = entry;
        return;
      }
    }
  }
  std::vector<std::uint32_t> slots_;
  size_t count_ = 0;
};

struct TerminalImpl final : ScannerSink {
  TerminalImpl();
  ~TerminalImpl() override;
  TerminalImpl(const TerminalImpl&) = delete;
  TerminalImpl& operator=(const TerminalImpl&) = delete;

  static Terminal wrap(std::unique_ptr<TerminalImpl> impl) { return Terminal(std::move(impl)); }
  /// Builds libvterm objects of the given size; false when libvterm refuses.
  bool init(int rows, int cols);
  void feed(std::string_view bytes);
  /// Feeds libvterm, handing it the cursor first when it was kept here.
  void feed_vterm(std::string_view bytes);
  /// Program text for libvterm, without what it mishandles.
  void feed_text(std::string_view part);
  /// What goes in front of text that continues libvterm's last input when
  /// the cursor could not leave that input's last glyph (see feed_text).
  std::string edge_glyph_again() const;
  /// Gives libvterm the cursor kept in `shadow`.
  void flush_cursor();
  /// Whether printable text, CR and LF may be applied without libvterm as
  /// far as character sets, protection, insert and origin modes go.
  bool shortcuts_allowed() const;
  /// Applies printable ASCII, CR and LF of `text` from `i` on straight to
  /// the grid, and with `with_sgr` plain SGRs to the pen; returns where
  /// libvterm must go on.
  size_t apply_text(std::string_view text, size_t i, bool with_sgr = false);
  /// The plain SGR at `i` of `bytes` (an ESC) applied to the pen: where it
  /// ends; `i` when it is not one.
  size_t apply_plain_sgr(std::string_view bytes, size_t i);
  /// Text between control sequences: the shortcut where it may, else libvterm.
  void text_segment(std::string_view bytes);
  /// Hands libvterm a held-back unfinished character before a sequence.
  void release_utf8_tail();
  void track_escape(std::string_view tail);
  /// Applies an SGR of plain numeric parameters to `pen` without libvterm;
  /// false, changing nothing, for any other form.
  bool apply_sgr(std::string_view params);
  /// The same for the parameters from `s` on, which end at `final` (at
  /// `end` when 0); returns where they end, null when they do not or
  /// are not all plain.
  const char* apply_sgr_until(const char* s, const char* end, char final);
  /// The packed text of row `row` of `b` when cells written from `col` on
  /// extend it (starting it over on a blank row); else it ends, and none.
  RowText* start_or_end_text(Buffer& b, int row, int col);
  /// An SGR of the one plain parameter `a` (not 38 or 48), as
  /// apply_sgr_until would apply it; false, changing nothing, otherwise.
  bool apply_one_sgr(int a);
  /// Hands libvterm the pen when it was changed behind its back, before
  /// libvterm saves or reports it.
  void sync_vterm_pen();
  void track_restore();
  bool resize(int rows, int cols);

  /// Printable ASCII, CR, LF and plain SGR straight from the output while
  /// shortcuts are allowed; returns how many bytes it applied.
  size_t apply_plain(std::string_view bytes);

  // ScannerSink
  size_t on_ground(std::string_view bytes) override { return apply_plain(bytes); }
  void on_text(std::string_view bytes) override;
  void on_escape(std::string_view raw) override;
  void on_csi(const Csi& csi) override;
  void on_string(StringKind kind, std::string_view payload, bool bel, bool overflow) override;

  // Sequence handling (sequences.cpp)
  bool handle_csi(const Csi& csi);  ///< true when withheld from libvterm
  void observe_decset(const Csi& csi, bool set);
  void handle_osc(std::string_view payload, bool bel);
  void handle_program_status(std::string_view body);
  void handle_semantic_prompt(std::string_view body);
  void handle_color_query(std::string_view payload, bool bel);
  void hard_reset_tracking();
  void pty_write(std::string_view bytes);
  void answer_size_report_inband();
  void answer_mode_request(int mode);
  void handle_kitty_graphics(std::string_view payload, bool overflow);
  void answer_kitty(std::uint32_t id, std::uint32_t number, int quiet, std::string_view result);
  void save_cursor();
  void restored_cursor();
  void sync_phantom();

  // Screen callbacks (screen.cpp)
  void put_glyph(const std::uint32_t* chars, int width, int row, int col, bool protect);
  void scroll_rect(int top, int bottom, int left, int right, int down, int rightward);
  void move_rect(int dt, int db, int dl, int dr, int st, int sl);
  void erase_rect(int top, int bottom, int left, int right, bool selective);
  void switch_screen(bool alternate);
  void resize_buffers(int rows, int cols, int* delta_row);
  /// Keeps row `row` of the primary screen in the scrollback.
  void push_line(int row);
  void mark_dirty(int row) {
    if (row >= 0 && row < static_cast<int>(row_dirty.size()) && !row_dirty[row]) {
      row_dirty[row] = 1;
      if (dirty == Dirty::None) dirty = Dirty::Partial;
    }
  }
  void mark_dirty_range(int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, static_cast<int>(row_dirty.size()));
    if (from >= to) return;
    // A dirty row implies a dirty screen, so only a clean one changes state.
    std::fill(row_dirty.begin() + from, row_dirty.begin() + to, 1);
    if (dirty == Dirty::None) dirty = Dirty::Partial;
  }
  void mark_all_dirty() {
    std::fill(row_dirty.begin(), row_dirty.end(), 1);
    dirty = Dirty::Full;
  }

  // Mode table
  /// Position of `m` in kTrackedModes, -1 when untracked; folded where
  /// `m` is a constant, as on the text paths.
  static constexpr int mode_index(int m) {
    for (size_t i = 0; i < kTrackedModes.size(); ++i)
      if (kTrackedModes[i] == m) return static_cast<int>(i);
    return -1;
  }
  bool mode(int m) const {
    const int i = mode_index(m);
    return i >= 0 && modes[static_cast<size_t>(i)];
  }
  void set_tracked_mode(int m, bool on);
  bool dec_mode(int m) const;  ///< every DEC private mode the terminal knows

  Buffer& active() { return alt_active ? alt : primary; }
  const Buffer& active() const { return alt_active ? alt : primary; }
  GridCell grid_cell(const Cell& c) const;
  void cursor_pos(int* row, int* col) const;
  std::uint8_t& kitty_flags_ref();
  std::uint8_t kitty_flags() const;

  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  Scanner scanner{kContinuationMaxBytes};

  // Screen store
  Buffer primary, alt;
  Clusters clusters;
  bool alt_active = false;
  Scrollback scrollback;
  std::uint64_t scrollback_max = kScrollbackMaxLines;
  std::uint64_t continuation_max = kContinuationMaxBytes;
  std::vector<std::uint8_t> row_dirty;
  Dirty dirty = Dirty::Full;
  Pen pen;
  bool conceal = false;  // SGR 8, which libvterm does not keep
  /// What decides whether printable ASCII may be stored without libvterm
  /// (see write_ascii): character sets, protection and line widths as far
  /// as the sequences seen tell; anything unsure turns the shortcut off.
  struct TextState {
    std::array<char, 4> sets = {'B', 'B', 'B', 'B'};  // G0..G3
    std::uint8_t gl = 0;
    bool protect = false;       // DECSCA 1
    bool double_width = false;  // a DECDWL/DECDHL line was asked for
    bool plain() const { return sets[gl] == 'B' && !protect && !double_width; }
  };
  TextState text_state, saved_text_state;
  bool vterm_pen_stale = false;  // apply_sgr changed the pen since libvterm last had it
  /// The cursor while text is applied without libvterm (libvterm's is stale).
  struct Shadow {
    bool active = false;
    int row = 0, col = 0;
  } shadow;
  /// The last character stored without libvterm since libvterm last
  /// printed: where it went, as libvterm keeps it for a combining
  /// character that may follow (see flush_cursor).
  struct TextGlyph {
    bool valid = false;
    int row = 0, col = 0;
    std::uint32_t ch = 0;
  } last_text_glyph;
  /// The last glyph libvterm printed, with the characters it joined.
  struct VtermGlyph {
    int row = -1, col = 0, width = 0;
    std::array<std::uint32_t, kMaxChars> chars{};
    int n = 0;
  } vterm_glyph;
  /// libvterm's last input was text ending in a whole glyph, and nothing
  /// has happened since.
  bool vterm_text_open = false;
  bool single_shift = false;  // ESC N or ESC O seen, no text since
  GlyphWidths glyph_widths;
  bool vterm_mid_glyph = false;  // libvterm may be inside a UTF-8 sequence or a single shift
  bool region_unsure = false;    // a soft reset changed libvterm's scroll region unseen
  bool text_shortcuts = true;
  std::string utf8_tail;  // an unfinished character at the end of the output so far
  bool pending_wrap = false;
  bool phantom_seen = false;
  std::array<std::uint32_t, kMaxChars> last_glyph{};  // the last character printed, for REP
  int last_glyph_len = 0;
  int wrap_row = -1, wrap_col = -1;
  bool cursor_visible = true;
  int cursor_style = 0;  // DECSCUSR parameter

  // Tracked beside libvterm
  std::array<bool, kTrackedModes.size()> modes = kModeDefaults;
  bool insert_mode = false;   // ANSI 4
  bool newline_mode = false;  // ANSI 20
  bool keypad_application = false;
  MouseTracking mouse_tracking = MouseTracking::None;
  MouseFormat mouse_format = MouseFormat::X10;
  std::array<std::vector<std::uint8_t>, 2> kitty_stack;  // per screen, top last
  std::array<std::uint8_t, 2> kitty_current{};
  std::uint8_t modify_other_keys = 0;
  SavedCursor saved;
  int scroll_top = 0, scroll_bottom = -1;  // bottom exclusive, -1 full height
  std::string title;
  Colors colors;

  KittyChunks kitty_chunks;
  AnswerState answers;
  std::vector<TerminalEvent> events;
  bool restoring = false;  // feeding a snapshot back: no answers, no events
};

/// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view in, size_t max_bytes);
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace plaxon::vt::detail

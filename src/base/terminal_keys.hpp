// Keyboard input and terminal modes of an interactive attachment: finding the
// detach key outside bracketed pastes (the paste markers may be cut across
// reads), and the bytes that put the user's terminal back in its ordinary
// modes after a full-screen program left it in others.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plaxon {

/// The byte that detaches (Ctrl-\).
inline constexpr char kDetachKey = '\x1c';

/// Opening and closing marks of a bracketed paste.
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

/// Shows the cursor, turns off every mouse report, bracketed paste, focus
/// reports, and the other modes a repaint of the session's screen may turn
/// on (reverse video, synchronized output, grapheme clusters, colour-scheme
/// and in-band resize reports, insert and newline modes, the keyboard
/// protocols, the cursor style); resets cursor keys and the keypad, turns
/// autowrap on, puts G0 and G1 back to ASCII with G0 in use, resets the
/// character attributes, and removes the scroll region and origin mode
/// without moving the cursor (both home it, so the cursor is saved and
/// restored around them; the restore brings origin mode back when it was
/// on, see kLeaveOriginMode). Leaving the alternate screen is separate
/// (AltScreenTracker): sent on the main screen, "CSI ? 1049 l" would move
/// the cursor back to an old saved position and the next lines would
/// overwrite the output.
inline constexpr std::string_view kTerminalReset =
    "\x1b[?25h"
    "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?2004l\x1b[?1004l\x1b[?1l\x1b>"
    "\x1b[?5l\x1b[?2026l\x1b[?2027l\x1b[?2031l\x1b[?2048l\x1b[4l\x1b[20l\x1b[?7h"
    "\x1b[=0;1u\x1b[>4m\x1b[0 q"
    "\x1b(B\x1b)B\x0f"
    "\x1b"
    "7\x1b[?6l\x1b[r\x1b"
    "8"
    "\x1b[0m";

/// Turns origin mode off when the output left it on: the cursor goes home
/// with it, so it is then moved to the bottom row, below what is shown.
inline constexpr std::string_view kLeaveOriginMode = "\x1b[?6l\x1b[9999B";

/// Follows the keyboard bytes of one attachment, read after read.
class DetachScanner {
 public:
  /// The offset of the first detach key of `bytes` outside a bracketed
  /// paste, or none. Bytes up to that offset (or all of them) are taken
  /// into the paste state; the rest are not looked at.
  std::optional<std::size_t> scan(std::string_view bytes);
  /// Takes all of `bytes` into the paste state, detach keys included.
  void follow(std::string_view bytes);
  /// A bracketed paste was opened and not yet closed.
  bool in_paste() const { return in_paste_; }

 private:
  void step(char c);
  bool in_paste_ = false;
  std::size_t matched_ = 0;  ///< bytes of "ESC [ 2 0 x ~" matched so far
  char kind_ = 0;            ///< '0' opening, '1' closing
};

/// The bytes that return the terminal to the main screen from `mode` (see
/// AltScreenTracker::mode): the closing form of the mode that entered it.
std::string_view leave_alt_screen(int mode);

/// Window-title pushes ("CSI 22 ; Ps t") not popped ("CSI 23 ; Ps t"), one
/// count for each form of Ps: absent, 0, 1 and 2 (terminals differ in which
/// forms they act on, so each is undone in its own form). A count below 0
/// is a pop of more than was pushed.
using TitlePushes = std::array<int, 4>;

/// The bytes that undo `pushes`: a pop of the same form for each push, and
/// a push for each pop beyond them (the terminal's stack then holds as
/// many entries as before). At most kMaxTitleUndo of each form.
std::string undo_title_pushes(const TitlePushes& pushes);
inline constexpr int kMaxTitleUndo = 64;

/// Follows whether the bytes written to the user's terminal left it on the
/// alternate screen, and how it was entered, in origin mode, and with
/// window titles pushed (sequences may be cut across writes).
class AltScreenTracker {
 public:
  void scan(std::string_view bytes);
  /// 0 on the main screen; else the mode that entered the alternate screen
  /// (47, 1047 or 1049).
  int mode() const { return entered_; }
  /// Origin mode (DECOM) was left on.
  bool origin() const { return origin_; }
  /// The titles pushed and not popped.
  const TitlePushes& titles() const { return titles_; }

 private:
  void step(char c);
  void apply(bool set);
  void window_op();
  enum class State : unsigned char { ground, escape, csi, private_mode, window, window_form, window_rest, skip };
  State state_ = State::ground;
  unsigned number_ = 0;
  int pending_ = 0;            ///< alternate-screen mode named so far in this sequence
  int entered_ = 0;            ///< 0 main screen; else 47, 1047 or 1049
  bool origin_named_ = false;  ///< mode 6 named so far in this sequence
  bool origin_ = false;
  unsigned op_ = 0;  ///< first parameter of a window operation
  int form_ = -1;    ///< index into TitlePushes of its second, -1 for another
  TitlePushes titles_{};
};

}  // namespace plaxon

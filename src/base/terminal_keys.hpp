// Keyboard input and terminal modes of an interactive attachment: finding the
// detach key outside bracketed pastes (the paste markers may be cut across
// reads), and the bytes that put the user's terminal back in its ordinary
// modes after a full-screen program left it in others.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace plaxon {

/// The byte that detaches (Ctrl-\).
inline constexpr char kDetachKey = '\x1c';

/// Opening and closing marks of a bracketed paste.
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

/// Shows the cursor, turns off every mouse report, bracketed paste and focus
/// reports, resets cursor keys and the keypad to normal and the character
/// attributes. Leaving the alternate screen is separate (AltScreenTracker):
/// sent on the main screen, "CSI ? 1049 l" would move the cursor back to an
/// old saved position and the next lines would overwrite the output.
inline constexpr std::string_view kTerminalReset =
    "\x1b[?25h"
    "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
    "\x1b[?2004l\x1b[?1004l\x1b[?1l\x1b>\x1b[0m";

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

/// Follows whether the bytes written to the user's terminal left it on the
/// alternate screen, and how it was entered (sequences may be cut across
/// writes).
class AltScreenTracker {
 public:
  void scan(std::string_view bytes);
  /// 0 on the main screen; else the mode that entered the alternate screen
  /// (47, 1047 or 1049).
  int mode() const { return entered_; }

 private:
  void step(char c);
  void apply(bool set);
  enum class State : unsigned char { ground, escape, csi, private_mode, skip };
  State state_ = State::ground;
  unsigned number_ = 0;
  int pending_ = 0;  ///< alternate-screen mode named so far in this sequence
  int entered_ = 0;  ///< 0 main screen; else 47, 1047 or 1049
};

}  // namespace plaxon

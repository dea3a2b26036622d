// The user's terminal around an attachment: its settings kept and put back
// (raw mode for typing, a quiet keyboard for watching), its window title
// pushed and restored over whatever the program pushed meanwhile, its output
// modes reset, and the input typed ahead dropped.
#pragma once

#include <termios.h>

#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "base/terminal_keys.hpp"
#include "client/attach_reader.hpp"

namespace plaxon::client {

class AttachTerminal {
 public:
  /// Keeps the settings of standard input; false when it is not a terminal.
  bool keep_settings();
  /// Raw mode at once. Error: "tcsetattr failed".
  Status make_raw();
  /// Keeps the keyboard's signals (Ctrl-C, Ctrl-\) but not its echo, so
  /// keys typed while watching do not land on the watched screen.
  void quiet_keyboard();
  /// Pushes the window title when standard error is a terminal, then sets
  /// it to `title` unless that is empty.
  void push_title(std::string_view title);
  /// Everything back as it was, on every way out: the output modes the
  /// output left (`shared`), the titles the program pushed and not popped
  /// (`program_titles`), the title pushed here, and the settings.
  void put_back(const AttachShared& shared, const TitlePushes& program_titles);

 private:
  termios saved_{};
  bool must_restore_ = false;
  bool titled_ = false;
};

/// Writes `text` to standard error (the terminal may be raw: lines end in
/// CR LF); a failed write is not reported.
void say_raw(std::string_view text);

/// How long the keyboard stays quiet before a paste is taken to be over.
inline constexpr std::chrono::milliseconds kTypedAheadQuiet{100};

/// Discards what the terminal `fd` holds of the keyboard's input, and what
/// keeps arriving right after it, until it has been quiet for a moment.
void discard_typed_ahead(int fd, bool keys_just_read, bool key_alone = false);

/// Standard input and standard output are the same terminal, which the
/// daemon may read and write for this client.
bool terminal_to_hand();

/// A descriptor of its own on the terminal, non-blocking, so that its mode
/// never reaches the user's shell.
Result<int> open_input();

}  // namespace plaxon::client

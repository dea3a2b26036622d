// Pseudo-terminal pairs and the terminal-side operations on a master: window
// size, foreground process group, and the hook that puts a forked child on
// the slave. Starting a program on a pty: spawn_pty.hpp; the registered
// master, reads and the input writer: master.hpp, writer.hpp (Asio).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "proc/fd.hpp"

namespace plaxon::pty {

struct WindowSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const WindowSize&) const = default;
};

struct PtyPair {
  proc::UniqueFd master;
  proc::UniqueFd slave;
};

/// Opens a pair with `size` (pixel sizes 0) and the system's default
/// terminal attributes. Error "openpty failed: {}".
Result<PtyPair> open_pty(WindowSize size);

/// Sets the window size and returns the size the kernel kept.
/// Errors "TIOCSWINSZ failed: {}", "TIOCGWINSZ failed: {}".
Result<WindowSize> set_window_size(int master, WindowSize size);
/// The current window size. Error "TIOCGWINSZ failed: {}".
Result<WindowSize> window_size(int master);

/// The terminal's foreground process group when positive, else none.
std::optional<pid_t> foreground_group(int master);

/// Runs in the forked child before exec: setsid, the slave as controlling
/// terminal (TIOCSCTTY 0), dup2 onto 0, 1, 2, the slave closed when it is 3 or
/// more. The spawn has put every signal at its default and emptied the mask
/// before. Async-signal-safe; returns 0 or the errno of the first failing
/// step.
int child_pre_exec(int slave);

}  // namespace plaxon::pty

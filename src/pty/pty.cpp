// Pty pairs, window sizes, the foreground group and the child-side hook.
#include "pty/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plaxon::pty {

Result<PtyPair> open_pty(WindowSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail("openpty failed: {}", std::strerror(errno));
  // openpty sets close-on-exec on neither descriptor; spawn_on_pty adds it to both afterwards.
  return PtyPair{proc::UniqueFd(master), proc::UniqueFd(slave)};
}

Result<WindowSize> window_size(int master) {
  struct winsize ws {};
  if (::ioctl(master, TIOCGWINSZ, &ws) != 0) return fail("TIOCGWINSZ failed: {}", std::strerror(errno));
  return WindowSize{ws.ws_row, ws.ws_col};
}

Result<WindowSize> set_window_size(int master, WindowSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail("TIOCSWINSZ failed: {}", std::strerror(errno));
  // An error from this read-back does not mean the resize failed: the new size is already in force
  // by then.
  return window_size(master);
}

std::optional<pid_t> foreground_group(int master) {
  pid_t group = 0;
  // Zero or less names no usable group; passed on to kill, 0 would signal the caller's own group.
  if (::ioctl(master, TIOCGPGRP, &group) != 0 || group <= 0) return std::nullopt;
  return group;
}

int child_pre_exec(int slave) {
  // Signals are the spawn's (proc::reset_signals, before this hook).
  if (::setsid() < 0) return errno;
  // This must follow setsid, because only a session leader without a controlling terminal can
  // acquire one.
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) return errno;
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(slave, fd) < 0) return errno;
  // With slave 7, the copies on 0, 1 and 2 remain and 7 is closed; a slave below 3 is itself a
  // standard stream and must stay open.
  if (slave >= 3) ::close(slave);
  return 0;
}

}  // namespace plaxon::pty

#include "client/attach_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_io.hpp"

namespace plaxon::client {

bool AttachTerminal::keep_settings() {
  if (::tcgetattr(0, &saved_) != 0) return false;
  must_restore_ = true;
  return true;
}

Status AttachTerminal::make_raw() {
  termios raw = saved_;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSANOW, &raw) != 0) {
    must_restore_ = false;
    return fail("tcsetattr failed");
  }
  return {};
}

void AttachTerminal::quiet_keyboard() {
  if (!keep_settings()) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  must_restore_ = ::tcsetattr(0, TCSANOW, &quiet) == 0;
}

void AttachTerminal::push_title(std::string_view title) {
  titled_ = ::isatty(2) == 1;
  if (!titled_) return;
  std::string text = "\x1b[22;2t";
  if (!title.empty()) text += "\x1b]2;" + std::string(title) + "\x07";
  say_raw(text);
}

void AttachTerminal::put_back(const AttachShared& shared, const TitlePushes& program_titles) {
  if (::isatty(shared.out_fd)) {
    std::string text(leave_alt_screen(shared.alt_screen));
    text += kTerminalReset;
    if (shared.origin_mode) text += kLeaveOriginMode;
    text += "\r\n";
    (void)write_all(shared.out_fd, text);
  }
  if (titled_) say_raw(undo_title_pushes(program_titles) + "\x1b[23;2t");
  titled_ = false;
  if (must_restore_) ::tcsetattr(0, TCSANOW, &saved_);
  must_restore_ = false;
}

void say_raw(std::string_view text) { (void)write_all(2, text); }

// A terminal hands a long paste over in pieces as its input queue drains.
// Unless keys were just read, an empty queue that stays empty a little
// while means nothing is on its way: the session's end is then not held up
// for the whole quiet. A detach key read alone after a quiet keyboard, with
// the queue empty behind it, was typed: nothing is waited for.
void discard_typed_ahead(int fd, bool keys_just_read, bool key_alone) {
  constexpr int kQuietMillis = std::chrono::milliseconds(kTypedAheadQuiet).count();
  constexpr int kGraceMillis = 20;
  int held = 0;
  const bool queued = ::ioctl(fd, FIONREAD, &held) == 0 && held > 0;
  if (key_alone && !queued) {
    ::tcflush(fd, TCIFLUSH);
    return;
  }
  bool arriving = keys_just_read || queued;
  ::tcflush(fd, TCIFLUSH);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::array<char, 16384> sink;
  while (std::chrono::steady_clock::now() < until) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, arriving ? kQuietMillis : kGraceMillis) <= 0 || (in.revents & POLLIN) == 0) break;
    arriving = true;
    const ssize_t n = ::read(fd, sink.data(), sink.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::tcflush(fd, TCIFLUSH);
}

bool terminal_to_hand() {
  struct stat in {
  }, out{};
  return ::isatty(0) && ::isatty(1) && ::fstat(0, &in) == 0 && ::fstat(1, &out) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == out.st_rdev;
}

Result<int> open_input() {
  if (const char* name = ::ttyname(0)) {
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return fd;
  }
  return fail("cannot open the terminal for reading: {}", std::strerror(errno));
}

}  // namespace plaxon::client

// The relay uses one extra thread for input -> socket; the calling thread
// copies socket -> output. The input copy reads only after poll() reports
// data, and also watches a stop pipe, so it always ends promptly once the
// bridge ends: a pending read of standard input is abandoned, not awaited.
#include "lifecycle/stdio_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_io.hpp"
#include "base/thread_start.hpp"
#include "lifecycle/daemon_start.hpp"
#include "proc/fd.hpp"

namespace plaxon::lifecycle {
namespace {

constexpr std::size_t kBufferBytes = 8192;

// Waits until `fd` is readable or `stop_fd` is; true for `fd`.
bool wait_readable(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (stop_fd >= 0 && fds[1].revents != 0)) return false;
    if (fds[0].revents & POLLNVAL) return false;
    return true;
  }
}

// Copies until end of stream, an error, or a byte on `stop_fd`.
void copy(int from, int to, int stop_fd) {
  char buf[kBufferBytes];
  for (;;) {
    if (!wait_readable(from, stop_fd)) return;
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (!write_all(to, buf, static_cast<std::size_t>(n))) return;
  }
}

}  // namespace

Status relay(int in_fd, int out_fd, int socket_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  int to_input[2], from_input[2];
  if (::pipe2(to_input, O_CLOEXEC) != 0) return {};
  proc::UniqueFd stop_input_read(to_input[0]), stop_input_write(to_input[1]);
  if (::pipe2(from_input, O_CLOEXEC) != 0) return {};
  proc::UniqueFd input_done_read(from_input[0]), input_done_write(from_input[1]);

  auto input = start_thread([&] {
    copy(in_fd, socket_fd, stop_input_read.get());
    input_done_write.reset();  // wakes the output copy
  });
  if (!input) return fail(std::move(input.error()).context("relaying standard input"));
  copy(socket_fd, out_fd, input_done_read.get());

  // Whichever copy ended first, end the other: the shutdown unblocks a
  // pending socket write, the stop pipe a pending wait for input.
  ::shutdown(socket_fd, SHUT_RDWR);
  stop_input_write.reset();
  input->join();
  return {};
}

Status run_stdio_bridge(const paths::Environment& env, const ProgramPlace& place, int in_fd, int out_fd) {
  PLAXON_TRY_ASSIGN(const auto path, daemon_socket_path(env));
  PLAXON_TRY_ASSIGN(const auto socket, connect_or_start_daemon(path, env, place));
  return relay(in_fd, out_fd, socket.get());
}

}  // namespace plaxon::lifecycle

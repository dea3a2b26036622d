/*
 * Runs a program with this process's environment and collects its standard output and standard
 * error through two pipes. One loop polls both, so a child that fills one pipe while the other is
 * idle cannot stall. It normally ends when both reach end of file, and the child's exit is then
 * awaited; if the limit passes first, the child is killed and the output read so far is returned
 * with no status filled in.
 */
#include "client/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "paths/environment.hpp"

namespace plaxon::client {

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  const auto env = paths::Environment::current();
  for (const auto& [name, value] : env.entries()) out.push_back(name + "=" + value);
  return out;
}

Result<Captured> capture_command(const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  proc::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  proc::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  proc::SpawnOptions options;
  // An empty `argv` throws std::out_of_range here.
  options.program = argv.at(0);
  options.argv = argv;
  options.env = environment_entries();
  options.fds = {{out_write.get(), 1}, {err_write.get(), 2}};
  PLAXON_TRY_ASSIGN(auto child, proc::spawn(options));
  // While this process holds the write ends, the reads below would never see end of file.
  out_write.reset();
  err_write.reset();

  Captured result;
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  bool out_open = true, err_open = true, expired = false;
  while (out_open || err_open) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left rounds to 0 and counts as expired; a negative timeout would
      // make poll() wait forever.
      if (left.count() <= 0) {
        expired = true;
        break;
      }
      timeout = static_cast<int>(left.count());
    }
    // poll() skips a negative descriptor, so a finished pipe no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    const int n = poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read: a hangup may come without POLLIN, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) (i == 0 ? out_open : err_open) = false;
      else (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  if (expired) {
    proc::kill_group(child.pid, SIGKILL);
    proc::kill_and_reap(child.pid);
    return result;
  }
  auto status = proc::wait_blocking(child.pid);
  if (status) result.status = *status;
  return result;
}

}  // namespace plaxon::client

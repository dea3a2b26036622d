/*
 * Starts a child with its output and error on two pipes, gathers both until each reaches end of
 * file, then collects the exit status. With a limit, one deadline set after the start covers the
 * reading and the wait for the exit together. When it passes, the group is killed, the child
 * reaped, and the text read so far returned without a status.
 */
#include "proc/run_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace plaxon::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(); -1 without one.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // Clamped to 0 because poll() takes a negative timeout as no limit at all.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::vector<std::string> environment_entries(const paths::Environment& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env.entries()) out.push_back(name + "=" + value);
  return out;
}

Result<Captured> run_capture(const std::vector<std::string>& argv, const paths::Environment& env,
                             std::optional<std::chrono::milliseconds> limit) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  proc::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  proc::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  proc::SpawnOptions options;
  options.program = argv.at(0);
  options.argv = argv;
  options.env = environment_entries(env);
  options.fds = {{out_write.get(), 1}, {err_write.get(), 2}};
  PLAXON_TRY_ASSIGN(auto child, proc::spawn(options));
  // A pipe reports end of file only once every write end is closed, so with these copies open the
  // loop below would never finish.
  out_write.reset();
  err_write.reset();

  Captured result;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll() skips a negative descriptor and leaves its revents 0, so a finished pipe is not read
    // again.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    const int n = poll(fds, 2, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {  // the limit passed
      // The group goes first, while the unreaped child still holds the pid that names it.
      proc::kill_group(child.pid, SIGKILL);
      proc::kill_and_reap(child.pid);
      return result;
    }
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        (i == 0 ? out_open : err_open) = false;
      else
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  // Both pipes can close while the child runs on, so the exit gets only what remains of the limit.
  if (deadline) {
    auto ended = wait_exit_within(child, std::chrono::milliseconds(poll_timeout(deadline)));
    if (!ended || !*ended) {
      proc::kill_group(child.pid, SIGKILL);
      proc::kill_and_reap(child.pid);
      return result;
    }
  }
  auto status = proc::wait_blocking(child.pid);
  if (status) result.status = *status;
  return result;
}

Result<bool> wait_exit_within(const proc::Child& child, std::chrono::milliseconds limit) {
  // A fixed end keeps interruptions from extending the wait: with 500 ms, a signal after 200
  // leaves about 300.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd pfd{child.pidfd.get(), POLLIN, 0};
    const int n = poll(&pfd, 1, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) return false;
    return true;
  }
}

}  // namespace plaxon::proc

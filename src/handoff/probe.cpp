// The probe polls the child's pidfd and its output pipe together, 20 ms at
// a time, reading whatever arrives: a candidate that writes more than a pipe
// holds still exits and is judged by what it said, not taken for a hung one.
// Output beyond kKeptOutput is read and dropped.
#include "handoff/probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "proc/fd.hpp"
#include "proc/spawn.hpp"

extern char** environ;

namespace plaxon::handoff {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptOutput = 4096;
constexpr int kPollMillis = 20;

// Reads what the pipe holds now; false at end of file.
bool drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = kKeptOutput - std::min(kKeptOutput, out.size());
      out.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0;  // EAGAIN: more may come
  }
}

std::string exit_text(const proc::ExitStatus& status) {
  if (status.code) return std::to_string(*status.code);
  if (status.signal) return fmt::format("signal {}", *status.signal);
  return "unknown";
}

struct Finished {
  proc::ExitStatus status;
  std::string output;
};

Result<Finished> run_probe(const std::string& resolved, std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail(Error::errno_error(errno).context(fmt::format("running {} handoff --probe", resolved)));
  proc::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  proc::SpawnOptions options;
  options.program = resolved;
  options.argv = {resolved, "handoff", "--probe"};
  for (char** e = environ; e && *e; ++e) options.env.emplace_back(*e);
  options.fds = {{write_end.get(), 1}};
  auto child = proc::spawn(options);
  write_end.reset();
  if (!child) return fail(std::move(child.error()).context(fmt::format("running {} handoff --probe", resolved)));
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  std::string output;
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(child->pid, &raw, WNOHANG);
    if (done == child->pid) {
      if (open) drain(read_end.get(), output);
      return Finished{proc::ExitStatus::from_wait_status(raw), std::move(output)};
    }
    if (done < 0 && errno != EINTR) {
      const int err = errno;
      proc::kill_and_reap(child->pid);
      return fail("waiting for {} handoff --probe: {}", resolved, Error::errno_error(err).message());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      proc::kill_group(child->pid, SIGKILL);  // whatever it started too
      proc::kill_and_reap(child->pid);
      return fail("{} did not answer handoff --probe within {}s", resolved,
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    pollfd fds[2] = {{child->pidfd.get(), POLLIN, 0}, {open ? read_end.get() : -1, POLLIN, 0}};
    ::poll(fds, 2, kPollMillis);
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) open = drain(read_end.get(), output);
  }
}

}  // namespace

std::string probe_line(int contract) { return fmt::format("plaxond-handoff {}", contract); }

Result<std::string> probe_handoff_contract(std::string_view path, std::string_view expected,
                                           std::chrono::milliseconds limit) {
  if (path.empty() || path.front() != '/') return fail("{} is not an absolute path", path);
  std::error_code ec;
  const fs::path resolved_path = fs::canonical(fs::path(path), ec);
  if (ec) return fail(Error::io(ec).context(fmt::format("resolving {}", path)));
  const std::string resolved = resolved_path.string();
  const auto status = fs::status(resolved_path, ec);
  if (ec) return fail(Error::io(ec).context(fmt::format("reading {}", resolved)));
  if (!fs::is_regular_file(status)) return fail("{} is not a regular file", resolved);

  PLAXON_TRY_ASSIGN(Finished finished, run_probe(resolved, limit));
  if (finished.status.code != 0)
    return fail("{} does not implement the handoff contract (handoff --probe exited {})", resolved,
                exit_text(finished.status));
  if (!utf8::valid(finished.output)) return fail("stream did not contain valid UTF-8");
  const std::string answer(trim_ascii(finished.output));
  if (answer != expected)
    return fail("{} speaks {} where this daemon speaks {}", resolved, json::quote(answer), json::quote(expected));
  return resolved;
}

}  // namespace plaxon::handoff

// The probe polls the child's pidfd and its output pipe together, 20 ms at
// a time, reading whatever arrives: a candidate that writes more than a pipe
// holds still exits and is judged by what it said, not taken for a hung one.
// Output beyond kKeptProbeOutput is read and dropped, noting whether it
// held anything but blanks.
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

constexpr int kPollMillis = 20;

struct Output {
  std::string kept;
  bool more = false;  // something other than blanks came past what was kept
};

// Reads what the pipe holds now; false at end of file.
bool drain(int fd, Output& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = kKeptProbeOutput - std::min(kKeptProbeOutput, out.kept.size());
      const std::string_view read(buffer, static_cast<std::size_t>(n));
      out.kept.append(read.substr(0, room));
      // Blanks past the kept bytes would be trimmed: only others count.
      if (read.size() > room && !trim_ascii(read.substr(room)).empty()) out.more = true;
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
  Output output;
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

  Output output;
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

Status judge_probe_answer(std::string_view resolved, std::string_view output, bool more, std::string_view expected) {
  if (more) {
    // The character the cut went through is not the candidate's fault.
    std::size_t lead = output.size();
    while (lead > 0 && output.size() - lead < 4 && (static_cast<unsigned char>(output[lead - 1]) & 0xC0) == 0x80)
      --lead;
    if (lead > 0) {
      const auto c = static_cast<unsigned char>(output[lead - 1]);
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (output.size() - (lead - 1) < length) output = output.substr(0, lead - 1);
    }
  }
  if (!utf8::valid(output)) return fail("stream did not contain valid UTF-8");
  // Past the kept bytes it says more than any line: never the expected one.
  const std::string answer(trim_ascii(output));
  if (more || answer != expected)
    return fail("{} speaks {} where this daemon speaks {}", resolved, json::quote(answer), json::quote(expected));
  return {};
}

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
  PLAXON_TRY(judge_probe_answer(resolved, finished.output.kept, finished.output.more, expected));
  return resolved;
}

}  // namespace plaxon::handoff

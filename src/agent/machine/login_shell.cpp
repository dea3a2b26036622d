// The shell is started in a process group of its own so that giving up on
// it also kills whatever its start-up files left running with our pipe.
#include "agent/machine/login_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "agent/manifest/text.hpp"
#include "proc/spawn.hpp"

extern char** environ;

namespace plaxon::agent {
namespace {

// Output beyond this many bytes makes the reader give up, which bounds a start-up file that prints
// without end.
constexpr std::size_t kMaxOutput = 65536;
// The order is a contract: login_shell_command prints the values in it and parse_output reads them
// back by position.
constexpr std::string_view kNames[] = {"PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};

// The lines are views into text, which must outlive them. A final line feed adds no empty line,
// and an unterminated last line is kept as it is.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

ShellEnv parse_output(std::string_view out, const LogSink& log) {
  if (!is_valid_utf8(out)) {
    log("the login shell did not answer in time");
    return {};
  }
  auto lines = split_lines(out);
  std::size_t marker = lines.size();
  // Searching from the end skips whatever the start-up files printed before the probe's own
  // marker, even a copy of the marker.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i] == kProbeMarker) {
      marker = i;
      break;
    }
  }
  if (marker == lines.size()) {
    log("the login shell answered without the probe marker");
    return {};
  }
  ShellEnv env;
  for (std::size_t k = 0; k < std::size(kNames); ++k) {
    std::size_t at = marker + 1 + k;
    if (at < lines.size() && !lines[at].empty()) env.emplace(kNames[k], lines[at]);
  }
  return env;
}

enum class ReadEnd { eof, gave_up };

ReadEnd read_until_eof(int fd, std::chrono::milliseconds deadline, std::string& out) {
  int flags = ::fcntl(fd, F_GETFL);
  // A blocking read could outlast the deadline, so the descriptor is made non-blocking and waiting
  // is left to poll.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ReadEnd::gave_up;
  auto until = std::chrono::steady_clock::now() + deadline;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > kMaxOutput) return ReadEnd::gave_up;
      continue;
    }
    if (n == 0) return ReadEnd::eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadEnd::gave_up;
    // The time is checked only when no data is waiting; a shell that never pauses is stopped by
    // kMaxOutput instead. Less than a millisecond left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::gave_up;
    // The outcome of poll needs no check: after data, hang-up, time-out or a signal the loop reads
    // again and decides from that.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

}  // namespace

std::string user_shell() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the fallback size. The strings in
  // entry point into this buffer, so the shell is copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell) {
    std::string shell = utf8::lossy(found->pw_shell);
    if (!shell.empty()) return shell;
  }
  if (const char* shell = std::getenv("SHELL"); shell && is_valid_utf8(shell)) return shell;
  return "/bin/sh";
}

// printf repeats its format for each argument, so an empty value still takes a line and the
// positions hold. The "-" in "${PATH-}" turns an unset variable into an empty one, even in a shell
// set to reject unset names.
std::string login_shell_command() {
  std::string command = fmt::format("printf '%s\\n' {}", kProbeMarker);
  for (std::string_view name : kNames) command += fmt::format(" \"${{{}-}}\"", name);
  return command;
}

ShellEnv run_login_shell_probe(const std::string& shell, std::chrono::milliseconds deadline, const LogSink& log) {
  int pipe_fds[2];
  // Close-on-exec keeps programs started meanwhile by other threads from inheriting the write end
  // and delaying end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    log(fmt::format("could not probe the login shell: {}", std::strerror(errno)));
    return {};
  }
  proc::UniqueFd read_end(pipe_fds[0]);
  proc::UniqueFd write_end(pipe_fds[1]);
  proc::SpawnOptions options;
  options.program = shell;
  options.argv = {shell, "-ilc", login_shell_command()};
  for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
  options.group = proc::ProcessGroup::new_group;
  options.fds = {{write_end.get(), STDOUT_FILENO}};
  auto child = proc::spawn(options);
  // Our copy of the write end has to go before reading, or end of file would never arrive.
  write_end.reset();
  if (!child) {
    log(fmt::format("could not probe the login shell: {}", child.error().root()));
    return {};
  }

  std::string out;
  ReadEnd end = read_until_eof(read_end.get(), deadline, out);
  // The kill follows a complete answer too, since the shell or its background jobs may still run.
  // Signalling the group before reaping matters: until then the process id cannot be reused for an
  // unrelated group.
  read_end.reset();
  (void)proc::kill_group(child->pid, SIGKILL);
  proc::kill_and_reap(child->pid);
  if (end == ReadEnd::gave_up) {
    log("the login shell did not answer in time");
    return {};
  }
  return parse_output(out, log);
}

ShellEnv LoginShell::probe() {
  {
    std::lock_guard lock(mutex_);
    if (cache_) return *cache_;
  }
  ShellEnv env = run_login_shell_probe(options_.shell(), options_.deadline, options_.log);
  std::lock_guard lock(mutex_);
  // An empty map is cached as well, so a failed probe is not repeated until clear() is called. Of
  // two concurrent probes the later to finish stays cached.
  cache_ = env;
  return env;
}

void LoginShell::clear() {
  std::lock_guard lock(mutex_);
  cache_.reset();
}

std::optional<std::string> LoginShell::env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  if (const char* own = std::getenv(key.c_str()); own && *own && is_valid_utf8(own)) return std::string(own);
  ShellEnv shell_env = probe();
  auto it = shell_env.find(name);
  if (it == shell_env.end()) return std::nullopt;
  return it->second;
}

LoginShell& process_login_shell() {
  // Initialised once, on first use, even with several threads calling. The shell itself runs only
  // when a value is first asked for.
  static LoginShell shell;
  return shell;
}

void clear_login_shell_cache() { process_login_shell().clear(); }

}  // namespace plaxon::agent

/*
 * Starts git as a child process, drains its two output pipes while a clock runs, and turns the way
 * it ended into text or a Capture. The internal run does this work for both run_streaming and
 * run_read. A run_read takes two git runs: filter_drivers first lists the configured filter
 * drivers through run_streaming, then read_environment builds from that list the environment of
 * the real command. The order matters, because the settings that empty a driver's commands can be
 * written only once its name is known.
 */
#include "git_run/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "proc/run_capture.hpp"
#include "proc/spawn.hpp"

namespace plaxon::git_run {
namespace {

// Set in the child: it is killed when the daemon's thread that started it
// ends, so a git that hangs does not outlive the daemon.
int die_with_parent(void* parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // If the parent had already gone before prctl took effect, no signal would ever come. The
  // parent's pid is therefore checked afterwards, and a mismatch is reported as ESRCH.
  return ::getppid() == *static_cast<const pid_t*>(parent) ? 0 : ESRCH;
}

// How git ended; absent when it ran out of time and was killed.
Result<std::optional<proc::ExitStatus>> run(const std::vector<std::string>& argv, const paths::Environment& env,
                                            const Sink& out, const Sink& err, std::chrono::milliseconds limit) {
  // Close-on-exec keeps these pipe ends out of children that other threads start meanwhile; git
  // gets its copies as descriptors 1 and 2 through options.fds.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::errno_error(errno));
  proc::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::errno_error(errno));
  proc::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Taken before the spawn, since die_with_parent compares it with getppid in the child. Only its
  // address is passed on, so it has to stay alive until spawn returns.
  pid_t self = ::getpid();
  proc::SpawnOptions options;
  options.program = argv.at(0);
  options.argv = argv;
  options.env = proc::environment_entries(env);
  options.fds = {{out_write.get(), 1}, {err_write.get(), 2}};
  options.pre_exec = die_with_parent;
  options.pre_exec_arg = &self;
  auto child = proc::spawn(options);
  if (!child) return std::unexpected(std::move(child.error()));
  // The parent's write ends must go now: while one stays open, the reads below would never see end
  // of file, and the loop would run until the deadline.
  out_write.reset();
  err_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Clamped at zero because poll takes a negative timeout as waiting forever.
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
  };
  auto timed_out = [&] {
    proc::kill_group(child->pid, SIGKILL);
    proc::kill_and_reap(child->pid);
    return std::optional<proc::ExitStatus>();
  };
  // A stream leaves the loop at end of file or on a read error. Both are polled together, so git
  // cannot stall on a full error pipe while only its output is being read.
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    // A finished stream is passed as -1, which poll skips, leaving its revents at 0.
    pollfd fds[2] = {{open[0] ? out_read.get() : -1, POLLIN, 0}, {open[1] ? err_read.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left().count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return timed_out();
    char buffer[16384];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data has to reach the read
      // that returns 0 and closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        open[i] = false;
      else
        (i == 0 ? out : err)(buffer, static_cast<std::size_t>(got));
    }
  }
  // Git can close both streams and still keep running, so its exit is awaited too, with what
  // remains of the same deadline rather than a fresh one.
  auto ended = proc::wait_exit_within(*child, left());
  if (!ended || !*ended) return timed_out();
  auto status = proc::wait_blocking(child->pid);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::optional<proc::ExitStatus>(*status);
}

constexpr std::size_t kMaxFilterNames = 1 << 20;
// Applies to the driver query alone; run_read spends its own time limit on the command that
// follows.
constexpr auto kQueryLimit = std::chrono::seconds(10);

}  // namespace

std::string run_streaming(const std::vector<std::string>& argv, const paths::Environment& env, const Sink& out,
                          const Sink& err, std::chrono::milliseconds limit) {
  auto ended = run(argv, env, out, err, limit);
  if (!ended) return "failed: " + ended.error().to_string();
  if (!*ended) return "timed out";
  return std::to_string((*ended)->as_int());
}

std::optional<std::vector<std::string>> filter_drivers(const std::string& directory, const paths::Environment& env) {
  std::string names;
  bool whole = true;
  run_streaming(
      {"git", "-C", directory, "config", "-z", "--name-only", "--get-regexp", "^filter\\."}, env,
      [&](const char* data, std::size_t size) {
        // Once a chunk has been refused the list has a gap, so whole stays false and the names are
        // dropped in the end; the sink still accepts data, which keeps the pipe drained.
        if (names.size() + size > kMaxFilterNames)
          whole = false;
        else
          names.append(data, size);
      },
      [](const char*, std::size_t) {}, kQueryLimit);
  if (!whole) return std::nullopt;
  std::vector<std::string> drivers;
  std::string_view rest = names;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Cutting at the last dot removes the setting and keeps dots inside the driver's name:
    // "filter.a.b.clean" gives "filter.a.b". A driver with both clean and smudge set shows up
    // twice and is kept once.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string driver(name.substr(0, dot));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  return drivers;
}

// The driver commands go in the environment, since a driver's name may
// hold "=", which "-c" cannot carry.
paths::Environment read_environment(const std::vector<std::string>& drivers) {
  auto entries = paths::Environment::current().entries();
  // Inherited values of the variables set below are removed first, so that no name occurs twice
  // and no inherited numbered key mixes with the new ones.
  std::erase_if(entries, [](const paths::Environment::Entry& entry) {
    const std::string_view name = entry.first;
    return name == "GIT_OPTIONAL_LOCKS" || name == "GIT_ALLOW_PROTOCOL" || name == "GIT_TERMINAL_PROMPT" ||
           name == "GIT_CONFIG_COUNT" || name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
  });
  entries.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  entries.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // No transport at all: a partial clone would otherwise fetch missing
  // objects with the commands its remote configures.
  entries.emplace_back("GIT_ALLOW_PROTOCOL", "");
  // Numbers the key and value pairs from 0 without gaps, as git expects. Two drivers give eight
  // pairs, numbered 0 to 7, and GIT_CONFIG_COUNT is 8.
  std::size_t count = 0;
  auto set = [&](std::string key, std::string value) {
    entries.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), std::move(key));
    entries.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), std::move(value));
    ++count;
  };
  for (const std::string& driver : drivers) {
    set(driver + ".clean", "");
    set(driver + ".smudge", "");
    set(driver + ".process", "");
    set(driver + ".required", "false");
  }
  entries.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
  return paths::Environment(std::move(entries));
}

Result<Capture> run_read(const std::string& root, const std::vector<std::string>& args, const Limits& limits) {
  // The query itself runs with an empty driver list, since the names are what it is meant to find
  // out.
  auto drivers = filter_drivers(root, read_environment({}));
  if (!drivers) return fail("the repository defines too many filter drivers");
  const paths::Environment env = read_environment(*drivers);
  std::vector<std::string> argv = {"git", "--no-optional-locks", "-c", "core.fsmonitor=false", "-C", root};
  argv.insert(argv.end(), args.begin(), args.end());
  Capture capture;
  // Stores up to one byte more than the cap, which tells output that exactly fills it from output
  // that passes it. With a cap of 10 and 8 bytes held, a chunk of 5 adds 3, making 11, and sets
  // the flag. Later chunks are discarded.
  auto keep = [](std::string& into, std::size_t cap, bool* over) {
    return [&into, cap, over](const char* data, std::size_t size) {
      if (into.size() > cap) return;
      const std::size_t room = cap + 1 - into.size();
      into.append(data, std::min(room, size));
      if (over && into.size() > cap) *over = true;
    };
  };
  auto ended = run(argv, env, keep(capture.out, limits.max_out, &capture.out_truncated),
                   keep(capture.err, limits.max_err, nullptr), limits.time);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (!*ended)
    capture.timed_out = true;
  else
    capture.code = (*ended)->code;
  return capture;
}

}  // namespace plaxon::git_run

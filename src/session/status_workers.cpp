#include "session/status_workers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>

#include "paths/environment.hpp"
#include "proc/run_capture.hpp"
#include "proc/spawn.hpp"

namespace plaxon::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kGitLimit = 10s;

// FNV-1a over a stream, with its length.
struct StreamHash {
  std::uint64_t hash = 14695981039346656037ull;
  std::uint64_t length = 0;
  void add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    length += size;
  }
};

using Sink = std::function<void(const char* data, std::size_t size)>;

// Set in the child: it is killed when the daemon's thread that started it
// ends, so a git that hangs does not outlive the daemon.
int die_with_parent(void* parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  return ::getppid() == *static_cast<const pid_t*>(parent) ? 0 : ESRCH;
}

// Runs git with its output and error streams handed to the sinks as they
// arrive; past the time limit its process group is killed. Says how it
// ended: its exit status, "timed out", or why it did not start.
std::string run_git(const std::vector<std::string>& argv, const paths::Environment& env, const Sink& out,
                    const Sink& err) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return "failed: pipe";
  proc::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return "failed: pipe";
  proc::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  pid_t self = ::getpid();
  proc::SpawnOptions options;
  options.program = argv.at(0);
  options.argv = argv;
  options.env = proc::environment_entries(env);
  options.fds = {{out_write.get(), 1}, {err_write.get(), 2}};
  options.pre_exec = die_with_parent;
  options.pre_exec_arg = &self;
  auto child = proc::spawn(options);
  if (!child) return "failed: " + child.error().to_string();
  out_write.reset();
  err_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + kGitLimit;
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
  };
  auto timed_out = [&] {
    proc::kill_group(child->pid, SIGKILL);
    proc::kill_and_reap(child->pid);
    return std::string("timed out");
  };
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd fds[2] = {{open[0] ? out_read.get() : -1, POLLIN, 0}, {open[1] ? err_read.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left().count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return timed_out();
    char buffer[16384];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) open[i] = false;
      else (i == 0 ? out : err)(buffer, static_cast<std::size_t>(got));
    }
  }
  auto ended = proc::wait_exit_within(*child, left());
  if (!ended || !*ended) return timed_out();
  auto status = proc::wait_blocking(child->pid);
  return std::to_string(status ? status->as_int() : -1);
}

// Its output and error streams hashed as they arrive, so a repository that
// makes git print without end costs no memory.
std::string hashed_git(const std::vector<std::string>& argv, const paths::Environment& env) {
  StreamHash streams[2];
  const std::string ended = run_git(
      argv, env, [&](const char* data, std::size_t size) { streams[0].add(data, size); },
      [&](const char* data, std::size_t size) { streams[1].add(data, size); });
  return fmt::format("{} {:x}/{} {:x}/{}", ended, streams[0].hash, streams[0].length, streams[1].hash,
                     streams[1].length);
}

constexpr std::size_t kMaxFilterNames = 1 << 20;

// "filter.<driver>" for every filter driver git's configuration of
// `directory` defines; none when they do not fit kMaxFilterNames.
std::optional<std::vector<std::string>> filter_drivers(const std::string& directory, const paths::Environment& env) {
  std::string names;
  bool whole = true;
  run_git(
      {"git", "-C", directory, "config", "-z", "--name-only", "--get-regexp", "^filter\\."}, env,
      [&](const char* data, std::size_t size) {
        if (names.size() + size > kMaxFilterNames) whole = false;
        else names.append(data, size);
      },
      [](const char*, std::size_t) {});
  if (!whole) return std::nullopt;
  std::vector<std::string> drivers;
  std::string_view rest = names;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string driver(name.substr(0, dot));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  return drivers;
}

// The environment of the digest's git runs: no optional locks, no
// transports, and every filter driver's commands emptied (in the
// environment, since a driver's name may hold "=", which "-c" cannot carry).
paths::Environment digest_environment(const std::vector<std::string>& drivers) {
  auto entries = paths::Environment::current().entries();
  std::erase_if(entries, [](const paths::Environment::Entry& entry) {
    const std::string_view name = entry.first;
    return name == "GIT_OPTIONAL_LOCKS" || name == "GIT_ALLOW_PROTOCOL" || name == "GIT_CONFIG_COUNT" ||
           name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
  });
  entries.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  // No transport at all: a partial clone would otherwise fetch missing
  // objects with the commands its remote configures.
  entries.emplace_back("GIT_ALLOW_PROTOCOL", "");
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

}  // namespace

void post_status_work(std::function<void()> work) {
  // Never destroyed: a probe still running at exit must not hold the exit up.
  static auto* pool = new boost::asio::thread_pool(4);
  boost::asio::post(*pool, std::move(work));
}

std::string git_state_digest(const std::string& directory) {
  // The directory may hold someone else's repository: its configuration
  // must not make "status" run a program (a file-system monitor, a filter
  // driver, or those of a nested repository, which are left out).
  const auto drivers = filter_drivers(directory, digest_environment({}));
  const paths::Environment env = digest_environment(drivers.value_or(std::vector<std::string>{}));
  std::string digest = hashed_git({"git", "-C", directory, "rev-parse", "HEAD"}, env);
  digest += '\n';
  if (!drivers) return digest + "too many filter drivers";
  digest += hashed_git({"git", "-c", "core.fsmonitor=false", "-C", directory, "status", "--porcelain",
                        "--ignore-submodules=all"},
                       env);
  return digest;
}

}  // namespace plaxon::session

#include "session/status_workers.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lifecycle/run_capture.hpp"
#include "paths/environment.hpp"

namespace plaxon::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kGitLimit = 10s;

std::string run_git(const std::vector<std::string>& argv, const paths::Environment& env) {
  auto captured = lifecycle::run_capture(argv, env, kGitLimit);
  if (!captured) return "failed: " + captured.error().to_string();
  if (!captured->status) return "timed out";
  return captured->out + '\0' + captured->err;
}

// "filter.<driver>" for every filter driver git's configuration of
// `directory` defines.
std::vector<std::string> filter_drivers(const std::string& directory, const paths::Environment& env) {
  std::vector<std::string> drivers;
  auto captured = lifecycle::run_capture(
      {"git", "-C", directory, "config", "-z", "--name-only", "--get-regexp", "^filter\\."}, env, kGitLimit);
  if (!captured) return drivers;
  std::string_view names = captured->out;
  while (!names.empty()) {
    const std::size_t end = std::min(names.find('\0'), names.size());
    const std::string_view name = names.substr(0, end);
    names.remove_prefix(std::min(end + 1, names.size()));
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string driver(name.substr(0, dot));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  return drivers;
}

// The environment of the digest's git runs: no optional locks, and every
// filter driver's commands emptied (in the environment, since a driver's
// name may hold "=", which "-c" cannot carry).
paths::Environment digest_environment(const std::vector<std::string>& drivers) {
  auto entries = paths::Environment::current().entries();
  std::erase_if(entries, [](const paths::Environment::Entry& entry) {
    const std::string_view name = entry.first;
    return name == "GIT_OPTIONAL_LOCKS" || name == "GIT_CONFIG_COUNT" || name.starts_with("GIT_CONFIG_KEY_") ||
           name.starts_with("GIT_CONFIG_VALUE_");
  });
  entries.emplace_back("GIT_OPTIONAL_LOCKS", "0");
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
  const paths::Environment env = digest_environment(filter_drivers(directory, paths::Environment::current()));
  std::string digest = run_git({"git", "-C", directory, "rev-parse", "HEAD"}, env);
  digest += '\n';
  digest += run_git({"git", "-c", "core.fsmonitor=false", "-C", directory, "status", "--porcelain",
                     "--ignore-submodules=all"},
                    env);
  return digest;
}

}  // namespace plaxon::session

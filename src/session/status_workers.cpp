#include "session/status_workers.hpp"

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

#include "git_run/run.hpp"
#include "paths/environment.hpp"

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

// Its output and error streams hashed as they arrive, so a repository that
// makes git print without end costs no memory.
std::string hashed_git(const std::vector<std::string>& argv, const paths::Environment& env) {
  StreamHash streams[2];
  const std::string ended = git_run::run_streaming(
      argv, env, [&](const char* data, std::size_t size) { streams[0].add(data, size); },
      [&](const char* data, std::size_t size) { streams[1].add(data, size); }, kGitLimit);
  return fmt::format("{} {:x}/{} {:x}/{}", ended, streams[0].hash, streams[0].length, streams[1].hash,
                     streams[1].length);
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
  const auto drivers = git_run::filter_drivers(directory, git_run::read_environment({}));
  const paths::Environment env = git_run::read_environment(drivers.value_or(std::vector<std::string>{}));
  std::string digest = hashed_git({"git", "-C", directory, "rev-parse", "HEAD"}, env);
  digest += '\n';
  if (!drivers) return digest + "too many filter drivers";
  digest += hashed_git({"git", "-c", "core.fsmonitor=false", "-C", directory, "status", "--porcelain",
                        "--ignore-submodules=all"},
                       env);
  return digest;
}

}  // namespace plaxon::session

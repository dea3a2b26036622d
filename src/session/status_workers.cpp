#include "session/status_workers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/post.hpp>

#include "async/lanes.hpp"
#include "base/shortage.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git_run/run.hpp"
#include "paths/environment.hpp"

namespace plaxon::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kGitLimit = 10s;

constexpr std::size_t kMaxHeadBytes = 4096;

// Whether git ran and exited 0.
bool ran_git(const std::vector<std::string>& argv, const paths::Environment& env, const git_run::Sink& out) {
  return git_run::run_streaming(
             argv, env, out, [](const char*, std::size_t) {}, kGitLimit) == "0";
}

}  // namespace

void post_status_work(std::function<void()> work) {
  // Never destroyed: a probe still running at exit must not hold the exit up.
  // A pool that cannot start its threads is tried again at the next probe;
  // this one runs here meanwhile, so that the session gets its answer.
  async::ThreadPool* pool = nullptr;
  try {
    static auto* started = new async::ThreadPool(4);
    pool = started;
  } catch (...) {
    if (!is_shortage(std::current_exception())) throw;
  }
  if (!pool) {
    work();
    return;
  }
  boost::asio::post(pool->context(), std::move(work));
}

std::string git_state_digest(const std::string& directory) {
  // The directory may hold someone else's repository: its configuration
  // must not make "status" run a program (a file-system monitor, a filter
  // driver, or those of a nested repository, which are left out).
  const auto drivers = git_run::filter_drivers(directory, git_run::read_environment({}));
  const paths::Environment env = git_run::read_environment(drivers.value_or(std::vector<std::string>{}));
  std::string head;
  const bool head_ran =
      ran_git({"git", "-C", directory, "rev-parse", "HEAD"}, env, [&](const char* data, std::size_t size) {
        head.append(data, std::min(size, kMaxHeadBytes - std::min(head.size(), kMaxHeadBytes)));
      });
  if (!head_ran) head.clear();
  // The status output is hashed as it arrives, so a repository that makes
  // git print without end costs no memory; a failed run counts as empty.
  SipHash13 status;
  const bool status_ran =
      drivers && ran_git({"git", "-c", "core.fsmonitor=false", "-C", directory, "status", "--porcelain",
                          "--ignore-submodules=all"},
                         env, [&](const char* data, std::size_t size) { status.add(std::string_view(data, size)); });
  if (!status_ran) status = SipHash13();
  status.add("\xff");
  return fmt::format("{}#{}", trim_ascii(utf8::lossy(head)), status.finish());
}

}  // namespace plaxon::session

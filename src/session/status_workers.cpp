#include "session/status_workers.hpp"

#include <chrono>
#include <utility>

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

}  // namespace

void post_status_work(std::function<void()> work) {
  // Never destroyed: a probe still running at exit must not hold the exit up.
  static auto* pool = new boost::asio::thread_pool(4);
  boost::asio::post(*pool, std::move(work));
}

std::string git_state_digest(const std::string& directory) {
  auto entries = paths::Environment::current().entries();
  entries.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  const paths::Environment env(std::move(entries));
  // The directory may hold someone else's repository: its configuration
  // must not make "status" run a file-system monitor program.
  std::string digest = run_git({"git", "-C", directory, "rev-parse", "HEAD"}, env);
  digest += '\n';
  digest += run_git({"git", "-c", "core.fsmonitor=false", "-C", directory, "status", "--porcelain"}, env);
  return digest;
}

}  // namespace plaxon::session

#include "git/status_pump.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "files/blocking.hpp"
#include "git/parse.hpp"
#include "git/status.hpp"
#include "git_run/run.hpp"
#include "log/log.hpp"
#include "subscriptions/resource.hpp"

namespace plaxon::git {

namespace {

namespace asio = boost::asio;

Result<git_run::Capture> run_git(const std::string& root, const std::vector<std::string>& args) {
  return git_run::run_read(root, args);
}

constexpr std::size_t kMaxScopedPaths = 1000;

// Which paths a numstat run has to look at: none at all when no entry has
// a change on that side; the changed paths (with the names they were
// renamed from, so renames pair up as before) when there are few; else
// every path (empty). Counts are only ever taken for these paths.
std::optional<std::vector<std::string>> numstat_scope(const StatusSnapshot& status, bool cached) {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : status.entries) {
    bool changed = std::holds_alternative<protocol::GitUnmerged>(entry.status);
    if (auto* tracked = std::get_if<protocol::GitTracked>(&entry.status))
      changed = (cached ? tracked->index_status : tracked->worktree_status) != protocol::GitChange::unmodified;
    if (!changed) continue;
    paths.push_back(path);
    if (entry.original_path) paths.push_back(*entry.original_path);
  }
  if (paths.empty()) return std::nullopt;
  if (paths.size() > kMaxScopedPaths) paths.clear();
  return paths;
}

// A status pass, then its differences from the last good snapshot, which
// only this resource's pump touches (passes never overlap).
asio::awaitable<void> refresh_status(subscriptions::Entry entry, std::string key, std::string root,
                                     std::shared_ptr<StatusSnapshot> last) {
  auto pass = files::run_blocking<Result<StatusSnapshot>>([root] { return compute_status(root); });
  auto computed = co_await std::move(pass);
  if (!computed || !*computed) {
    const std::string why = computed ? computed->error().to_string() : computed.error();
    log::line(fmt::format("plaxond: git status for {}: {}", key, why));
    co_return;
  }
  StatusSnapshot& next = **computed;
  auto changes = status_changes(*last, next);
  *last = std::move(next);
  if (!changes) co_return;
  changes->resource = key;
  protocol::event::GitChanged whole = whole_status(*last);
  whole.resource = key;
  std::lock_guard lock(entry.resource->mutex);
  if (entry.latest) {
    std::lock_guard slot(entry.latest->mutex);
    entry.latest->value = protocol::Event(std::move(whole));
  }
  subscriptions::publish_locked(entry.resource->state, entry.resource->state.seq + 1,
                                protocol::Event(std::move(*changes)));
}

}  // namespace

Result<StatusSnapshot> compute_status(const std::string& root) {
  // Submodules are compared by commit only: looking inside one would run git
  // with that submodule's own configuration.
  PLAXON_TRY_ASSIGN(auto ran, with_context(run_git(root, {"status", "--porcelain=v2", "-z", "--branch",
                                                          "--untracked-files=all", "--ignore-submodules=dirty"}),
                                           "running git status"));
  if (ran.timed_out) return fail("git status failed: git ran out of time");
  if (ran.out_truncated) return fail("git status failed: its output passed the limit");
  if (!ran.succeeded()) return fail(fmt::format("git status failed: {}", trimmed_text(ran.err)));
  StatusSnapshot status = parse_status(ran.out);
  truncate_status(status);
  Numstat numstat;
  for (const bool cached : {false, true}) {
    auto scope = numstat_scope(status, cached);
    if (!scope) continue;
    std::vector<std::string> args;
    if (!scope->empty()) args.push_back("--literal-pathspecs");
    args.insert(args.end(), {"diff", "--numstat", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"});
    if (cached) args.push_back("--cached");
    if (!scope->empty()) {
      args.push_back("--");
      args.insert(args.end(), scope->begin(), scope->end());
    }
    auto diff = run_git(root, args);
    if (diff && diff->succeeded() && !diff->out_truncated) add_numstat(diff->out, numstat);
  }
  apply_numstat(status, numstat);
  apply_untracked_counts(status, root);
  return status;
}

files::GitRefresh status_refresh(const subscriptions::Entry& entry, const std::string& key,
                                 const std::filesystem::path& root) {
  auto last = std::make_shared<StatusSnapshot>();
  return [entry, key, root = root.string(), last] { return refresh_status(entry, key, root, last); };
}

}  // namespace plaxon::git

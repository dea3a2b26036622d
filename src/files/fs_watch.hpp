// The file-system resources ("fs:" keys): one recursive watch per root,
// shared by every subscriber. The watch loop debounces watcher results
// (300 ms of quiet) into FsBatch records, publishes them as "fs_changed"
// and feeds the index pump, which keeps the root's FileIndex current in
// slices that the whole daemon spaces at least 50 ms apart. A watch with no
// subscriber for 300 s removes itself (once 30 s have passed without a
// result). "head:" and "git:" resources are pumps on the signals of their
// root's watch: each refreshes 200 ms after a burst of signals (a "head:"
// re-reads HEAD; a "git:" runs the refresh the git module supplies) and
// removes itself after 300 idle seconds. The loops sleep until a result, a
// signal or the loss of their last subscriber wakes them; a followed,
// quiet resource costs no wake-ups.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "files/file_index.hpp"
#include "files/inotify_watcher.hpp"
#include "subscriptions/registry.hpp"

namespace plaxon::files {

/// The content of one "fs_changed" event.
struct FsBatch {
  std::vector<std::string> paths;
  bool full_rescan = false;
  bool git_meta = false;
};

/// Most directories in one batch before it becomes a full rescan.
inline constexpr std::size_t kMaxBatchDirs = 512;

/// Folds one watcher result into the batch under construction.
void classify_fs_event(const WatchEvent& event, FsBatch& batch, std::set<std::string>& seen);

/// The index pump's pending work.
struct PendingIndex {
  std::set<std::string> dirty;
  bool full_rescan = true;
  std::uint64_t coalesced = 0;
  bool initial = true;
  bool empty() const { return dirty.empty() && !full_rescan; }
};
void merge_index_batch(PendingIndex& pending, const FsBatch& batch);

/// What the registry keeps with an "fs:" entry.
struct FsWatchState {
  std::shared_ptr<FileIndex> index;
};

/// One refresh of a "git:" resource: works out its status and publishes
/// what changed. Refreshes of one resource never overlap.
using GitRefresh = std::function<boost::asio::awaitable<void>()>;
/// Makes the refresh of a new "git:" entry (its key and canonical root).
using GitRefreshMaker = std::function<GitRefresh(const subscriptions::Entry& entry, const std::string& key,
                                                 const std::filesystem::path& root)>;

class FsWatches final : public subscriptions::WatchProvider {
 public:
  explicit FsWatches(boost::asio::any_io_executor executor);
  /// The registry whose "fs:" entries this provider creates (and removes
  /// when idle).
  void attach(std::weak_ptr<subscriptions::ResourceRegistry> registry) { registry_ = std::move(registry); }
  /// How "git:" resources refresh; without it they publish nothing.
  void set_git_refresh(GitRefreshMaker maker) { git_refresh_ = std::move(maker); }

  Result<subscriptions::Entry> create_fs_watch(const std::string& fs_key, const std::filesystem::path& root) override;
  subscriptions::EventSender start_watcher(const subscriptions::Entry& entry, const std::string& key,
                                           const std::filesystem::path& root) override;

 private:
  boost::asio::any_io_executor executor_;
  std::weak_ptr<subscriptions::ResourceRegistry> registry_;
  GitRefreshMaker git_refresh_;
};

/// A working tree's checked-out branch, or the first 7 hexadecimal digits
/// of a detached head; both absent when HEAD cannot be read or makes no
/// sense.
struct HeadAnswer {
  std::optional<std::string> branch;
  std::optional<std::string> head;
  bool operator==(const HeadAnswer&) const = default;
};
/// Reads `.git` (or the directory a "gitdir:" file names) and its HEAD with
/// the bounded, non-blocking reader; never runs git.
HeadAnswer read_head(const std::filesystem::path& root);

/// How many times the watch loops and the "head:"/"git:" pumps have woken
/// to look at their inputs, daemon-wide (for tests: they sleep until
/// something happens).
std::uint64_t pump_wakeups();

/// The index of the installed watch of a canonical root, when there is one.
std::shared_ptr<FileIndex> find_fs_index(const subscriptions::ResourceRegistry& registry,
                                         const std::filesystem::path& root);

}  // namespace plaxon::files

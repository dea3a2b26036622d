#include "files/fs_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/clock.hpp"
#include "async/race.hpp"
#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "files/blocking.hpp"
#include "files/ignore_set.hpp"
#include "files/workspace.hpp"
#include "subscriptions/resource.hpp"

namespace plaxon::files {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = subscriptions::Clock;

namespace {

constexpr auto kDebounce = 300ms;
constexpr auto kQuietCheck = 30s;
constexpr auto kIdleRemoval = 300s;
constexpr auto kHeadDebounce = 200ms;
constexpr auto kSliceSpacing = 50ms;

void clear_to_rescan(FsBatch& batch, std::set<std::string>& seen) {
  batch.full_rescan = true;
  batch.paths.clear();
  seen.clear();
}

bool is_dir_now(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The process-wide index gate: every slice of every root reserves the next
// start, at least kSliceSpacing after the previous one.
Clock::time_point reserve_slice() {
  static std::mutex mutex;
  static Clock::time_point next;
  std::lock_guard lock(mutex);
  const auto start = std::max(Clock::now(), next);
  next = start + kSliceSpacing;
  return start;
}

asio::awaitable<void> index_batches(const std::shared_ptr<FileIndex>& index, async::Receiver<FsBatch>& batches,
                                    PendingIndex& pending);

// The first walk waits for the batch the watcher sends once its tree is
// watched (a full one), so a change made before that is in the walk. A
// shortage is waited out, and the index is walked again whole (the first
// walk still waits for that batch).
asio::awaitable<void> pump_file_index(std::shared_ptr<FileIndex> index, async::Receiver<FsBatch> batches) {
  PendingIndex pending{{}, false, 0, true};
  async::ShortageWait shortage("a file index's pump");
  for (;;) {
    try {
      co_await index_batches(index, batches, pending);
      co_return;
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    if (!pending.initial) pending.full_rescan = true;
    co_await shortage.wait();
  }
}

// The pump's batches and jobs until the batches end.
asio::awaitable<void> index_batches(const std::shared_ptr<FileIndex>& index, async::Receiver<FsBatch>& batches,
                                    PendingIndex& pending) {
  for (;;) {
    while (pending.empty()) {
      auto batch = co_await batches.receive();
      if (!batch) co_return;
      merge_index_batch(pending, *batch);
    }
    while (auto batch = batches.try_receive()) merge_index_batch(pending, *batch);
    if (batches.finished()) co_return;
    std::string reason = pending.initial ? "initial" : pending.full_rescan ? "full_rescan" : "incremental";
    std::vector<std::string> dirs;
    if (pending.full_rescan)
      dirs.push_back(index->root.native());
    else
      dirs.assign(pending.dirty.begin(), pending.dirty.end());
    auto job = std::make_shared<IndexJob>(index, std::move(reason), std::move(dirs), pending.coalesced,
                                          [](std::string_view line) { log_stderr(line); });
    pending = PendingIndex{{}, false, 0, false};
    for (;;) {
      const auto start = reserve_slice();
      if (start > Clock::now()) {
        auto pause = sleep_for(start - Clock::now());
        co_await std::move(pause);
      }
      auto work = run_blocking<bool>([job] { return walk_index_slice(*job); });
      auto slice = co_await std::move(work);
      while (auto batch = batches.try_receive()) merge_index_batch(pending, *batch);
      if (!slice) {
        log_stderr(
            fmt::format("plaxond: index failed for {}: running index batch: {}", index->root.string(), slice.error()));
        co_return;
      }
      if (*slice) break;
      if (batches.finished()) co_return;  // the job is abandoned (logged "cancelled")
    }
  }
}

void publish_batch(subscriptions::Resource& resource, const std::string& key, const FsBatch& batch) {
  protocol::event::FsChanged changed;
  changed.resource = key;
  changed.paths = batch.paths;
  changed.full_rescan = batch.full_rescan;
  changed.git_meta = batch.git_meta;
  subscriptions::publish_next(resource, protocol::Event(std::move(changed)));
}

std::atomic<std::uint64_t> wakeups{0};

// When the resource may be removed: its idle mark plus the idle time, but
// not before kQuietCheck after `quiet_from`; none while it is followed.
std::optional<Clock::time_point> removal_due(subscriptions::Resource& resource, Clock::time_point quiet_from) {
  std::lock_guard lock(resource.mutex);
  const auto& state = resource.state;
  if (!state.subscribers.empty() || !state.idle_since) return std::nullopt;
  return std::max(*state.idle_since + kIdleRemoval, quiet_from + kQuietCheck);
}

// Waits for a ring of `wake`, or until `until` when given.
asio::awaitable<void> wait_rung(async::Doorbell& wake, std::optional<Clock::time_point> until) {
  if (!until) {
    co_await wake.wait();
  } else if (const auto now = Clock::now(); *until > now) {
    // In slices once a test has moved the clock, so the wait sees the move.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(async::SkippableWaitTraits::to_wait_duration(*until - now));
    co_await async::race(left, wake.wait());
  }
  wakeups.fetch_add(1, std::memory_order_relaxed);
}

// Waits for the items of `rx` (whose channel rings `wake`): true with at
// least one queued, false once the channel is finished. While the
// resource has no subscriber, also returns (true, nothing queued) when its
// removal is due, after removing it when it still may be: `removed` is
// then set.
template <class T>
asio::awaitable<bool> next_or_idle(async::Receiver<T>& rx, async::Doorbell& wake,
                                   const std::weak_ptr<subscriptions::ResourceRegistry>& registry,
                                   const std::string& key, const std::shared_ptr<subscriptions::Resource>& resource,
                                   Clock::time_point quiet_from, bool& removed) {
  bool checked = false;
  for (;;) {
    if (rx.ready_now()) co_return !rx.finished();
    auto due = checked ? std::nullopt : removal_due(*resource, quiet_from);
    if (due && Clock::now() >= *due) {
      auto reg = registry.lock();
      removed = !reg || reg->remove_if_idle(key, resource, kIdleRemoval);
      if (removed) co_return true;
      checked = true;  // followed again, or replaced: wait for the next change
      continue;
    }
    checked = false;
    co_await wait_rung(wake, due);
  }
}

// Gathers items until `quiet` has passed since the last one (each restarts
// it); false when the channel finished meanwhile.
template <class T, class Fold>
asio::awaitable<bool> debounce(async::Receiver<T>& rx, async::Doorbell& wake, Clock::duration quiet, Fold fold) {
  auto last = Clock::now();
  for (;;) {
    while (auto more = rx.try_receive()) {
      fold(*more);
      last = Clock::now();
    }
    if (rx.finished()) co_return false;
    if (Clock::now() - last >= quiet) co_return true;
    co_await wait_rung(wake, last + quiet);
  }
}

asio::awaitable<void> run_fs_watch(std::weak_ptr<subscriptions::ResourceRegistry> registry, std::string key,
                                   std::shared_ptr<subscriptions::Resource> resource,
                                   [[maybe_unused]] std::shared_ptr<InotifyWatcher> watcher,
                                   async::Receiver<WatchEvent> results, async::Sender<FsBatch> batches,
                                   std::shared_ptr<async::Doorbell> wake) {
  auto quiet_from = Clock::now();
  // A shortage is waited out; what it cost is a full rescan.
  async::ShortageWait shortage("a file system watch");
  bool lost = false;
  for (;;) {
    try {
      for (;;) {
        if (std::exchange(lost, false)) {
          const FsBatch rescan{{}, true, false};
          batches.send(rescan);
          publish_batch(*resource, key, rescan);
        }
        bool removed = false;
        if (!co_await next_or_idle(results, *wake, registry, key, resource, quiet_from, removed) || removed) co_return;
        FsBatch batch;
        std::set<std::string> seen;
        co_await debounce(results, *wake, kDebounce, [&](const WatchEvent& e) { classify_fs_event(e, batch, seen); });
        quiet_from = Clock::now();
        if (batch.paths.empty() && !batch.full_rescan && !batch.git_meta) continue;
        if (!batch.paths.empty() || batch.full_rescan) batches.send(batch);
        publish_batch(*resource, key, batch);
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    lost = true;
    co_await shortage.wait();
  }
}

// Drains the signals of a git resource that has no refresh.
asio::awaitable<void> drain_signals(async::Receiver<protocol::Event> signals) {
  async::ShortageWait shortage("a watch's signal drain");
  for (;;) {
    try {
      while (co_await signals.receive()) {}
      co_return;
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

// Every failure reads as no answer.
void ignore_line(std::string_view) {}

}  // namespace

HeadAnswer read_head(const std::filesystem::path& root) {
  const std::filesystem::path dotgit = root / ".git";
  std::filesystem::path head_file;
  if (is_dir_now(dotgit.string())) {
    head_file = dotgit / "HEAD";
  } else {
    auto text = read_git_file(dotgit, true, ignore_line);
    if (!text || !utf8::valid(*text)) return {};
    std::string_view line = trim_ascii(*text);
    if (!line.starts_with("gitdir:")) return {};
    const std::string_view dir = trim_ascii(line.substr(7));
    head_file = (!dir.empty() && dir.front() == '/' ? std::filesystem::path(dir) : root / dir) / "HEAD";
  }
  auto text = read_git_file(head_file, true, ignore_line);
  if (!text || !utf8::valid(*text)) return {};
  const std::string_view head = trim_ascii(*text);
  if (head.starts_with("ref: ")) {
    std::string_view name = head.substr(5);
    if (name.starts_with("refs/heads/")) name.remove_prefix(11);
    if (name.empty()) return {};
    return {std::string(name), std::nullopt};
  }
  if (head.size() >= 7 &&
      std::all_of(head.begin(), head.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return {std::nullopt, std::string(head.substr(0, 7))};
  return {};
}

namespace {

using Refresh = std::function<asio::awaitable<void>()>;

// Refreshes at start and 200 ms after each burst of file-system signals;
// ends with the signal channel or when the resource has been idle long
// enough, and then takes its signal subscription off the root's watch.
asio::awaitable<void> signal_pump(std::weak_ptr<subscriptions::ResourceRegistry> registry, subscriptions::Entry entry,
                                  std::string key, std::string signal_key, std::string signal_name,
                                  async::Receiver<protocol::Event> signals, std::shared_ptr<async::Doorbell> wake,
                                  Refresh refresh) {
  auto quiet_from = Clock::now();
  // A shortage is waited out, then the resource is refreshed at once.
  async::ShortageWait shortage("a watch's signal pump");
  bool ended = false;
  while (!ended) {
    try {
      for (bool first = true;; first = false) {
        if (!first) {
          bool removed = false;
          if (!co_await next_or_idle(signals, *wake, registry, key, entry.resource, quiet_from, removed) || removed)
            break;
          co_await debounce(signals, *wake, kHeadDebounce, [](const protocol::Event&) {});
        }
        auto pass = refresh();
        co_await std::move(pass);
        quiet_from = Clock::now();
      }
      ended = true;
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    if (!ended) co_await shortage.wait();
  }
  {
    std::lock_guard lock(entry.resource->mutex);
    entry.resource->state.idle_bell.reset();
  }
  if (auto reg = registry.lock()) reg->remove_subscriber(signal_key, signal_name);
}

// Re-reads HEAD and publishes "head_changed" when the answer differs from
// the last one.
asio::awaitable<void> refresh_head(subscriptions::Entry entry, std::string key, std::filesystem::path root,
                                   std::shared_ptr<HeadAnswer> last) {
  auto reading = run_blocking<HeadAnswer>([root] { return read_head(root); });
  auto answer = co_await std::move(reading);
  if (!answer || *answer == *last) co_return;
  *last = *answer;
  protocol::event::HeadChanged changed;
  changed.resource = key;
  changed.branch = last->branch;
  changed.head = last->head;
  std::lock_guard lock(entry.resource->mutex);
  if (entry.latest) {
    std::lock_guard slot(entry.latest->mutex);
    entry.latest->value = protocol::Event(changed);
  }
  subscriptions::publish_locked(entry.resource->state, entry.resource->state.seq + 1,
                                protocol::Event(std::move(changed)));
}

}  // namespace

void classify_fs_event(const WatchEvent& event, FsBatch& batch, std::set<std::string>& seen) {
  if (!event.error.empty() || event.need_rescan) {
    clear_to_rescan(batch, seen);
    return;
  }
  for (const auto& path : event.paths) {
    const fs::path p(path);
    if (p.filename() == ".gitignore" || path.ends_with("/.git/info/exclude")) clear_to_rescan(batch, seen);
    bool in_vcs = false;
    bool dropped = false;
    for (const auto& component : p) {
      const std::string& c = component.native();
      if (in_vcs && (c == "objects" || c.ends_with(".pack") || c.ends_with(".idx"))) {
        dropped = true;
        break;
      }
      if (is_vcs_dir_name(c)) in_vcs = true;
    }
    if (dropped) continue;
    if (in_vcs) {
      batch.git_meta = true;
      continue;
    }
    std::string dir;
    if (is_dir_now(path))
      dir = path;
    else if (p.has_parent_path() && p.parent_path() != p)
      dir = p.parent_path().native();
    else
      continue;
    if (batch.full_rescan) continue;
    if (batch.paths.size() >= kMaxBatchDirs) {
      clear_to_rescan(batch, seen);
      continue;
    }
    if (seen.insert(dir).second) batch.paths.push_back(std::move(dir));
  }
}

void merge_index_batch(PendingIndex& pending, const FsBatch& batch) {
  if (batch.full_rescan) {
    pending.coalesced += pending.dirty.size() + (pending.full_rescan ? 1 : 0);
    pending.full_rescan = true;
    pending.dirty.clear();
  }
  for (const auto& dir : batch.paths) {
    if (pending.full_rescan) {
      pending.coalesced += 1;
    } else if (!pending.dirty.insert(dir).second) {
      pending.coalesced += 1;
    }
  }
}

FsWatches::FsWatches(asio::any_io_executor executor) : executor_(std::move(executor)) {}

Result<subscriptions::Entry> FsWatches::create_fs_watch(const std::string& fs_key, const std::filesystem::path& root) {
  auto wake = std::make_shared<async::Doorbell>(executor_);
  auto [results_tx, results_rx] = async::make_channel<WatchEvent>(executor_, wake);
  auto [batch_tx, batch_rx] = async::make_channel<FsBatch>(executor_);
  auto armed = [first = batch_tx] { first.send(FsBatch{{}, true, false}); };
  PLAXON_TRY_ASSIGN(std::unique_ptr<InotifyWatcher> watcher,
                    InotifyWatcher::start(root, std::move(results_tx), std::move(armed)));
  auto index = std::make_shared<FileIndex>(root);
  auto resource = std::make_shared<subscriptions::Resource>();
  resource->state.idle_bell = wake;
  asio::co_spawn(executor_, pump_file_index(index, std::move(batch_rx)), async::LogShortage{"a file index's pump"});
  // On a strand: its waits race a timer (async::race), whose branches must
  // not complete on two of the pool's threads at once.
  asio::co_spawn(asio::make_strand(executor_),
                 run_fs_watch(registry_, fs_key, resource, std::shared_ptr<InotifyWatcher>(std::move(watcher)),
                              std::move(results_rx), std::move(batch_tx), std::move(wake)),
                 async::LogShortage{"a file system watch"});
  subscriptions::Entry entry;
  entry.kind = subscriptions::ResourceKind::fs;
  entry.resource = std::move(resource);
  entry.watch = std::make_shared<FsWatchState>(FsWatchState{std::move(index)});
  return entry;
}

subscriptions::EventSender FsWatches::start_watcher(const subscriptions::Entry& entry, const std::string& key,
                                                    const std::filesystem::path& root) {
  auto wake = std::make_shared<async::Doorbell>(executor_);
  auto [tx, rx] = async::make_channel<protocol::Event>(executor_, wake);
  const bool head = entry.kind == subscriptions::ResourceKind::head;
  Refresh refresh;
  if (head) {
    auto last = std::make_shared<HeadAnswer>();
    refresh = [entry, key, root, last] { return refresh_head(entry, key, root, last); };
  } else if (git_refresh_) {
    refresh = git_refresh_(entry, key, root);
  }
  if (!refresh) {
    asio::co_spawn(executor_, drain_signals(std::move(rx)), async::LogShortage{"a watch's signal drain"});
    return tx;
  }
  std::string signal_name = fmt::format("{}{}", head ? "head-signal:" : "git-signal:", key);
  {
    std::lock_guard lock(entry.resource->mutex);
    entry.resource->state.idle_bell = wake;
  }
  asio::co_spawn(asio::make_strand(executor_),  // its waits race a timer, as run_fs_watch's
                 signal_pump(registry_, entry, key, fmt::format("fs:{}", root.string()), std::move(signal_name),
                             std::move(rx), std::move(wake), std::move(refresh)),
                 async::LogShortage{"a watch's signal pump"});
  return tx;
}

std::uint64_t pump_wakeups() { return wakeups.load(std::memory_order_relaxed); }

std::shared_ptr<FileIndex> find_fs_index(const subscriptions::ResourceRegistry& registry,
                                         const std::filesystem::path& root) {
  auto entry = registry.find(fmt::format("fs:{}", root.string()));
  if (!entry || entry->kind != subscriptions::ResourceKind::fs || !entry->watch) return nullptr;
  return std::static_pointer_cast<FsWatchState>(entry->watch)->index;
}

}  // namespace plaxon::files

// "fs_search" requests: the root check, admission through the daemon-wide
// search semaphore (first come, first served, cancellable while waiting),
// the search on one blocking worker with its batches streamed as
// "search_results" events, and exactly one "fs_searched" or "error" reply
// (none when the connection has gone before a slot was granted).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/doorbell.hpp"
#include "files/replies.hpp"
#include "files/requests.hpp"
#include "files/search.hpp"
#include "protocol/control_requests.hpp"
#include "subscriptions/cancel_registry.hpp"

namespace plaxon::files {

class SearchSemaphore {
 public:
  explicit SearchSemaphore(std::size_t permits) : permits_(permits) {}
  /// Processors available to the process (affinity and cgroup quota
  /// counted), 2 when unknown, clamped to 2..8.
  static std::size_t default_permits();

  /// Queues a ticket; `wake` is rung whenever that ticket may now take a
  /// permit (or the semaphore closed).
  std::uint64_t enqueue(std::shared_ptr<async::Doorbell> wake = nullptr);
  /// Grants a permit to the ticket at the head of the queue.
  bool try_acquire(std::uint64_t ticket);
  void leave(std::uint64_t ticket);
  void release();
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  mutable std::mutex mutex_;
  std::size_t permits_;
  std::uint64_t next_ticket_ = 0;
  struct Waiter {
    std::uint64_t ticket;
    std::shared_ptr<async::Doorbell> wake;
  };
  std::deque<Waiter> waiting_;
  bool closed_ = false;

  // With the mutex held: rings the head of the queue when it may go on.
  void wake_head_locked() const;
};

/// The receiving side of a search's cancel signal: fired when the signal
/// is sent or when its sender is dropped.
struct CancelToken {
  std::atomic<bool> fired{false};
  /// Sets `fired` and rings the waiter, if any.
  void fire();
  /// Rings `wake` at fire() from now on.
  void set_waiter(std::shared_ptr<async::Doorbell> wake);

 private:
  std::mutex mutex_;
  std::shared_ptr<async::Doorbell> waiter_;
};

/// A cancel signal for the registry whose firing or dropping fires `token`.
subscriptions::CancelRegistry::Signal make_cancel_signal(std::shared_ptr<CancelToken> token);

/// What runs a search once its slot is granted, on a blocking worker:
/// search_workspace's contract (the canonical root, the query, the limit,
/// the cancel flag to look at, the batches).
using SearchRun =
    std::function<SearchSummary(const std::filesystem::path& root, const std::string& query, std::uint64_t limit,
                                const std::atomic<bool>& cancel, const OnBatch& on_batch)>;

/// search_workspace with its default batch wait.
SearchSummary search_workspace_run(const std::filesystem::path& root, const std::string& query, std::uint64_t limit,
                                   const std::atomic<bool>& cancel, const OnBatch& on_batch);

boost::asio::awaitable<void> run_search(protocol::control::FsSearch request, std::shared_ptr<CancelToken> cancel,
                                        subscriptions::CancelRegistry::Signal held_signal, Replies replies,
                                        std::shared_ptr<subscriptions::CancelRegistry> registry,
                                        std::shared_ptr<SearchSemaphore> semaphore, std::shared_ptr<OpenRoots> roots,
                                        SearchRun search = search_workspace_run);

}  // namespace plaxon::files

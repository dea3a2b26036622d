// "fs_search" requests: the root check, admission through the daemon-wide
// search semaphore (first come, first served, cancellable while waiting),
// the search on one blocking worker with its batches streamed as
// "search_results" events, and exactly one "fs_searched" or "error" reply
// (none when the connection has gone before a slot was granted).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "files/replies.hpp"
#include "files/requests.hpp"
#include "protocol/control_requests.hpp"
#include "subscriptions/cancel_registry.hpp"

namespace plaxon::files {

class SearchSemaphore {
 public:
  explicit SearchSemaphore(std::size_t permits) : permits_(permits) {}
  /// Processors available to the process (affinity and cgroup quota
  /// counted), 2 when unknown, clamped to 2..8.
  static std::size_t default_permits();

  std::uint64_t enqueue();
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
  std::deque<std::uint64_t> waiting_;
  bool closed_ = false;
};

/// The receiving side of a search's cancel signal: fired when the signal
/// is sent or when its sender is dropped.
struct CancelToken {
  std::atomic<bool> fired{false};
};

/// A cancel signal for the registry whose firing or dropping fires `token`.
subscriptions::CancelRegistry::Signal make_cancel_signal(std::shared_ptr<CancelToken> token);

boost::asio::awaitable<void> run_search(protocol::control::FsSearch request, std::shared_ptr<CancelToken> cancel,
                                        subscriptions::CancelRegistry::Signal held_signal, Replies replies,
                                        std::shared_ptr<subscriptions::CancelRegistry> registry,
                                        std::shared_ptr<SearchSemaphore> semaphore, std::shared_ptr<OpenRoots> roots);

}  // namespace plaxon::files

// The per-connection table of running searches: request seq to the signal
// that cancels that search. Shared by the connection's dispatcher
// ("fs_search" enters a search, "cancel" fires one) and its search tasks
// (each removes its own entry when it ends).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace plaxon::subscriptions {

class CancelRegistry {
 public:
  using Signal = std::function<void()>;

  /// Enters a search; an earlier signal under the same seq is dropped
  /// without firing.
  void enter(std::uint64_t seq, Signal signal);
  /// The "cancel" request: removes the entry and fires it; false when no
  /// search ran under that seq (the request is answered "ok" either way).
  bool cancel(std::uint64_t seq);
  /// A search that ended removes its own entry.
  void remove(std::uint64_t seq);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Signal> running_;
};

}  // namespace plaxon::subscriptions

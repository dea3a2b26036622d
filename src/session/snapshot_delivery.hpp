// Snapshot bookkeeping of one session: the numbers that tie a snapshot to
// the barrier waiting for it, the clients whose scrollback is still being
// sent (one "H" chunk per turn, round robin), and the snapshots built at
// once that wait for the end of the step.
// Requesting and serving snapshots is the core's (snapshots.cpp,
// snapshot_serve.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ring_queue.hpp"
#include "session/model/model.hpp"

namespace plaxon::session {

class SnapshotDelivery {
 public:
  /// A snapshot built at once in this step, served when the step is over.
  void defer(model::VtSnapshot snapshot) { deferred_.push_back(std::move(snapshot)); }
  std::vector<model::VtSnapshot> take_deferred() { return std::exchange(deferred_, {}); }

  /// A fresh barrier number.
  std::uint64_t next_seq() { return ++seq_; }

  /// The client has scrollback left to send.
  void queue_history(const std::string& client_id) { history_.push_back(client_id); }
  /// The client's scrollback is no longer sent.
  void forget(const std::string& client_id);
  /// The client whose turn it is, taken off the queue.
  std::optional<std::string> take_turn();
  bool history_pending() const { return !history_.empty(); }

 private:
  std::uint64_t seq_ = 0;
  RingQueue<std::string> history_;
  std::vector<model::VtSnapshot> deferred_;
};

}  // namespace plaxon::session

// The table of live sessions and the daemon's event broadcast.
//
// One mutex guards the table; it is held only for short map operations
// (creation holds it from its draining check to its insertion) and never
// across an await, a fork, or a file write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "async/doorbell.hpp"
#include "protocol/event.hpp"
#include "session/handle.hpp"

namespace plaxon::session {

/// The daemon event broadcast keeps this many events for slow receivers.
inline constexpr std::size_t kEventBroadcastCapacity = 1024;
using EventBroadcast = async::Broadcast<protocol::Event>;

class SessionRegistry {
 public:
  /// A copy of the handle stored under exactly this id.
  std::optional<SessionHandle> lookup(std::string_view id) const;
  /// Copies of all handles, in the table's iteration order.
  std::vector<SessionHandle> list() const;
  std::size_t size() const;

  /// The id when `target` names no id, found by asking each session for its
  /// name (first match in iteration order); none when nothing matches.
  boost::asio::awaitable<std::optional<SessionHandle>> resolve(std::string target) const;

  // Shutdown and handoff flags.
  bool draining() const;
  /// Sets draining and sends Kill with `reason` to every session, under the lock.
  void drain_and_kill(protocol::EndReason reason);
  void set_draining(bool on);
  bool handoff_under_way() const;
  /// Sets the flag; false when it was already set.
  bool begin_handoff();
  void end_handoff();

  /// Removes the entry only when it is this same handle (same channel).
  void remove_if_same(const SessionHandle& handle);

  /// Rings every bell registered here whenever a session leaves.
  void watch_departures(std::weak_ptr<async::Doorbell> bell);

  /// Creation: the whole reserve-then-insert path runs under this lock.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  /// With the lock held (from lock()): draws ids until one is unused.
  bool contains_locked(std::string_view id) const { return sessions_.count(std::string(id)) != 0; }
  void insert_locked(SessionHandle handle) { sessions_[handle.id] = std::move(handle); }
  bool draining_locked() const { return draining_; }
  std::uint32_t next_number_locked() { return next_number_++; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SessionHandle, std::less<>> sessions_;
  std::uint32_t next_number_ = 0;
  bool draining_ = false;
  bool handoff_ = false;
  std::vector<std::weak_ptr<async::Doorbell>> departure_bells_;
};

}  // namespace plaxon::session

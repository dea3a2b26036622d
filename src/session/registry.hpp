// The table of live sessions and the daemon's event broadcast.
//
// One mutex guards the table; it is held only for short map operations and
// never across an await, a fork, or a file write. Creation reserves its id
// under the lock, does its slow work unlocked, and inserts under the lock
// again (begin_creation / finish_creation); shutdown waits for idle().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "session/handle.hpp"

namespace plaxon::async {
class Doorbell;
template <class T>
class Broadcast;
}  // namespace plaxon::async

namespace plaxon::protocol {
struct Event;
enum class EndReason : std::uint8_t;
}  // namespace plaxon::protocol

namespace plaxon::session {

/// The daemon event broadcast keeps this many events for slow receivers.
inline constexpr std::size_t kEventBroadcastCapacity = 1024;
/// async/broadcast.hpp and protocol/event.hpp define it.
using EventBroadcast = async::Broadcast<protocol::Event>;

class SessionRegistry {
 public:
  /// A copy of the handle stored under exactly this id.
  std::optional<SessionHandle> lookup(std::string_view id) const;
  /// Copies of all handles, in the table's iteration order.
  std::vector<SessionHandle> list() const;
  /// Copies of the handles `keep` holds for, in the same order.
  std::vector<SessionHandle> list_if(const std::function<bool(const SessionHandle&)>& keep) const;
  std::size_t size() const;

  /// The entry whose id is `target`, else the first (in iteration order)
  /// whose name is `target`; none when nothing matches. Names are indexed
  /// here, so no session is asked.
  std::optional<SessionHandle> resolve_now(std::string_view target) const;
  /// As resolve_now, but a name that more than one session bears names
  /// none of them (`shared` is then set).
  std::optional<SessionHandle> resolve_sole(std::string_view target, bool& shared) const;

  // Shutdown and handoff flags.
  bool draining() const;
  /// Sets draining and sends Kill with `reason` to every session, under the lock.
  /// Shutdown: drain_and_kill(daemon_stopped); wait on a departure bell until
  /// idle() or 5 s passed; bury the roster; then signal_unreaped_child(h,
  /// SIGKILL) for every handle still listed.
  void drain_and_kill(protocol::EndReason reason);
  void set_draining(bool on);
  bool handoff_under_way() const;
  /// Sets the flag and counts one more handoff; false when it was already set.
  bool begin_handoff();
  /// Handoffs begun so far: a reader that saw the same count and no flag
  /// before and after its work saw no session carried away meanwhile.
  std::uint64_t handoffs_begun() const;
  void end_handoff();

  /// Removes the entry only when it is this same handle (same end cell);
  /// rings the departure bells when it removed one. Returns whether it did.
  bool remove_if_same(const SessionHandle& handle);

  // Creation in two short locked steps, with the slow work (fork and exec,
  // file writes, `locale -a`) in between and no lock held.
  /// Refuses while draining (none); else draws ids from `next_number` until
  /// one is neither registered nor reserved, reserves it and counts one
  /// creation in flight.
  std::optional<std::string> begin_creation();
  /// Ends a creation begun with begin_creation(): frees the reservation and,
  /// with a handle, inserts it. A session inserted after draining began is
  /// sent Kill(daemon_stopped) at once, so the shutdown drain waits for it
  /// (not while a handoff is under way: the handoff carries it).
  /// Rings the departure bells (the in-flight count changed).
  void finish_creation(const std::string& id, std::optional<SessionHandle> handle);
  std::size_t creations_in_flight() const;
  /// Replaces how an id is drawn from a number (tests force collisions).
  void set_id_source(std::function<std::string(std::uint32_t)> source);
  /// No sessions and no creation in flight: what the shutdown drain waits for.
  bool idle() const;

  /// Rings every bell registered here whenever a session leaves.
  void watch_departures(std::weak_ptr<async::Doorbell> bell);

  /// Low-level access for callers that need several steps under one lock.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  /// With the lock held (from lock()).
  void insert_locked(SessionHandle handle);

 private:
  mutable std::mutex mutex_;
  /// resolve_now's rule; with `shared`, resolve_sole's.
  std::optional<SessionHandle> resolve_locked(std::string_view target, bool* shared) const;
  void erase_locked(std::map<std::string, SessionHandle, std::less<>>::iterator it);

  std::map<std::string, SessionHandle, std::less<>> sessions_;
  /// name -> ids of the live sessions with that name (id order, as sessions_).
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> names_;
  std::uint32_t next_number_ = 0;
  bool draining_ = false;
  bool handoff_ = false;
  std::uint64_t handoffs_begun_ = 0;
  std::set<std::string, std::less<>> reserved_;
  std::size_t in_flight_ = 0;
  std::function<std::string(std::uint32_t)> id_source_;
  std::vector<std::weak_ptr<async::Doorbell>> departure_bells_;
};

}  // namespace plaxon::session

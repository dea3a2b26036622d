// The session registry (see registry.hpp).
#include "session/registry.hpp"

#include "async/doorbell.hpp"
#include "session/mailbox.hpp"

#include "session/session_id.hpp"

namespace plaxon::session {

// Keeps session handles by id, with a name index that changes in step, all under one mutex. The
// mutex is not recursive, so methods ending in _locked expect the caller to hold it and must not
// call the public ones. An id passes from reserved to registered between begin_creation and
// finish_creation. Departure bells are collected under the lock and rung after it is released.
std::optional<SessionHandle> SessionRegistry::lookup(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionHandle> SessionRegistry::list() const {
  return list_if([](const SessionHandle&) { return true; });
}

// `keep` runs with the lock held, so it must not call back into the registry, which would
// deadlock.
std::vector<SessionHandle> SessionRegistry::list_if(const std::function<bool(const SessionHandle&)>& keep) const {
  std::lock_guard lock(mutex_);
  std::vector<SessionHandle> handles;
  for (const auto& [id, handle] : sessions_)
    if (keep(handle)) handles.push_back(handle);
  return handles;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<SessionHandle> SessionRegistry::resolve_locked(std::string_view target, bool* shared) const {
  auto it = sessions_.find(target);
  if (it != sessions_.end()) return it->second;
  auto named = names_.find(target);
  if (named == names_.end() || named->second.empty()) return std::nullopt;
  // Two ids under one name set `shared` and give no handle; without the pointer the lowest id is
  // taken.
  if (shared) {
    *shared = named->second.size() > 1;
    if (*shared) return std::nullopt;
  }
  // Dereferenced unchecked: this relies on every id in names_ also being in sessions_, which
  // insert_locked and erase_locked maintain.
  return sessions_.find(*named->second.begin())->second;
}

std::optional<SessionHandle> SessionRegistry::resolve_now(std::string_view target) const {
  std::lock_guard lock(mutex_);
  return resolve_locked(target, nullptr);
}

std::optional<SessionHandle> SessionRegistry::resolve_sole(std::string_view target, bool& shared) const {
  std::lock_guard lock(mutex_);
  // resolve_locked writes the flag only when it reaches a name match, so it is cleared here for
  // the other outcomes.
  shared = false;
  return resolve_locked(target, &shared);
}

void SessionRegistry::insert_locked(SessionHandle handle) {
  auto it = sessions_.find(handle.id);
  // emplace would not overwrite an existing entry, and the old handle may have another name whose
  // index entry must go too.
  if (it != sessions_.end()) erase_locked(it);
  names_[handle.name].insert(handle.id);
  std::string id = handle.id;
  sessions_.emplace(std::move(id), std::move(handle));
}

void SessionRegistry::erase_locked(std::map<std::string, SessionHandle, std::less<>>::iterator it) {
  auto named = names_.find(it->second.name);
  if (named != names_.end()) {
    // The index is cleaned first because the name and id are read through `it`, which the last
    // erase invalidates.
    named->second.erase(it->first);
    if (named->second.empty()) names_.erase(named);
  }
  sessions_.erase(it);
}

bool SessionRegistry::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

void SessionRegistry::drain_and_kill(protocol::EndReason reason) {
  std::lock_guard lock(mutex_);
  // Flag and kills share one lock, so a creation finishing later sees draining_ and its session is
  // dealt with in finish_creation.
  draining_ = true;
  for (const auto& [id, handle] : sessions_) send_session_command(handle, command::Kill{reason});
}

void SessionRegistry::set_draining(bool on) {
  std::lock_guard lock(mutex_);
  draining_ = on;
}

bool SessionRegistry::handoff_under_way() const {
  std::lock_guard lock(mutex_);
  return handoff_;
}

bool SessionRegistry::begin_handoff() {
  std::lock_guard lock(mutex_);
  if (handoff_) return false;
  handoff_ = true;
  ++handoffs_begun_;
  return true;
}

std::uint64_t SessionRegistry::handoffs_begun() const {
  std::lock_guard lock(mutex_);
  return handoffs_begun_;
}

void SessionRegistry::end_handoff() {
  std::lock_guard lock(mutex_);
  handoff_ = false;
}

namespace {

void ring_all(std::vector<std::weak_ptr<async::Doorbell>>& bells, std::vector<std::shared_ptr<async::Doorbell>>& out) {
  // Rings nothing itself: it drops expired bells and hands strong references to the caller, which
  // rings them once unlocked.
  std::erase_if(bells, [&](const std::weak_ptr<async::Doorbell>& weak) {
    auto bell = weak.lock();
    if (!bell) return true;
    out.push_back(std::move(bell));
    return false;
  });
}

}  // namespace

bool SessionRegistry::remove_if_same(const SessionHandle& handle) {
  std::vector<std::shared_ptr<async::Doorbell>> bells;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(handle.id);
    // A matching id is not enough, since the entry may have been replaced; the end cell tells the
    // two handles apart.
    if (it == sessions_.end() || it->second.end != handle.end) return false;
    erase_locked(it);
    ring_all(departure_bells_, bells);
  }
  for (auto& bell : bells) bell->ring();
  return true;
}

std::optional<std::string> SessionRegistry::begin_creation() {
  std::lock_guard lock(mutex_);
  if (draining_) return std::nullopt;
  for (;;) {
    // The number advances on every try, so after 5 collides the next id is drawn from 6.
    const std::uint32_t number = ++next_number_;
    std::string id = id_source_ ? id_source_(number) : session_id_from(number, clock_nanos());
    if (sessions_.count(id) || reserved_.count(id)) continue;
    reserved_.insert(id);
    ++in_flight_;
    return id;
  }
}

void SessionRegistry::finish_creation(const std::string& id, std::optional<SessionHandle> handle) {
  std::vector<std::shared_ptr<async::Doorbell>> bells;
  {
    std::lock_guard lock(mutex_);
    // Counts down only if the id was still reserved, so a repeated call cannot take the count
    // below zero. Insertion follows under the same lock, so idle() never sees the gap between the
    // two.
    if (reserved_.erase(id)) --in_flight_;
    if (handle) {
      // A handoff carries it instead (it waits for creations in flight).
      if (draining_ && !handoff_) send_session_command(*handle, command::Kill{protocol::EndReason::daemon_stopped});
      insert_locked(std::move(*handle));
    }
    ring_all(departure_bells_, bells);
  }
  for (auto& bell : bells) bell->ring();
}

void SessionRegistry::set_id_source(std::function<std::string(std::uint32_t)> source) {
  std::lock_guard lock(mutex_);
  id_source_ = std::move(source);
}

std::size_t SessionRegistry::creations_in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool SessionRegistry::idle() const {
  std::lock_guard lock(mutex_);
  return sessions_.empty() && in_flight_ == 0;
}

void SessionRegistry::watch_departures(std::weak_ptr<async::Doorbell> bell) {
  std::lock_guard lock(mutex_);
  departure_bells_.push_back(std::move(bell));
}

}  // namespace plaxon::session

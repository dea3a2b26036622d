// The session registry (see registry.hpp).
#include "session/registry.hpp"

#include "session/session_id.hpp"

namespace plaxon::session {

std::optional<SessionHandle> SessionRegistry::lookup(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionHandle> SessionRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionHandle> handles;
  handles.reserve(sessions_.size());
  for (const auto& [id, handle] : sessions_) handles.push_back(handle);
  return handles;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

boost::asio::awaitable<std::optional<SessionHandle>> SessionRegistry::resolve(std::string target) const {
  if (auto found = lookup(target)) co_return found;
  for (const SessionHandle& handle : list()) {
    auto info = co_await request_session_info(handle);
    if (info && info->name == target) co_return handle;
  }
  co_return std::nullopt;
}

bool SessionRegistry::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

void SessionRegistry::drain_and_kill(protocol::EndReason reason) {
  std::lock_guard lock(mutex_);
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
  return true;
}

void SessionRegistry::end_handoff() {
  std::lock_guard lock(mutex_);
  handoff_ = false;
}

namespace {

void ring_all(std::vector<std::weak_ptr<async::Doorbell>>& bells, std::vector<std::shared_ptr<async::Doorbell>>& out) {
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
    if (it == sessions_.end() || it->second.end != handle.end) return false;
    sessions_.erase(it);
    ring_all(departure_bells_, bells);
  }
  for (auto& bell : bells) bell->ring();
  return true;
}

std::optional<std::string> SessionRegistry::begin_creation() {
  std::lock_guard lock(mutex_);
  if (draining_) return std::nullopt;
  for (;;) {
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
    if (reserved_.erase(id)) --in_flight_;
    if (handle) {
      // A handoff carries it instead (it waits for creations in flight).
      if (draining_ && !handoff_)
        send_session_command(*handle, command::Kill{protocol::EndReason::daemon_stopped});
      sessions_[id] = std::move(*handle);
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

/*
 * Tracks admitted relays as a map from id to closer, and empties it in one swap when the
 * generation advances or the gate closes.
 */
#include "remote_relay/gate.hpp"

namespace plaxon::remote_relay {

std::uint64_t ConnectionGate::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<std::uint64_t> ConnectionGate::enter(std::uint64_t seen, std::function<void()> closer) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock that stores the closer, so a concurrent advance either takes that
  // closer or has already made `seen` stale.
  if (closed_ || seen != generation_) return std::nullopt;
  const auto id = next_id_++;
  closers_.emplace(id, std::move(closer));
  return id;
}

void ConnectionGate::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  closers_.erase(id);
}

// The caller must hold mutex_.
std::map<std::uint64_t, std::function<void()>> ConnectionGate::take_closers() {
  std::map<std::uint64_t, std::function<void()>> taken;
  taken.swap(closers_);
  return taken;
}

void ConnectionGate::advance() {
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    closers = take_closers();
  }
  // The map was emptied first, so a closer that calls leave finds no entry and does not disturb
  // this loop.
  for (auto& [id, closer] : closers) closer();
}

void ConnectionGate::close() {
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closers = take_closers();
  }
  for (auto& [id, closer] : closers) closer();
}

bool ConnectionGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace plaxon::remote_relay

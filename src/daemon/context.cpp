/*
 * Lowers the count when a session creation ends and wakes the watchers, forgetting expired bells.
 */
#include "daemon/context.hpp"

namespace plaxon::daemon {

void CreationTracker::end() {
  // Lowered before the bells ring, so a woken watcher reads the new count.
  in_flight_.fetch_sub(1);
  std::vector<std::shared_ptr<async::Doorbell>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(bells_, [&](const std::weak_ptr<async::Doorbell>& weak) {
      auto bell = weak.lock();
      if (!bell) return true;
      live.push_back(std::move(bell));
      return false;
    });
  }
  // Rung outside the lock; `live` keeps the bells alive.
  for (auto& bell : live) bell->ring();
}

void CreationTracker::watch(std::weak_ptr<async::Doorbell> bell) {
  std::lock_guard lock(mutex_);
  bells_.push_back(std::move(bell));
}

}  // namespace plaxon::daemon

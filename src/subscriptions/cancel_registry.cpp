/*
 * Keeps one signal per request number under a mutex; cancel() takes the entry out first and calls
 * the signal with the lock released, so the signal may itself call remove().
 */
#include "subscriptions/cancel_registry.hpp"

namespace plaxon::subscriptions {

void CancelRegistry::enter(std::uint64_t seq, Signal signal) {
  std::lock_guard lock(mutex_);
  running_[seq] = std::move(signal);
}

bool CancelRegistry::cancel(std::uint64_t seq) {
  Signal signal;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(seq);
    if (it == running_.end()) return false;
    signal = std::move(it->second);
    running_.erase(it);
  }
  if (signal) signal();
  return true;
}

void CancelRegistry::remove(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  running_.erase(seq);
}

}  // namespace plaxon::subscriptions

/*
 * Shares one follow task among its subscribers: the first subscribe starts it, and removing the
 * last subscriber stops it. New configurations come in through offer and go out to the live
 * streams. Where both locks are taken, delivery_ comes before state_, and that order must hold.
 */
#include "QZSimulatorControl/display/DisplayConfigurationFollower.hpp"

#include <algorithm>
#include <vector>

namespace QZSimulatorControl {

std::shared_ptr<DisplayConfigurationStream> DisplayConfigurationFollower::subscribe(double polling,
                                                                                    const Start& start) {
  auto stream = std::make_shared<DisplayConfigurationStream>();
  auto token = randomUUID();
  // Held until the remembered configuration is yielded, so offer cannot put a newer one ahead of
  // it.
  std::lock_guard delivery(delivery_);
  std::optional<SimulatorDisplayConfiguration> last;
  {
    std::lock_guard state(state_);
    subscribers_[token] = {stream, polling};
    last = last_;
    if (!following_) following_ = start();
  }
  std::weak_ptr<DisplayConfigurationFollower> weak = weak_from_this();
  stream->onTermination([weak, token] {
    if (auto follower = weak.lock()) follower->unsubscribe(token);
  });
  if (last) stream->yield(*last);
  return stream;
}

void DisplayConfigurationFollower::unsubscribe(const UUID& token) {
  std::shared_ptr<DisplayFollowTask> task;
  {
    std::lock_guard state(state_);
    subscribers_.erase(token);
    if (subscribers_.empty() && following_) {
      task = std::move(following_);
      following_.reset();
      // Forgotten so that a later first subscriber gets no stale configuration.
      last_.reset();
    }
  }
  // Outside the lock, since request_stop runs stop callbacks on this thread.
  if (task) task->stop.request_stop();
}

void DisplayConfigurationFollower::offer(const SimulatorDisplayConfiguration& configuration) {
  std::lock_guard delivery(delivery_);
  std::vector<std::shared_ptr<DisplayConfigurationStream>> streams;
  {
    std::lock_guard state(state_);
    if (subscribers_.empty()) return;
    if (last_ && *last_ == configuration) return;
    last_ = configuration;
    for (auto& [token, subscriber] : subscribers_)
      if (auto stream = subscriber.stream.lock()) streams.push_back(std::move(stream));
  }
  // state_ is free here, so a stream that ends during yield can unsubscribe.
  for (auto& stream : streams) stream->yield(configuration);
}

double DisplayConfigurationFollower::pollingInterval(double fallback) const {
  std::lock_guard state(state_);
  if (subscribers_.empty()) return fallback;
  double smallest = subscribers_.begin()->second.interval;
  for (const auto& [token, subscriber] : subscribers_) smallest = std::min(smallest, subscriber.interval);
  // Intervals of 1.0 and 0.25 give 0.25.
  return smallest;
}

}  // namespace QZSimulatorControl

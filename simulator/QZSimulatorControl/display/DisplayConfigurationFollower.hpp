// The distribution of a simulator's display configurations to every stream
// that follows them: one follow task per display source (started by the
// first subscriber, cancelled when the last leaves), each new configuration
// delivered to every stream once, a late subscriber starting from the last
// one delivered. Streams buffer without bound.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "QZSimulatorControl/coredevice/CoreDeviceStream.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayConfiguration.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurface.hpp"

namespace QZSimulatorControl {

using DisplayConfigurationStream = CoreDeviceStream<SimulatorDisplayConfiguration>;

/// A running follow task; cancelling asks it to end at its next wait.
struct DisplayFollowTask {
  std::stop_source stop;
};

class DisplayConfigurationFollower : public std::enable_shared_from_this<DisplayConfigurationFollower> {
 public:
  using Start = std::function<std::shared_ptr<DisplayFollowTask>()>;

  /// A new stream; `start` runs when no follow task is running.
  std::shared_ptr<DisplayConfigurationStream> subscribe(double polling, const Start& start);
  /// Runs under the tracker's lock.
  void offer(const SimulatorDisplayConfiguration& configuration);
  /// The smallest interval the subscribers asked for; `fallback` without any.
  double pollingInterval(double fallback) const;

 private:
  struct Subscriber {
    std::weak_ptr<DisplayConfigurationStream> stream;
    double interval;
  };
  void unsubscribe(const UUID& token);

  std::mutex delivery_;
  mutable std::mutex state_;
  std::map<UUID, Subscriber> subscribers_;
  std::shared_ptr<DisplayFollowTask> following_;
  std::optional<SimulatorDisplayConfiguration> last_;
};

}  // namespace QZSimulatorControl

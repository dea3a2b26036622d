// Device state notifications: an inotify watch over a device set's
// directory and its device directories. Each time a device's record is
// rewritten with another state number, every registered handler receives
// {"notification": "device_state", "device", "new_state", "old_state"} on
// its own queue. One watcher thread per manager, started by the first
// registration and stopped when the manager goes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/CoreSimulator.hpp"

namespace simplat {

class NotificationManager final : public SimDeviceNotifier {
 public:
  /// Watches the whole set, or only `udid` when given.
  NotificationManager(std::string setPath, std::optional<std::string> udid);
  ~NotificationManager() override;

  std::uint64_t registerNotificationHandlerOnQueue(QueuePtr queue, NotificationHandler handler) override;
  bool unregisterNotificationHandler(std::uint64_t handle, ErrorPtr* error) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace simplat

// The delivered-notifications service over a notification center or a
// removal connection the caller supplies (the live ones are reached through
// deliveredNotificationsAction, Services.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Venmoor/Runtime/QZDeliveredNotifications.hpp"

namespace VenmoorSupport {

class BridgeOutput;

struct DeliveredNotificationsService {
  /// Lists through `center` (none: a center that never answers) instead of
  /// the live one; "delivered" is the only action, and the bundle
  /// identifier is not checked (none lists for the empty one).
  static std::int32_t handleActionWithCenter(const std::optional<std::string>& action,
                                             const std::optional<std::string>& bundleID,
                                             std::shared_ptr<VenmoorRuntime::UNNotificationCenter> center,
                                             const std::optional<std::string>& directory, double timeout,
                                             BridgeOutput* output);
  /// Clears through `remover` (none: straight to the store), without an output.
  static std::int32_t clear(const std::optional<std::string>& bundleID,
                            std::shared_ptr<VenmoorRuntime::UNNotificationServiceConnection> remover,
                            const std::optional<std::string>& directory, double timeout);
};

}  // namespace VenmoorSupport

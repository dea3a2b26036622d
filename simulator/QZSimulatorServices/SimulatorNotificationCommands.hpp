// Push notifications of a simulator: a push goes straight to the device's
// push method; the app's delivered notifications are listed and cleared by
// a one-shot guest staged under the app's bundle identity, whose output
// carries one JSON line per notification. Errors: SimulatorNotificationError
// (bridge/VenmoorError.hpp), the JSON parser's, the device's and the
// guest's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QZSimulatorControl {
class Simulator;
}

namespace QZSimulatorServices {

/// One delivered notification as the guest reports it.
struct DeliveredNotification {
  std::string bundleID, identifier, title, subtitle, body, threadIdentifier;
  std::optional<double> date;  ///< seconds since 1970

  /// The notifications of the guest's output, one JSON object a line
  /// (empty lines skipped); the first line that does not decode fails the
  /// whole list with SimulatorNotificationError::undecodableDeliveredNotification.
  static std::vector<DeliveredNotification> records(const std::string& bridgeOutput);
  /// Compact JSON: the six texts, and "date" when there is one.
  std::string json() const;
  bool operator==(const DeliveredNotification&) const = default;
};

class SimulatorNotificationCommands {
 public:
  explicit SimulatorNotificationCommands(std::shared_ptr<QZSimulatorControl::Simulator> simulator)
      : simulator_(std::move(simulator)) {}

  /// The payload must be a JSON object.
  void sendPush(const std::string& bundleID, const std::string& jsonPayload);
  std::vector<DeliveredNotification> deliveredNotifications(const std::string& bundleID);
  void clearDeliveredNotifications(const std::string& bundleID);

 private:
  std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
};

}  // namespace QZSimulatorServices

// The notification daemon (usernotificationsd) of the simulated device as
// UserNotifications reaches it: the center opened for an app lists the
// app's delivered notifications and the service connection removes them.
// The daemon's notifications are its store on disk (written by the host's
// push delivery, simulator/platform/NotificationStore.hpp). Knobs in
// platform/usernotifications.json, read on every call: "silent": true (no
// completion is ever called), "raises" (ServiceStore.hpp; the calls by
// selector: initWithBundleIdentifier:,
// getDeliveredNotificationsWithCompletionHandler:,
// removeAllDeliveredNotificationsForBundleIdentifier:completionHandler:),
// "refuses": true (a removal answers false), "unreadable": {identifier:
// text} (reading that notification raises the text). The classes and
// selectors are found by name, so faults can take them away.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Venmoor/platform/ServiceStore.hpp"

namespace VenmoorPlatform::UserNotifications {

inline constexpr const char* frameworkPath = "/System/Library/Frameworks/UserNotifications.framework/UserNotifications";

/// A platform exception raised by a call.
using Raised = PlatformException;

/// One delivered notification as the center hands it over; reading a field
/// may raise.
struct Notification {
  std::string identifier, title, subtitle, body, threadIdentifier;
  std::optional<double> date;  ///< seconds since 1970
  std::optional<std::string> raisesOnRead;
};

/// initWithBundleIdentifier: of UNUserNotificationCenter: false when it
/// answers nil (the device's guest-nil-answer fault). Throws Raised.
bool openCenter(const std::string& bundleID);
/// getDeliveredNotificationsWithCompletionHandler: of the center opened for
/// the bundle identifier; the completion runs on a thread of the daemon's.
/// Throws Raised.
void deliveredNotifications(const std::string& bundleID, std::function<void(std::vector<Notification>)> completion);
/// removeAllDeliveredNotificationsForBundleIdentifier:completionHandler:.
/// Throws Raised.
void removeAllDeliveredNotifications(const std::string& bundleID, std::function<void(bool)> completion);

}  // namespace VenmoorPlatform::UserNotifications

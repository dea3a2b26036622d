// The guest's clients of UserNotifications for one app's delivered
// notifications: the notification center opened for a bundle identifier
// (UNUserNotificationCenter's non-public initWithBundleIdentifier:) and the
// daemon's service connection that removes them. Both are found by name
// (a fault that takes a class or selector away leaves no client, and the
// services read the daemon's store instead). Callers may hand in their own
// center or remover. Also the keyed archiver's UID accessors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/BinaryPropertyList.hpp"

namespace VenmoorRuntime {

/// What a platform notification object yields; a field that raised stops
/// the reading there.
struct QZDeliveredNotificationValues {
  std::optional<std::string> identifier, title, subtitle, body, threadIdentifier;
  std::optional<double> date;  ///< seconds since 1970
  std::optional<std::string> readError;
};

/// A notification center (UNUserNotificationCenter's interface as used).
class UNNotificationCenter {
 public:
  virtual ~UNNotificationCenter() = default;
  /// Calls `completion` (on any thread, possibly never) with the delivered
  /// notifications, each read into its values. May throw (a raised exception).
  virtual void getDeliveredNotifications(
      std::function<void(std::vector<QZDeliveredNotificationValues>)> completion) = 0;
};

/// The notification daemon's service connection as used.
class UNNotificationServiceConnection {
 public:
  virtual ~UNNotificationServiceConnection() = default;
  /// May throw (a raised exception).
  virtual void removeAllDeliveredNotifications(const std::string& bundleID, std::function<void(bool)> completion) = 0;
};

struct QZDeliveredNotificationsReadResult {
  std::int64_t status = 0;  ///< 0 read, 1 timed out, 2 raised
  std::vector<QZDeliveredNotificationValues> notifications;
  std::optional<std::string> exceptionDescription;
};

class QZDeliveredNotificationsClient {
 public:
  explicit QZDeliveredNotificationsClient(std::shared_ptr<UNNotificationCenter> center) : center_(std::move(center)) {}
  static std::unique_ptr<QZDeliveredNotificationsClient> liveClientForBundleID(const std::string& bundleID);
  QZDeliveredNotificationsReadResult readWithTimeout(double seconds);

 private:
  std::shared_ptr<UNNotificationCenter> center_;
};

struct QZDeliveredNotificationsRemovalResult {
  std::int64_t status = 0;  ///< 0 removed, 1 refused, 2 timed out, 3 raised
  std::optional<std::string> exceptionDescription;
};

class QZDeliveredNotificationsRemovalClient {
 public:
  explicit QZDeliveredNotificationsRemovalClient(std::shared_ptr<UNNotificationServiceConnection> remover)
      : remover_(std::move(remover)) {}
  static std::unique_ptr<QZDeliveredNotificationsRemovalClient> liveClient();
  QZDeliveredNotificationsRemovalResult removeAllForBundleID(const std::string& bundleID, double seconds);

 private:
  std::shared_ptr<UNNotificationServiceConnection> remover_;
};

/// The keyed archiver's UID accessors: the index a UID carries, nothing
/// for any other object, and nothing for everything when the platform does
/// not export them (logged once).
struct QZKeyedArchiveReference {
  static std::optional<std::uint32_t> indexOfObject(const simplat::PlistValue* object);
};

}  // namespace VenmoorRuntime

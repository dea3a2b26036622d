// Delivered notifications as the guest reports them, and the notification
// daemon's store on disk read directly: "Library.plist" under the store
// root maps a bundle identifier to the app's store directory, whose
// "DeliveredNotifications.plist" is a keyed archive of the records. Every
// notification leaves through DeliveredNotificationOutput, as a bridge
// answer or as one JSON line on standard output. Sibling: the service that
// asks the live center first (DeliveredNotificationsService.cpp); the host
// writes the same files (simulator/platform/NotificationStore.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/BinaryPropertyList.hpp"

namespace VenmoorSupport {

class BridgeOutput;

struct DeliveredNotification {
  enum class DecodeError { missingIdentifier, retypedField };

  std::string bundleID, identifier, title, subtitle, body, threadIdentifier;
  std::optional<double> date;  ///< seconds since 1970

  /// From a rebuilt record dictionary; throws DecodeError.
  static DeliveredNotification fromFields(const std::map<std::string, simplat::PlistValue>& fields,
                                          const std::string& bundleID);
};

namespace DeliveredNotificationOutput {
/// Reports one notification; whether it went out.
bool write(const DeliveredNotification& notification, BridgeOutput* output);
/// The status that ends a listing.
std::int32_t flush(BridgeOutput* output);
}  // namespace DeliveredNotificationOutput

/// One keyed archive's object table.
class NotificationArchive {
 public:
  enum class Status { missing, unreadable, archive };
  struct ReadResult {
    Status status = Status::unreadable;
    std::vector<simplat::PlistValue> objects;
    std::uint32_t root = 0;
  };
  struct DictionaryResult {
    std::map<std::string, simplat::PlistValue> values;
    bool incomplete = false;
  };

  static ReadResult read(const std::string& path);
  static bool isNull(const simplat::PlistValue* value);

  explicit NotificationArchive(std::vector<simplat::PlistValue> objects) : objects_(std::move(objects)) {}
  /// The item at a UID's index (nothing past the table); any other value as it is.
  const simplat::PlistValue* resolve(const simplat::PlistValue* value) const;
  const simplat::PlistValue* object(std::uint32_t index) const {
    return index < objects_.size() ? &objects_[index] : nullptr;
  }
  /// An archived dictionary rebuilt one level deep; nothing when the value
  /// is none.
  std::optional<DictionaryResult> dictionary(const simplat::PlistValue* value) const;

 private:
  std::vector<simplat::PlistValue> objects_;
};

class DeliveredNotificationStore {
 public:
  enum class LocationStatus { found, absent, unlocatable };
  struct Location {
    LocationStatus status = LocationStatus::absent;
    std::string path;  ///< the app's store directory when found
  };

  explicit DeliveredNotificationStore(std::optional<std::string> root) : root_(std::move(root)) {}
  Location location(const std::string& bundleID) const;
  std::int32_t printNotifications(const std::string& bundleID, BridgeOutput* output) const;
  std::int32_t clearNotifications(const std::string& bundleID, BridgeOutput* output) const;

 private:
  std::optional<std::string> root_;
};

}  // namespace VenmoorSupport

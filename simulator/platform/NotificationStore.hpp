// The notification daemon's store of delivered notifications on a simulated
// device, as the daemon writes it: under <data>/Library/UserNotifications,
// "Library.plist" (a keyed archive of bundle identifier -> store directory)
// and in each app's directory "DeliveredNotifications.plist" (a keyed
// archive of an array of records). Written by the host's push delivery;
// read and cleared by the guest, and by the daemon's live center. Updates hold the store's flock and replace
// each file through a temporary sibling and rename.
#pragma once

#include <optional>
#include <string>

#include "platform/plist/BinaryPropertyList.hpp"

namespace simplat {

struct DeliveredRecord {
  std::string identifier, title, subtitle, body, threadIdentifier;
  std::optional<double> date;  ///< seconds since 1970
};

namespace NotificationStore {

inline constexpr const char* indexFile = "Library.plist";
inline constexpr const char* recordsFile = "DeliveredNotifications.plist";

/// <data>/Library/UserNotifications
std::string rootOf(const std::string& dataPath);

/// Appends the record to the app's store, creating the index entry and the
/// files when missing. Throws std::runtime_error when an existing file is
/// not an archive this writer can extend (it is left as it was), or when
/// the bundle identifier cannot name a directory.
void append(const std::string& storeRoot, const std::string& bundleID, const DeliveredRecord& record);

/// The app's records in the order they were delivered; empty when the app
/// has none; nothing when the index or the app's file is no archive this
/// store wrote.
std::optional<std::vector<DeliveredRecord>> read(const std::string& storeRoot, const std::string& bundleID);
/// Removes the app's records (its file); the index entry stays. Throws
/// std::runtime_error when the index or the file cannot be read or the
/// file cannot be removed (nothing is removed then).
void removeAll(const std::string& storeRoot, const std::string& bundleID);

/// A keyed archive whose root is an archived dictionary of string values.
PlistValue archiveIndex(const std::map<std::string, std::string>& entries);
/// A keyed archive whose root is an archived array of the records.
PlistValue archiveRecords(const std::vector<DeliveredRecord>& records);

}  // namespace NotificationStore
}  // namespace simplat

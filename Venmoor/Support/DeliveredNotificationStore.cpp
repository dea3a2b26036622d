/*
 * Reads keyed-archive property lists of delivered notifications and reports each record, or
 * deletes the list. A bundle ID is first looked up in Library.plist to get a directory; the
 * archive there is loaded as a flat object table, and index references into it are followed to
 * rebuild each record as a field map, which becomes a notification and goes to a bridge or to
 * standard output. Listing and clearing share that lookup and its split between absent, which ends
 * in success, and unlocatable, which ends in failure.
 */
#include "Venmoor/Support/DeliveredNotificationStore.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Venmoor/Runtime/QZDeliveredNotifications.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/CommandLineText.hpp"
#include "Venmoor/Support/PropertyListValues.hpp"
#include "Venmoor/platform/SystemLog.hpp"
#include "platform/Files.hpp"

namespace VenmoorSupport {

namespace {

using simplat::PlistValue;
using VenmoorPlatform::systemLog;
using VenmoorRuntime::QZKeyedArchiveReference;

// Added to an archived NS.time to give seconds since 1970: an NS.time of 0 becomes 978307200, and
// one of 86400 becomes 978393600.
constexpr double referenceDateOffset = 978307200;
const std::string tag = "[DeliveredNotifications] ";

std::int32_t fail(BridgeOutput* output, const std::string& text) {
  if (output) output->failure(text);
  return 1;
}

// A text field: absent or "$null" is empty, a string is taken, anything
// else is a retyped field.
std::string textField(const std::map<std::string, PlistValue>& fields, const char* key) {
  auto found = fields.find(key);
  if (found == fields.end() || NotificationArchive::isNull(&found->second)) return "";
  if (auto* text = found->second.string()) return *text;
  throw DeliveredNotification::DecodeError::retypedField;
}

}  // namespace

DeliveredNotification DeliveredNotification::fromFields(const std::map<std::string, PlistValue>& fields,
                                                        const std::string& bundleID) {
  DeliveredNotification out;
  // The identifier is the one mandatory field. An archived null is itself a string, "$null", so it
  // needs its own test or it would pass as an identifier.
  auto identifier = fields.find("AppNotificationIdentifier");
  if (identifier == fields.end() || !identifier->second.string() || NotificationArchive::isNull(&identifier->second))
    throw DecodeError::missingIdentifier;
  out.identifier = *identifier->second.string();
  out.title = textField(fields, "AppNotificationTitle");
  out.subtitle = textField(fields, "AppNotificationSubtitle");
  out.body = textField(fields, "AppNotificationMessage");
  out.threadIdentifier = textField(fields, "SBSPushStoreNotificationThreadKey");
  auto date = fields.find("AppNotificationCreationDate");
  if (date != fields.end() && !NotificationArchive::isNull(&date->second)) {
    const auto* archived = date->second.dictionary();
    if (!archived) throw DecodeError::retypedField;
    // The record was rebuilt one level deep, so the date is still an archived dictionary and
    // NS.time is read from it directly. A boolean is refused by its type before the number test.
    auto time = archived->find("NS.time");
    if (time == archived->end() || std::holds_alternative<bool>(time->second.value) || !time->second.number())
      throw DecodeError::retypedField;
    out.date = *time->second.number() + referenceDateOffset;
  }
  out.bundleID = bundleID;
  return out;
}

// With a bridge, the result is whatever the bridge's own write returns and the JSON checks are
// bypassed; the code after that branch serves standard output only.
bool DeliveredNotificationOutput::write(const DeliveredNotification& n, BridgeOutput* output) {
  if (output) {
    QZSimulatorBridgeProtocol::BridgeDeliveredNotification answer{n.bundleID, n.identifier,       n.title, n.subtitle,
                                                                  n.body,     n.threadIdentifier, n.date};
    return output->write(BridgeAnswer{std::move(answer)});
  }
  // The JSON library writes NaN and infinity as null without raising an error, so they have to be
  // caught before dump.
  if (n.date && !std::isfinite(*n.date)) {
    systemLog(tag + "Notification " + n.identifier + " holds a value JSON cannot represent, such as a non-finite date");
    return false;
  }
  nlohmann::json line{{"bundleID", n.bundleID}, {"identifier", n.identifier},
                      {"title", n.title},       {"subtitle", n.subtitle},
                      {"body", n.body},         {"threadIdentifier", n.threadIdentifier}};
  if (n.date) line["date"] = *n.date;
  std::string text;
  // dump throws when a string is not valid UTF-8; catching it here costs one notification instead
  // of the whole listing.
  try {
    text = line.dump();
  } catch (const std::exception& error) {
    systemLog(tag + "Could not serialise notification " + n.identifier + ": " + error.what());
    return false;
  }
  if (auto line = text + "\n"; !writeStandardOutput(line.data(), line.size())) {
    systemLog(tag + "Could not write notification " + n.identifier + " to stdout: " + std::strerror(errno));
    return false;
  }
  return true;
}

std::int32_t DeliveredNotificationOutput::flush(BridgeOutput* output) {
  if (output) return output->failed() ? 1 : 0;
  if (std::fflush(stdout) != 0) {
    systemLog(tag + "Could not flush stdout: " + std::strerror(errno));
    return 1;
  }
  return 0;
}

// Each plain {} returned below has the status unreadable, the default of ReadResult. Only a
// missing file gets its own status, because callers treat that as nothing to do and an unreadable
// one as a failure.
NotificationArchive::ReadResult NotificationArchive::read(const std::string& path) {
  auto name = std::filesystem::path(path).filename().string();
  // Reading and parsing fail apart: a file that is there but cannot be read
  // is not called a malformed list.
  bool missing = false;
  std::string error;
  auto bytes = simplat::readPropertyListBytes(path, missing, error);
  if (missing) return {Status::missing, {}, 0};
  if (!bytes) {
    systemLog(tag + name + " could not be read: " + error);
    return {};
  }
  auto file = simplat::BinaryPropertyList::read(*bytes);
  if (!file.value) {
    systemLog(tag + name + " is not a property list: " + file.error);
    return {};
  }
  const auto* top = file.value->dictionary();
  if (!top) {
    systemLog(tag + name + " is not a property list: (null)");
    return {};
  }
  auto objects = top->find("$objects");
  auto header = top->find("$top");
  if (objects == top->end() || !objects->second.array() || header == top->end() || !header->second.dictionary())
    return {};
  auto root = header->second.dictionary()->find("root");
  if (root == header->second.dictionary()->end()) return {};
  auto index = QZKeyedArchiveReference::indexOfObject(&root->second);
  if (!index) return {};
  return {Status::archive, *objects->second.array(), *index};
}

bool NotificationArchive::isNull(const PlistValue* value) {
  return value && value->string() && *value->string() == "$null";
}

// Follows one reference only: if the object found is itself a reference, it is returned as such.
// The pointer leads into this archive's table or is the argument itself, so it must not outlive
// either.
const PlistValue* NotificationArchive::resolve(const PlistValue* value) const {
  if (auto index = QZKeyedArchiveReference::indexOfObject(value)) return object(*index);
  return value;
}

// Pairs NS.keys with NS.objects by position and copies each resolved value. With 3 keys and 2
// values, the first two pairs are kept and incomplete is set, leaving the caller to decide whether
// a partial map will do. If a key repeats, the last value wins.
std::optional<NotificationArchive::DictionaryResult> NotificationArchive::dictionary(const PlistValue* value) const {
  const auto* archived = value ? value->dictionary() : nullptr;
  if (!archived) return std::nullopt;
  auto keys = archived->find("NS.keys");
  auto objects = archived->find("NS.objects");
  if (keys == archived->end() || objects == archived->end() || !keys->second.array() || !objects->second.array())
    return std::nullopt;
  const auto& keyList = *keys->second.array();
  const auto& valueList = *objects->second.array();
  DictionaryResult result;
  result.incomplete = keyList.size() != valueList.size();
  for (std::size_t i = 0; i < keyList.size() && i < valueList.size(); ++i) {
    const auto* key = resolve(&keyList[i]);
    if (!key || !key->string()) {
      result.incomplete = true;
      continue;
    }
    const auto* item = resolve(&valueList[i]);
    if (!item) {
      result.incomplete = true;
      continue;
    }
    result.values[*key->string()] = *item;
  }
  return result;
}

// Absent is returned for a missing Library.plist, a null root or no entry for the bundle. Input
// that cannot be read or fully rebuilt gives unlocatable, so that callers do not pass off an
// unreadable store as an empty one.
DeliveredNotificationStore::Location DeliveredNotificationStore::location(const std::string& bundleID) const {
  if (!root_) {
    systemLog(tag + "No Library directory, so no notification store");
    return {LocationStatus::unlocatable, ""};
  }
  auto path = *root_ + "/Library.plist";
  auto read = NotificationArchive::read(path);
  if (read.status == NotificationArchive::Status::missing) return {LocationStatus::absent, ""};
  if (read.status == NotificationArchive::Status::unreadable) {
    systemLog(tag + path + " could not be read as a keyed archive");
    return {LocationStatus::unlocatable, ""};
  }
  NotificationArchive archive(std::move(read.objects));
  const auto* root = archive.object(read.root);
  // Tested before the rebuild, since "$null" is a string and would otherwise be logged as a
  // missing mapping and turned into a failure.
  if (NotificationArchive::isNull(root)) {
    systemLog(tag + path + " names no store for any bundle");
    return {LocationStatus::absent, ""};
  }
  auto rebuilt = archive.dictionary(root);
  if (!rebuilt) {
    systemLog(tag + path + " holds no archived mapping");
    return {LocationStatus::unlocatable, ""};
  }
  // A dropped pair might have been this bundle's entry, so a partial map cannot prove absence and
  // is refused before the lookup.
  if (rebuilt->incomplete) {
    systemLog(tag + path + " did not reconstruct in full");
    return {LocationStatus::unlocatable, ""};
  }
  auto entry = rebuilt->values.find(bundleID);
  if (entry == rebuilt->values.end()) {
    systemLog(tag + "Library.plist names no store directory for " + bundleID);
    return {LocationStatus::absent, ""};
  }
  if (!entry->second.string()) {
    systemLog(tag + "Library.plist names a non-string store directory for " + bundleID);
    return {LocationStatus::unlocatable, ""};
  }
  return {LocationStatus::found, *root_ + "/" + *entry->second.string()};
}

// Records are written as they are decoded and failures only counted, so the good ones still go out
// before a final status of 1.
std::int32_t DeliveredNotificationStore::printNotifications(const std::string& bundleID, BridgeOutput* output) const {
  auto located = location(bundleID);
  if (located.status == LocationStatus::absent) return 0;
  if (located.status == LocationStatus::unlocatable)
    return fail(output, "Could not locate the delivered notification store for " + bundleID);
  auto path = located.path + "/DeliveredNotifications.plist";
  auto read = NotificationArchive::read(path);
  if (read.status == NotificationArchive::Status::missing) return 0;
  if (read.status == NotificationArchive::Status::unreadable) {
    systemLog(tag + path + " could not be read as a keyed archive");
    return fail(output, "Could not read a keyed archive from " + path);
  }
  NotificationArchive archive(std::move(read.objects));
  const auto* root = archive.object(read.root);
  // A null root is an empty list. A root index past the table gives a null pointer instead, which
  // isNull does not match and the next test rejects.
  if (NotificationArchive::isNull(root)) return DeliveredNotificationOutput::flush(output);
  if (!root || !root->dictionary()) {
    systemLog(tag + path + " holds no archived root dictionary");
    return fail(output, "No archived root dictionary in " + path);
  }
  // The records are taken by position straight from NS.objects; dictionary() would also demand an
  // NS.keys array.
  auto records = root->dictionary()->find("NS.objects");
  if (records == root->dictionary()->end() || !records->second.array()) {
    systemLog(tag + "Archived root in " + path + " has no NS.objects array");
    return fail(output, "Archived root has no NS.objects array in " + path);
  }
  std::size_t failures = 0;
  for (const auto& element : *records->second.array()) {
    const auto* resolved = archive.resolve(&element);
    auto rebuilt = archive.dictionary(resolved);
    if (rebuilt && !rebuilt->values.empty()) {
      if (rebuilt->incomplete) {
        systemLog(tag + "A record in " + path + " did not reconstruct in full");
        ++failures;
        continue;
      }
      try {
        auto notification = DeliveredNotification::fromFields(rebuilt->values, bundleID);
        if (!DeliveredNotificationOutput::write(notification, output)) ++failures;
      } catch (DeliveredNotification::DecodeError error) {
        systemLog(tag + "A record in " + path +
                  (error == DeliveredNotification::DecodeError::missingIdentifier
                       ? " carries no notification identifier"
                       : " carries a field this reader does not recognise"));
        ++failures;
      }
      continue;
    }
    // A null record is skipped without counting as a failure, though it stays in the total of the
    // closing log line: one bad record beside a good and a null one is logged as 1 of 3.
    if (NotificationArchive::isNull(resolved)) continue;
    systemLog(tag + "Could not decode a record in " + path + ": " +
              (resolved ? platformClassName(*resolved) : "a reference to nothing"));
    ++failures;
  }
  if (failures > 0) {
    systemLog(tag + std::to_string(failures) + " of " + std::to_string(records->second.array()->size()) +
              " records in " + path + " could not be reported; failing rather than returning a short list");
    return fail(output, "Could not report all delivered notification records from " + path);
  }
  return DeliveredNotificationOutput::flush(output);
}

std::int32_t DeliveredNotificationStore::clearNotifications(const std::string& bundleID, BridgeOutput* output) const {
  auto located = location(bundleID);
  if (located.status == LocationStatus::absent) return 0;
  if (located.status == LocationStatus::unlocatable)
    return fail(output, "Could not locate the delivered notification store for " + bundleID);
  auto path = located.path + "/DeliveredNotifications.plist";
  // Only the record file is removed; the directory and Library.plist stay. A file already gone
  // counts as cleared, so a second call succeeds too.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  systemLog(tag + path + " could not be removed: " + std::strerror(errno));
  return fail(output, "Could not remove " + path);
}

}  // namespace VenmoorSupport

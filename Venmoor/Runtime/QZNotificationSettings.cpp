/*
 * Reads and edits apps' notification sections kept in a JSON store. The client hands out a section
 * as a copy, the setters change that copy in memory, and nothing reaches the store until
 * writeSection is given it. The order is therefore to look up or create a section, set its values,
 * then write it. Lookups read the store anew each time, so they see what earlier writes saved,
 * while a section already handed out does not follow later changes.
 */
#include "Venmoor/Runtime/QZNotificationSettings.hpp"

#include <cctype>

#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

namespace {

using VenmoorPlatform::platformMissing;
using VenmoorPlatform::systemLog;

const char* storeFile = "bulletinboard.json";
const char* bulletinBoard = "/System/Library/PrivateFrameworks/BulletinBoard.framework/BulletinBoard";
const char* unreadable = "The settings gateway cannot read its sections";

// Keeps an empty list apart from a broken one: a store without the "sections" key gives an empty
// array, while an unreadable store or a "sections" that is not an array gives nothing, which
// callers report as an error.
std::optional<nlohmann::json> sections() {
  auto store = VenmoorPlatform::readStore(storeFile);
  if (!store) return std::nullopt;
  auto list = store->find("sections");
  if (list == store->end()) return nlohmann::json::array();
  if (!list->is_array()) return std::nullopt;
  return *list;
}

// The selector comes with its leading sign, so "-showsInLockScreen" is looked up as
// "BBSectionInfo.-showsInLockScreen".
bool answers(const std::string& selector) { return !platformMissing(std::string("BBSectionInfo.") + selector); }

// A platform exception inside an operation: logged as the exception guard
// logs it, its reason the operation's error.
std::unexpected<std::string> raised(std::string reason) {
  systemLog("[NotificationSettings] Command raised: " + reason);
  return std::unexpected(std::move(reason));
}

}  // namespace

std::expected<QZNotificationSectionValues, std::string> QZNotificationSection::readValues() const {
  // Returned directly, not through raised(), so a section that was not found is not logged as a
  // raised command.
  if (!info_) return std::unexpected("The section has no section info");
  QZNotificationSectionValues values;
  try {
    // value() gives the default when the key is absent but throws when the stored value cannot be
    // converted, such as text under "allowsNotifications". The catch turns that into an error, so
    // no half-read values are returned.
    values.allowsNotifications = info_->value("allowsNotifications", false);
    values.authorizationStatus = info_->value("authorizationStatus", std::uint64_t{0});
    // The two visibility values are filled in when the runtime has the getter. An empty optional
    // thus means the property does not exist here, while false means it is off or not stored.
    if (answers("-showsInNotificationCenter"))
      values.showsInNotificationCenter = info_->value("showsInNotificationCenter", false);
    if (answers("-showsInLockScreen")) values.showsInLockScreen = info_->value("showsInLockScreen", false);
  } catch (const nlohmann::json::exception& wrong) {
    return raised(std::string("The section info holds a value of the wrong type: ") + wrong.what());
  }
  return values;
}

std::expected<void, std::string> QZNotificationSection::set(const char* property, nlohmann::json value) {
  // With no section info the failure is worded as a message sent to NSNull, for example "-[NSNull
  // alertType]: unrecognized selector sent to instance", and nothing is changed.
  if (!info_) return raised("-[NSNull " + std::string(property) + "]: unrecognized selector sent to instance");
  (*info_)[property] = std::move(value);
  return {};
}

std::expected<void, std::string> QZNotificationSection::setAllowsNotifications(bool value) {
  return set("allowsNotifications", value);
}
std::expected<void, std::string> QZNotificationSection::setAuthorizationStatus(std::uint64_t value) {
  return set("authorizationStatus", value);
}
std::expected<void, std::string> QZNotificationSection::setAlertType(std::uint64_t value) {
  return set("alertType", value);
}
std::expected<void, std::string> QZNotificationSection::setLockScreenSetting(std::uint64_t value) {
  return set("lockScreenSetting", value);
}
std::expected<void, std::string> QZNotificationSection::setNotificationCenterSetting(std::uint64_t value) {
  return set("notificationCenterSetting", value);
}

std::expected<std::vector<std::string>, std::string> QZNotificationSection::setEffectiveVisibility(bool value) {
  std::vector<std::string> missing;
  for (const char* property : {"showsInNotificationCenter", "showsInLockScreen"}) {
    // Builds the setter's name by raising the first letter and appending the rest from the second
    // character on: "showsInLockScreen" becomes "-setShowsInLockScreen:".
    std::string setter = std::string("-set") + static_cast<char>(std::toupper(property[0])) + (property + 1) + ":";
    if (!answers(setter)) {
      // A missing setter is reported by name and does not count as a failure; the other property
      // is still set.
      missing.push_back(property);
      continue;
    }
    // Fails when the section has no info; the error then replaces the list of missing names.
    if (auto done = set(property, value); !done) return std::unexpected(done.error());
  }
  return missing;
}

std::unique_ptr<QZNotificationSettingsClient> QZNotificationSettingsClient::liveClient() {
  if (platformMissing(bulletinBoard)) {
    systemLog(std::string("[NotificationSettings] Failed to load BulletinBoard.framework: dlopen(") + bulletinBoard +
              ", 2): image not found");
    return nullptr;
  }
  if (platformMissing("BBSettingsGateway")) {
    systemLog("[NotificationSettings] BBSettingsGateway class not found");
    return nullptr;
  }
  return std::make_unique<QZNotificationSettingsClient>();
}

std::expected<std::vector<std::string>, std::string> QZNotificationSettingsClient::allSectionIDs() const {
  auto list = sections();
  if (!list) return raised(unreadable);
  std::vector<std::string> ids;
  for (const auto& section : *list) {
    // Entries without a text "sectionID" are passed over, so one odd entry does not spoil the
    // whole list. Order and duplicates stay as stored.
    if (section.is_object() && section.contains("sectionID") && section["sectionID"].is_string())
      ids.push_back(section["sectionID"].get<std::string>());
  }
  return ids;
}

std::expected<QZNotificationSection, std::string> QZNotificationSettingsClient::sectionForIdentifier(
    const std::string& identifier) const {
  auto list = sections();
  if (!list) return raised(unreadable);
  for (const auto& section : *list) {
    // The null default never equals a string, so an entry without an ID does not match, and an ID
    // of another type compares unequal instead of throwing. The first match wins.
    if (section.is_object() && section.value("sectionID", nlohmann::json()) == identifier)
      return QZNotificationSection(section);
  }
  // Not finding a section counts as success with an empty section, which callers detect with
  // isFound(); the error is kept for a store that cannot be read.
  return QZNotificationSection(std::nullopt);
}

std::expected<QZNotificationSection, std::string> QZNotificationSettingsClient::createSectionForIdentifier(
    const std::string& identifier) const {
  // The new section exists in memory until writeSection stores it. It has no visibility keys, so
  // readValues gives false for those the runtime supports until setEffectiveVisibility fills them
  // in.
  if (platformMissing("BBSectionInfo")) return std::unexpected("BBSectionInfo class not found");
  // defaultSectionInfoForType: 0
  return QZNotificationSection(nlohmann::json{{"sectionID", identifier},
                                              {"allowsNotifications", false},
                                              {"authorizationStatus", 0},
                                              {"alertType", 0},
                                              {"lockScreenSetting", 0},
                                              {"notificationCenterSetting", 0}});
}

std::expected<void, std::string> QZNotificationSettingsClient::writeSection(const QZNotificationSection& section,
                                                                            const std::string& identifier) const {
  if (!section.sectionInfo()) return std::unexpected("The section has no section info");
  // The update callback returns nothing, so this flag carries the malformed case out to the check
  // after it.
  bool malformed = false;
  bool written = VenmoorPlatform::updateStore(storeFile, [&](nlohmann::json& store) {
    // Indexing adds a null entry when the key is absent, and the next line makes it an array, so
    // the first write to a store without sections works.
    auto& list = store["sections"];
    if (list.is_null()) list = nlohmann::json::array();
    if (!list.is_array()) {
      malformed = true;
      return;
    }
    // A match is replaced in place, which keeps the gateway's order; an unknown identifier is
    // appended. The whole entry is overwritten, so changes stored since the section was looked up
    // are lost. Matching uses the identifier passed in, not the one inside the section info.
    for (auto& existing : list) {
      if (existing.is_object() && existing.value("sectionID", nlohmann::json()) == identifier) {
        existing = *section.sectionInfo();
        return;
      }
    }
    list.push_back(*section.sectionInfo());
  });
  if (!written || malformed) return raised("The settings gateway could not store the section");
  return {};
}

}  // namespace VenmoorRuntime

// The guest's client of BulletinBoard's notification settings: the settings
// gateway (BBSettingsGateway) and an app's section (BBSectionInfo), found by
// name once BulletinBoard is opened by path. On the simulated device the
// sections are platform/bulletinboard.json ({"sections": [{"sectionID",
// "allowsNotifications", "authorizationStatus", "alertType",
// "lockScreenSetting", "notificationCenterSetting", "showsInNotificationCenter",
// "showsInLockScreen"}]}, in the gateway's order). Operations that fail
// return an error text; one that raised has logged "Command raised: " with
// the exception first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace VenmoorRuntime {

struct QZNotificationSectionValues {
  bool allowsNotifications = false;
  std::uint64_t authorizationStatus = 0;
  std::optional<bool> showsInNotificationCenter, showsInLockScreen;
};

class QZNotificationSection {
 public:
  explicit QZNotificationSection(std::optional<nlohmann::json> sectionInfo) : info_(std::move(sectionInfo)) {}
  bool isFound() const { return info_.has_value(); }
  const std::optional<nlohmann::json>& sectionInfo() const { return info_; }

  std::expected<QZNotificationSectionValues, std::string> readValues() const;
  std::expected<void, std::string> setAllowsNotifications(bool value);
  std::expected<void, std::string> setAuthorizationStatus(std::uint64_t value);
  std::expected<void, std::string> setAlertType(std::uint64_t value);
  std::expected<void, std::string> setLockScreenSetting(std::uint64_t value);
  std::expected<void, std::string> setNotificationCenterSetting(std::uint64_t value);
  /// The names of the visibility properties this runtime's section info lacks.
  std::expected<std::vector<std::string>, std::string> setEffectiveVisibility(bool value);

 private:
  std::expected<void, std::string> set(const char* property, nlohmann::json value);
  std::optional<nlohmann::json> info_;
};

class QZNotificationSettingsClient {
 public:
  /// Nothing when BulletinBoard or BBSettingsGateway is missing (logged).
  static std::unique_ptr<QZNotificationSettingsClient> liveClient();

  std::expected<std::vector<std::string>, std::string> allSectionIDs() const;
  std::expected<QZNotificationSection, std::string> sectionForIdentifier(const std::string& identifier) const;
  std::expected<QZNotificationSection, std::string> createSectionForIdentifier(const std::string& identifier) const;
  std::expected<void, std::string> writeSection(const QZNotificationSection& section,
                                                const std::string& identifier) const;
};

}  // namespace VenmoorRuntime

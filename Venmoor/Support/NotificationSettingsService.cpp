// An app's notification permission: "approve" turns notifications on with
// alerts, lock-screen and notification-centre delivery (creating the app's
// section when it has none), "revoke" turns them off, "check" and "list"
// report one app or every app with a section.
#include <iostream>

#include "Venmoor/Runtime/QZNotificationSettings.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

using QZSimulatorBridgeProtocol::BridgeNotificationSettings;
using VenmoorPlatform::systemLog;
using namespace VenmoorRuntime;

// An operation's error, carried to the one place that reports it.
struct SettingsFailure {
  std::string description;
};

// Unwraps a result or throws its error as SettingsFailure, so the steps in handle() can follow one
// another without a test after each. For T = void there is nothing to return, and `if constexpr`
// drops the move that would not compile.
template <class T>
T check(std::expected<T, std::string> result) {
  if (!result) throw SettingsFailure{result.error()};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Keeps three states apart: an unset value prints as null, not as false.
std::string boolText(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "null"; }

// Returns whether the section was reported. An app without a section is a valid answer, given as
// not found, and counts as success.
bool printSection(const std::string& bundleID, const QZNotificationSection& section, BridgeOutput* output) {
  if (output) {
    if (!section.isFound())
      return output->write(BridgeAnswer{BridgeNotificationSettings::make(bundleID, std::nullopt)});
    // With an output, a failed read is recorded there with its own wording and returns false. The
    // printing path below uses check() instead, so there the error leaves as an exception.
    auto values = section.readValues();
    if (!values) {
      output->failure("Could not read notification settings: " + values.error());
      return false;
    }
    BridgeNotificationSettings::Settings settings{values->allowsNotifications, values->authorizationStatus,
                                                  values->showsInNotificationCenter, values->showsInLockScreen};
    return output->write(BridgeAnswer{BridgeNotificationSettings::make(bundleID, settings)});
  }
  if (!section.isFound()) {
    std::cout << "{\"bundleID\":\"" << bundleID << "\",\"found\":false}" << std::endl;
    return true;
  }
  auto values = check(section.readValues());
  std::cout << "{\"bundleID\":\"" << bundleID
            << "\",\"found\":true,\"allowsNotifications\":" << (values.allowsNotifications ? "true" : "false")
            << ",\"authorizationStatus\":" << values.authorizationStatus
            << ",\"showsInNotificationCenter\":" << boolText(values.showsInNotificationCenter)
            << ",\"showsInLockScreen\":" << boolText(values.showsInLockScreen) << "}" << std::endl;
  return true;
}

// Returns the exit status for outcomes decided here; a failed client or section operation leaves
// as SettingsFailure, which notificationSettingsAction catches.
std::int32_t handle(const std::optional<std::string>& action, const std::optional<std::string>& bundleID,
                    QZNotificationSettingsClient& client, BridgeOutput* output) {
  std::string word = action.value_or("(null)");
  // Comparing an empty optional with a word is simply false, so a missing action falls through to
  // the later branches and is logged as "(null)".
  if (action == "check" || action == "list") {
    if (bundleID) return printSection(*bundleID, check(client.sectionForIdentifier(*bundleID)), output) ? 0 : 1;
    // Sections are reported one at a time, so those before a failure have already been delivered
    // when the loop stops.
    for (const auto& identifier : check(client.allSectionIDs())) {
      if (!printSection(identifier, check(client.sectionForIdentifier(identifier)), output)) return 1;
    }
    return 0;
  }
  if (!bundleID) {
    systemLog("[NotificationSettings] bundleID required for " + word);
    return 1;
  }
  // The section is changed step by step below and handed to writeSection once at the end. If a
  // setter fails, the exception skips that call.
  auto section = check(client.sectionForIdentifier(*bundleID));
  if (action == "revoke") {
    // An app without a section has no permission to take away, so this is a success, and no
    // section is created or written.
    if (!section.isFound()) {
      systemLog("[NotificationSettings] No section info for " + *bundleID + ", nothing to revoke.");
      return 0;
    }
    check(section.setAllowsNotifications(false));
    check(section.setAuthorizationStatus(0));
  } else if (action == "approve") {
    // A new section replaces the one not found and then receives the same settings as an existing
    // one, so both cases end with the same values.
    if (!section.isFound()) {
      section = check(client.createSectionForIdentifier(*bundleID));
      systemLog("[NotificationSettings] Created new section info for " + *bundleID);
    }
    check(section.setAllowsNotifications(true));
    check(section.setAuthorizationStatus(2));
    check(section.setAlertType(1));
    check(section.setLockScreenSetting(1));
    check(section.setNotificationCenterSetting(1));
    // Returns the names of settings this runtime does not offer. They are only logged, joined as
    // in "a or b", and the approval goes on; an actual error would have been thrown by check().
    auto missing = check(section.setEffectiveVisibility(true));
    if (!missing.empty()) {
      std::string names;
      for (const auto& name : missing) names += (names.empty() ? "" : " or ") + name;
      systemLog("[NotificationSettings] This runtime's BBSectionInfo has no " + names + ", so " + *bundleID +
                " is authorized but may not retain its notifications");
    }
  } else {
    systemLog("[NotificationSettings] Unknown action: " + word + ". Use approve, revoke, or check.");
    return 1;
  }
  // Revoke and approve meet here. The closing log line comes after the write, so it appears only
  // if the write succeeded.
  check(client.writeSection(section, *bundleID));
  systemLog("[NotificationSettings] " + word + " notifications for " + *bundleID);
  return 0;
}

}  // namespace

std::optional<std::int32_t> notificationSettingsAction(const std::optional<std::string>& action,
                                                       const std::optional<std::string>& bundleID,
                                                       BridgeOutput* output) {
  auto client = QZNotificationSettingsClient::liveClient();
  // No value means that the client is unavailable, which lets the caller tell this apart from
  // status 1, an action that was tried and failed.
  if (!client) return std::nullopt;
  // The one place where a SettingsFailure ends: it becomes a failure text, if there is an output,
  // and status 1.
  try {
    return handle(action, bundleID, *client, output);
  } catch (const SettingsFailure& failure) {
    if (output) output->failure("Notification settings failed: " + failure.description);
    return 1;
  }
}

}  // namespace VenmoorSupport

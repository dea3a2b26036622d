// SimDevice's push delivery: the payload's alert becomes a record of the
// app's delivered notifications in the notification daemon's store
// (NotificationStore.hpp), where the guest reads it.
#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/NotificationStore.hpp"

namespace simplat {

namespace {

// Always returns false, so a caller can report and return in one statement. A null error pointer
// means the caller wants no details.
bool fail(ErrorPtr* error, std::int64_t code, std::string text) {
  if (error) *error = std::make_shared<PlatformError>(PlatformError{simErrorDomain, code, std::move(text)});
  return false;
}

// A missing key and a value that is not a string both read as empty, so odd payload fields do not
// throw.
std::string text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

bool SimDevice::sendPushNotificationForBundleID(const std::string& bundleID, const nlohmann::json& payload,
                                                ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to deliver a notification when the device is not booted");
  if (!payload.is_object()) return fail(error, 1, "The notification payload is not a dictionary");
  DeliveredRecord record;
  record.identifier = QZControlCore::makeUuidString();
  // Each level is checked before use. A payload without "aps" or "alert" is still delivered, with
  // empty texts.
  if (auto aps = payload.find("aps"); aps != payload.end() && aps->is_object()) {
    if (auto alert = aps->find("alert"); alert != aps->end()) {
      // The short form {"aps": {"alert": "Hi"}} gives the body "Hi" and no title; the object form
      // fills each text from its own key.
      if (alert->is_string()) {
        record.body = alert->get<std::string>();
      } else if (alert->is_object()) {
        record.title = text(*alert, "title");
        record.subtitle = text(*alert, "subtitle");
        record.body = text(*alert, "body");
      }
    }
    record.threadIdentifier = text(*aps, "thread-id");
  }
  // Seconds since the system clock's epoch, with the fraction kept.
  record.date = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    // A failure in the store becomes the call's error here, so no standard exception from it
    // reaches the caller.
    NotificationStore::append(NotificationStore::rootOf(dataPath()), bundleID, record);
  } catch (const std::exception& failure) {
    return fail(error, 1, std::string("Unable to deliver the notification: ") + failure.what());
  }
  return true;
}

}  // namespace simplat

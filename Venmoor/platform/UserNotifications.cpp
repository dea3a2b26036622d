/*
 * Serves the guest's notification calls from the daemon's store on disk. Listing and removal first
 * let the "raises" knob throw on the caller's thread, read the remaining knobs there, and then do
 * the store work on a detached thread that calls the completion. A knob edited after that point
 * does not touch a request already under way.
 */
#include "Venmoor/platform/UserNotifications.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "Venmoor/platform/Frameworks.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"
#include "platform/NotificationStore.hpp"

namespace VenmoorPlatform::UserNotifications {

namespace {

const char* knobsFile = "usernotifications.json";

nlohmann::json knobs() { return readStore(knobsFile).value_or(nlohmann::json::object()); }

// The knob must be a boolean when present: value() falls back to false only for an absent key and
// throws on another type.
bool silent(const nlohmann::json& knobs) { return knobs.value("silent", false); }

std::string storeRoot() { return simplat::NotificationStore::rootOf(dataPath()); }

}  // namespace

bool openCenter(const std::string&) {
  raiseWhenAsked(knobsFile, "initWithBundleIdentifier:");
  return !guestFaults().answersNil("UNUserNotificationCenter", "initWithBundleIdentifier:");
}

void deliveredNotifications(const std::string& bundleID, std::function<void(std::vector<Notification>)> completion) {
  raiseWhenAsked(knobsFile, "getDeliveredNotificationsWithCompletionHandler:");
  auto set = knobs();
  // Returning here drops the completion uncalled, with no thread started.
  if (silent(set)) return;
  auto unreadable = set.value("unreadable", nlohmann::json::object());
  // The thread may outlive the caller's arguments, so it captures copies.
  std::thread([bundleID, unreadable, completion = std::move(completion)] {
    std::vector<Notification> delivered;
    // A store the daemon cannot read holds nothing it can show.
    for (const auto& record :
         simplat::NotificationStore::read(storeRoot(), bundleID).value_or(std::vector<simplat::DeliveredRecord>{})) {
      Notification notification{record.identifier,       record.title, record.subtitle, record.body,
                                record.threadIdentifier, record.date,  std::nullopt};
      // The text travels with the notification instead of being thrown here, so one unreadable
      // entry does not stop the rest of the list.
      if (auto text = unreadable.find(record.identifier); text != unreadable.end() && text->is_string())
        notification.raisesOnRead = text->get<std::string>();
      delivered.push_back(std::move(notification));
    }
    completion(std::move(delivered));
  }).detach();
}

void removeAllDeliveredNotifications(const std::string& bundleID, std::function<void(bool)> completion) {
  raiseWhenAsked(knobsFile, "removeAllDeliveredNotificationsForBundleIdentifier:completionHandler:");
  auto set = knobs();
  if (silent(set)) return;
  bool refuses = set.value("refuses", false);
  std::thread([bundleID, refuses, completion = std::move(completion)] {
    // A refusal answers before the store is touched.
    if (refuses) return completion(false);
    // An exception that left the thread's function would end the process, so it becomes a false
    // answer.
    try {
      simplat::NotificationStore::removeAll(storeRoot(), bundleID);
    } catch (const std::exception& error) {
      // A store the daemon cannot read or change is no removal.
      systemLog(std::string("usernotificationsd could not remove the delivered notifications of ") + bundleID + ": " +
                error.what());
      return completion(false);
    }
    completion(true);
  }).detach();
}

}  // namespace VenmoorPlatform::UserNotifications

/*
 * Reads and removes an app's delivered notifications, turning calls that answer through a
 * completion into calls that wait for a limited time. Each request shares a Collected with its
 * completion, waits on it, and reports a numeric status with either the answer or the raised text.
 * The factory functions first check that the needed platform classes and methods exist, and log
 * and return null if not. A separate helper reads the index out of a keyed archive's UID value.
 */
#include "Venmoor/Runtime/QZDeliveredNotifications.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"
#include "Venmoor/platform/UserNotifications.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::platformMissing;
using VenmoorPlatform::systemLog;
namespace UN = VenmoorPlatform::UserNotifications;

namespace {

// A counting semaphore the completions signal; shared with them so a late
// completion finds it alive.
template <class T>
struct Collected {
  std::mutex lock;
  std::condition_variable signalled;
  // Tells an answer apart from the default value: for a bool, false may be a real reply or no
  // reply yet.
  bool done = false;
  T value{};

  void complete(T v) {
    std::lock_guard guard(lock);
    // The first answer wins and later ones are dropped, so a value that a waiter has been told
    // about does not change afterwards.
    if (done) return;
    value = std::move(v);
    done = true;
    signalled.notify_all();
  }
  bool wait(double seconds) {
    std::unique_lock guard(lock);
    // The predicate covers a completion that ran before the wait began, even inside the request
    // itself, as well as spurious wakeups. The result is whether an answer had come by the
    // deadline, so a wait of 0 seconds still succeeds if one is already there.
    return signalled.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

// The center opened for one app. A notification whose reading raises (its
// identifier comes first) yields only the read error.
class LiveCenter final : public UNNotificationCenter {
 public:
  explicit LiveCenter(std::string bundleID) : bundleID_(std::move(bundleID)) {}
  void getDeliveredNotifications(std::function<void(std::vector<QZDeliveredNotificationValues>)> completion) override {
    // A raised call passes through to readWithTimeout.
    UN::deliveredNotifications(bundleID_,
                               [completion = std::move(completion)](std::vector<UN::Notification> delivered) {
                                 // Keeps one entry per notification in the order delivered, so an
                                 // unreadable one still counts and does not hide the others.
                                 std::vector<QZDeliveredNotificationValues> values;
                                 for (const auto& notification : delivered) {
                                   QZDeliveredNotificationValues read;
                                   if (notification.raisesOnRead) {
                                     read.readError = *notification.raisesOnRead;
                                   } else {
                                     read.identifier = notification.identifier;
                                     read.title = notification.title;
                                     read.subtitle = notification.subtitle;
                                     read.body = notification.body;
                                     read.threadIdentifier = notification.threadIdentifier;
                                     read.date = notification.date;
                                   }
                                   values.push_back(std::move(read));
                                 }
                                 completion(std::move(values));
                               });
  }

 private:
  std::string bundleID_;
};

class LiveRemover final : public UNNotificationServiceConnection {
 public:
  // The bundle ID comes with each call, so one remover can serve several apps. Anything raised
  // here passes through to removeAllForBundleID.
  void removeAllDeliveredNotifications(const std::string& bundleID, std::function<void(bool)> completion) override {
    UN::removeAllDeliveredNotifications(bundleID, std::move(completion));
  }
};

}  // namespace

// Checks go from the class to its initializer to opening this app's center, each with its own log
// line, so the log shows which step stopped it.
std::unique_ptr<QZDeliveredNotificationsClient> QZDeliveredNotificationsClient::liveClientForBundleID(
    const std::string& bundleID) {
  if (platformMissing(UN::frameworkPath) || platformMissing("UNUserNotificationCenter")) {
    systemLog("[DeliveredNotifications] UNUserNotificationCenter class not found");
    return nullptr;
  }
  if (platformMissing("UNUserNotificationCenter.-initWithBundleIdentifier:")) {
    systemLog("[DeliveredNotifications] UNUserNotificationCenter has no initWithBundleIdentifier:");
    return nullptr;
  }
  try {
    // Serves only as a test that the center opens; no handle is kept, and LiveCenter passes the
    // bundle ID again with each read.
    if (!UN::openCenter(bundleID)) {
      systemLog("[DeliveredNotifications] No notification center for " + bundleID);
      return nullptr;
    }
  } catch (const std::exception& raised) {
    systemLog("[DeliveredNotifications] initWithBundleIdentifier: raised for " + bundleID + ": " + raised.what());
    return nullptr;
  }
  return std::make_unique<QZDeliveredNotificationsClient>(std::make_shared<LiveCenter>(bundleID));
}

// The status is 0 for an answer, 1 when none came in time and 2 when the request raised; the text
// is filled only for 2. An empty list with status 0 means the app has no delivered notifications,
// unlike the empty list that comes with 1 or 2.
QZDeliveredNotificationsReadResult QZDeliveredNotificationsClient::readWithTimeout(double seconds) {
  if (!center_) return {1, {}, std::nullopt};  // a message to nothing is never answered
  auto collected = std::make_shared<Collected<std::vector<QZDeliveredNotificationValues>>>();
  try {
    // The completion holds its own reference to the collector, so an answer arriving after the
    // timeout is stored there and then discarded with it.
    center_->getDeliveredNotifications([collected](std::vector<QZDeliveredNotificationValues> notifications) {
      collected->complete(std::move(notifications));
    });
  } catch (const std::exception& raised) {
    return {2, {}, std::string(raised.what())};
  }
  if (!collected->wait(seconds)) return {1, {}, std::nullopt};
  // wait() has released the lock by now, so it is taken again while the value is copied into the
  // result.
  std::lock_guard guard(collected->lock);
  return {0, collected->value, std::nullopt};
}

std::unique_ptr<QZDeliveredNotificationsRemovalClient> QZDeliveredNotificationsRemovalClient::liveClient() {
  if (platformMissing(UN::frameworkPath) || platformMissing("UNUserNotificationServiceConnection")) {
    systemLog("[DeliveredNotifications] UNUserNotificationServiceConnection class not found");
    return nullptr;
  }
  // Both the shared instance and the removal method have to exist; either one missing gives the
  // same log line and no client.
  if (platformMissing("UNUserNotificationServiceConnection.+sharedInstance") ||
      platformMissing("UNUserNotificationServiceConnection.-removeAllDeliveredNotificationsForBundleIdentifier:"
                      "completionHandler:")) {
    systemLog("[DeliveredNotifications] UNUserNotificationServiceConnection cannot remove delivered notifications");
    return nullptr;
  }
  return std::make_unique<QZDeliveredNotificationsRemovalClient>(std::make_shared<LiveRemover>());
}

// The status numbers differ from those of readWithTimeout: 0 is removed, 1 is an answer of false,
// 2 is no answer in time and 3 is a raised request. A reply of false within the limit thus gives
// 1, while silence gives 2.
QZDeliveredNotificationsRemovalResult QZDeliveredNotificationsRemovalClient::removeAllForBundleID(
    const std::string& bundleID, double seconds) {
  auto collected = std::make_shared<Collected<bool>>();
  try {
    remover_->removeAllDeliveredNotifications(bundleID, [collected](bool removed) { collected->complete(removed); });
  } catch (const std::exception& raised) {
    return {3, std::string(raised.what())};
  }
  if (!collected->wait(seconds)) return {2, std::nullopt};
  std::lock_guard guard(collected->lock);
  return {collected->value ? 0 : 1, std::nullopt};
}

std::optional<std::uint32_t> QZKeyedArchiveReference::indexOfObject(const simplat::PlistValue* object) {
  // Evaluated once per process, on the first call, so the missing accessors are logged a single
  // time and the answer is reused after that.
  static const bool exported = [] {
    bool present = !platformMissing("_CFKeyedArchiverUIDGetTypeID") && !platformMissing("_CFKeyedArchiverUIDGetValue");
    if (!present) {
      systemLog(
          "[DeliveredNotifications] CoreFoundation does not export the keyed-archive UID accessors; no archive can be "
          "read");
    }
    return present;
  }();
  // Without the accessors even a valid UID yields nothing, just as a null object does.
  if (!exported || !object) return std::nullopt;
  // A value of another kind has no UID and falls through to nothing. An index of 0 is returned as
  // a real result, so callers must test the optional, not the number.
  if (auto* uid = object->uid()) return uid->index;
  return std::nullopt;
}

}  // namespace VenmoorRuntime

#include "Venmoor/Runtime/QZDeliveredNotifications.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::platformMissing;
using VenmoorPlatform::systemLog;

namespace {

// A counting semaphore the completions signal; shared with them so a late
// completion finds it alive.
template <class T>
struct Collected {
  std::mutex lock;
  std::condition_variable signalled;
  bool done = false;
  T value{};

  void complete(T v) {
    std::lock_guard guard(lock);
    if (done) return;
    value = std::move(v);
    done = true;
    signalled.notify_all();
  }
  bool wait(double seconds) {
    std::unique_lock guard(lock);
    return signalled.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

}  // namespace

std::unique_ptr<QZDeliveredNotificationsClient> QZDeliveredNotificationsClient::liveClientForBundleID(
    const std::string&) {
  // The simulated device runs no notification daemon, so UserNotifications
  // has no center to open.
  systemLog("[DeliveredNotifications] UNUserNotificationCenter class not found");
  return nullptr;
}

QZDeliveredNotificationsReadResult QZDeliveredNotificationsClient::readWithTimeout(double seconds) {
  if (!center_) return {1, {}, std::nullopt};  // a message to nothing is never answered
  auto collected = std::make_shared<Collected<std::vector<QZDeliveredNotificationValues>>>();
  try {
    center_->getDeliveredNotifications([collected](std::vector<QZDeliveredNotificationValues> notifications) {
      collected->complete(std::move(notifications));
    });
  } catch (const std::exception& raised) {
    return {2, {}, std::string(raised.what())};
  }
  if (!collected->wait(seconds)) return {1, {}, std::nullopt};
  std::lock_guard guard(collected->lock);
  return {0, collected->value, std::nullopt};
}

std::unique_ptr<QZDeliveredNotificationsRemovalClient> QZDeliveredNotificationsRemovalClient::liveClient() {
  systemLog("[DeliveredNotifications] UNUserNotificationServiceConnection class not found");
  return nullptr;
}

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
  static const bool exported = [] {
    bool present = !platformMissing("_CFKeyedArchiverUIDGetTypeID") && !platformMissing("_CFKeyedArchiverUIDGetValue");
    if (!present) {
      systemLog(
          "[DeliveredNotifications] CoreFoundation does not export the keyed-archive UID accessors; no archive can be "
          "read");
    }
    return present;
  }();
  if (!exported || !object) return std::nullopt;
  if (auto* uid = object->uid()) return uid->index;
  return std::nullopt;
}

}  // namespace VenmoorRuntime

// One app's delivered notifications: listed through the live notification
// center and cleared through the daemon's service connection, falling back
// to the daemon's store on disk whenever those cannot answer.
#include <cstdlib>

#include "Venmoor/Runtime/QZDeliveredNotifications.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/DeliveredNotificationStore.hpp"
#include "Venmoor/Support/DeliveredNotificationsService.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

using namespace VenmoorRuntime;
using VenmoorPlatform::systemLog;

const std::string tag = "[DeliveredNotifications] ";

// Zero, a negative value and NaN all fail the comparison and become 30; 2.5 stays 2.5.
double effective(double timeout) { return timeout > 0 ? timeout : 30; }

std::int32_t fail(BridgeOutput* output, const std::string& text) {
  if (output) output->failure(text);
  return 1;
}

// An explicit directory replaces the default root. Without a data path the store has no root,
// which its location() reports as unlocatable, so both listing and clearing then end in failure.
DeliveredNotificationStore store(const std::optional<std::string>& directory) {
  if (directory) return DeliveredNotificationStore(directory);
  auto home = VenmoorPlatform::dataPath();
  if (home.empty()) return DeliveredNotificationStore(std::nullopt);
  return DeliveredNotificationStore(home + "/Library/UserNotifications");
}

// Reads the center with a bounded wait and turns to the store when that times out, raises or
// reports nothing. Once the center has supplied notifications the store is not read, so a listing
// comes from one source and cannot repeat a record from the other.
std::int32_t list(QZDeliveredNotificationsClient& client, const std::string& bundleID,
                  const std::optional<std::string>& directory, double timeout, BridgeOutput* output) {
  auto read = client.readWithTimeout(effective(timeout));
  switch (read.status) {
    case 0:
      // An empty answer is not taken as proof that there are none; the store decides, and a
      // missing store file still ends in 0.
      if (read.notifications.empty()) {
        systemLog(tag + "Center reported none for " + bundleID + "; reading the store");
        return store(directory).printNotifications(bundleID, output);
      } else {
        std::size_t failures = 0;
        for (const auto& values : read.notifications) {
          // One unreadable notification does not stop the loop: the rest are still written, and
          // the count makes the status 1 afterwards. That count is why the return value of fail()
          // can be dropped here.
          if (values.readError) {
            systemLog(tag + "Could not read notification for " + bundleID + ": " + *values.readError);
            fail(output, "Could not read delivered notification: " + *values.readError);
            ++failures;
            continue;
          }
          // Missing texts become empty strings, even the identifier, which the store's decoder
          // would reject; a missing date stays unset.
          DeliveredNotification notification{bundleID,
                                             values.identifier.value_or(""),
                                             values.title.value_or(""),
                                             values.subtitle.value_or(""),
                                             values.body.value_or(""),
                                             values.threadIdentifier.value_or(""),
                                             values.date};
          if (!DeliveredNotificationOutput::write(notification, output)) ++failures;
        }
        if (failures == 0) return DeliveredNotificationOutput::flush(output);
        systemLog(tag + std::to_string(failures) + " of " + std::to_string(read.notifications.size()) +
                  " notifications for " + bundleID +
                  " could not be reported; failing rather than returning a short list");
        return 1;
      }
    case 1:
      systemLog(tag + "Timed out reading notifications for " + bundleID + "; reading the store");
      return store(directory).printNotifications(bundleID, output);
    case 2:
      systemLog(tag + "getDeliveredNotificationsWithCompletionHandler: raised for " + bundleID + ": " +
                read.exceptionDescription.value_or("(null)") + "; reading the store");
      return store(directory).printNotifications(bundleID, output);
    default:
      return fail(output, "Unknown delivered notification read status");
  }
}

// Asks the daemon first and touches the store only if there is no client or the removal was
// refused, unanswered or raised. Each of those cases fills reason, which the log line before the
// fallback uses.
std::int32_t clear(QZDeliveredNotificationsRemovalClient* client, const std::string& bundleID,
                   const std::optional<std::string>& directory, double timeout, BridgeOutput* output) {
  std::string reason;
  if (!client) {
    reason = "No connection to usernotificationsd";
  } else {
    auto removed = client->removeAllForBundleID(bundleID, effective(timeout));
    switch (removed.status) {
      case 0:
        return 0;
      case 1:
        reason = "usernotificationsd refused the removal";
        break;
      case 2:
        reason = "usernotificationsd did not answer the removal";
        break;
      case 3:
        reason = "removeAllDeliveredNotificationsForBundleIdentifier: raised " +
                 removed.exceptionDescription.value_or("(null)");
        break;
      // A status outside the four above is a failure and deletes nothing from the store, since the
      // outcome of the removal is not known.
      default:
        return fail(output, "Unknown delivered notification removal status");
    }
  }
  systemLog(tag + reason + " for " + bundleID +
            "; clearing the store instead, which withdraws nothing already on screen");
  return store(directory).clearNotifications(bundleID, output);
}

}  // namespace

std::int32_t deliveredNotificationsAction(const std::optional<std::string>& action,
                                          const std::optional<std::string>& bundleID,
                                          const std::optional<std::string>& directory, double timeoutSeconds,
                                          BridgeOutput* output) {
  // Checked before the action, so a call lacking both a bundle and a valid action reports the
  // bundle.
  if (!bundleID || bundleID->empty()) {
    systemLog(tag + "bundleID required for " + action.value_or("(null)"));
    return fail(output, "Delivered notifications require a bundle identifier");
  }
  // An unset action equals neither text, so it reaches the unknown-action branch at the end.
  if (action == "clear-delivered") {
    // May be null, in which case clear() goes to the store. The local variable keeps the client
    // alive while the raw pointer from get() is in use.
    auto client = QZDeliveredNotificationsRemovalClient::liveClient();
    return clear(client.get(), *bundleID, directory, timeoutSeconds, output);
  }
  if (action == "delivered") {
    auto client = QZDeliveredNotificationsClient::liveClientForBundleID(*bundleID);
    if (!client) {
      systemLog(tag + "No center for " + *bundleID + "; reading the store");
      return store(directory).printNotifications(*bundleID, output);
    }
    return list(*client, *bundleID, directory, timeoutSeconds, output);
  }
  systemLog(tag + "Unknown action: " + action.value_or("(null)") + ". Use delivered or clear-delivered.");
  return fail(output, "Unknown delivered notification action");
}

// Lists through a center handed in by the caller instead of the live one, and offers no removal.
// The bundle ID is not checked as in deliveredNotificationsAction; a missing one is passed on as
// an empty string.
std::int32_t DeliveredNotificationsService::handleActionWithCenter(const std::optional<std::string>& action,
                                                                   const std::optional<std::string>& bundleID,
                                                                   std::shared_ptr<UNNotificationCenter> center,
                                                                   const std::optional<std::string>& directory,
                                                                   double timeout, BridgeOutput* output) {
  if (action != "delivered") {
    systemLog(tag + "Unknown action: " + action.value_or("(null)") + ". Use delivered.");
    return 1;
  }
  QZDeliveredNotificationsClient client(std::move(center));
  return list(client, bundleID.value_or(""), directory, timeout, output);
}

std::int32_t DeliveredNotificationsService::clear(const std::optional<std::string>& bundleID,
                                                  std::shared_ptr<UNNotificationServiceConnection> remover,
                                                  const std::optional<std::string>& directory, double timeout) {
  std::unique_ptr<QZDeliveredNotificationsRemovalClient> client;
  if (remover) client = std::make_unique<QZDeliveredNotificationsRemovalClient>(std::move(remover));
  // The qualified name is needed: inside this member, plain clear would find the member itself. No
  // bridge is passed, so a failure reaches the caller as the returned status.
  return VenmoorSupport::clear(client.get(), bundleID.value_or(""), directory, timeout, nullptr);
}

}  // namespace VenmoorSupport

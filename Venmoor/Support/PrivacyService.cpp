// "privacy approve|revoke <bundleID> <service>...": grants or resets an
// app's access to the camera, microphone, photos and contacts through TCC.
// Reports by exit status and log lines only.
#include <algorithm>
#include <map>

#include "Venmoor/Runtime/QZPrivacyBinding.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

using VenmoorPlatform::systemLog;
using VenmoorRuntime::QZPrivacyBinding;
using VenmoorRuntime::QZPrivacyOutcome;

// Maps the command-line words to TCC's own service names; the static table is built on the first
// call and shared afterwards.
const std::map<std::string, std::string>& services() {
  static const std::map<std::string, std::string> table{{"camera", "kTCCServiceCamera"},
                                                        {"microphone", "kTCCServiceMicrophone"},
                                                        {"photos", "kTCCServicePhotos"},
                                                        {"contacts", "kTCCServiceAddressBook"}};
  return table;
}

using PrivacyUpdate =
    std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&, bool)>;

// Checks the whole command before calling update, so one unknown service word leaves every grant
// as it was, even when valid words came before it. Returns 0 only when update reports no failure.
std::int32_t privacyExecute(const std::string& action, const std::vector<std::string>& arguments,
                            const PrivacyUpdate& update) {
  // The first argument is the bundle ID and the rest are services, so fewer than two arguments
  // means there is nothing to change.
  if ((action != "approve" && action != "revoke") || arguments.size() < 2 || arguments[0].empty()) {
    systemLog("Usage: privacy <approve|revoke> <bundleID> <camera|microphone|photos|contacts>...");
    return 1;
  }
  std::vector<std::string> collected;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    auto found = services().find(arguments[i]);
    if (found == services().end()) {
      systemLog("Unknown privacy service: " + arguments[i]);
      return 1;
    }
    // Repeated words count once: "camera photos camera" collects two TCC names, in the order they
    // were first given.
    if (std::find(collected.begin(), collected.end(), found->second) == collected.end())
      collected.push_back(found->second);
  }
  if (auto failure = update(arguments[0], collected, action == "approve")) {
    systemLog("[Privacy] " + *failure);
    return 1;
  }
  return 0;
}

}  // namespace

// Supplies privacyExecute with an update that goes to QZPrivacyBinding and turns its outcome into
// an optional failure text, where nothing means success.
std::int32_t privacyAction(const std::string& action, const std::vector<std::string>& arguments) {
  return privacyExecute(action, arguments,
                        [](const std::string& bundleID, const std::vector<std::string>& tccServices,
                           bool approved) -> std::optional<std::string> {
                          auto outcome = QZPrivacyBinding::updateBundleID(bundleID, tccServices, approved);
                          switch (outcome.status) {
                            case QZPrivacyOutcome::completedStatus:
                              return std::nullopt;
                            case QZPrivacyOutcome::unavailableStatus:
                            case QZPrivacyOutcome::failedStatus:
                              // A failure without a reason still needs a text, because
                              // privacyExecute takes an empty optional as success.
                              return outcome.failureReason.value_or("TCC operation failed");
                            // A status outside the three known ones is reported as a failure
                            // rather than passed off as a completed change.
                            default:
                              return "Unknown TCC operation result";
                          }
                        });
}

}  // namespace VenmoorSupport

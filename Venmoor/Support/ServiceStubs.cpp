// Stand-ins for the device services not built yet: each fails with a clear
// "not available" text (recorded on the bridge, logged on the command line).
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {
// Reports through the bridge's collector when there is one, whose failure() also supplies the
// status; on the command line, where output is null, it logs the text and returns 1.
std::int32_t unavailable(const std::string& service, BridgeOutput* output) {
  std::string text = "The " + service + " service is not available in this guest";
  if (output) return output->failure(text);
  VenmoorPlatform::systemLog("[Venmoor] " + text);
  return 1;
}
}  // namespace

std::int32_t contactsAction(const std::string&, BridgeOutput* output) { return unavailable("contacts", output); }

std::int32_t photoLibraryAction(const std::string&, BridgeOutput* output) {
  return unavailable("photo library", output);
}

std::int32_t healthAction(const std::string&, const std::optional<std::string>&, const std::vector<std::string>&,
                          BridgeOutput* output) {
  return unavailable("health", output);
}

std::int32_t deliveredNotificationsAction(const std::optional<std::string>&, const std::optional<std::string>&,
                                          const std::optional<std::string>&, double, BridgeOutput* output) {
  return unavailable("delivered notifications", output);
}

// Returns nothing rather than a failure status, and leaves the collector untouched: the caller
// takes the empty result as having no live settings client and reports that itself.
std::optional<std::int32_t> notificationSettingsAction(const std::optional<std::string>&,
                                                       const std::optional<std::string>&, BridgeOutput*) {
  return std::nullopt;
}

std::int32_t networkConfigurationAction(NetworkConfigurationKind kind, const std::string&,
                                        const std::vector<std::string>&, BridgeOutput* output) {
  // Any kind other than dns is named as proxy, so a further kind would need its own word here.
  return unavailable(kind == NetworkConfigurationKind::dns ? "DNS" : "proxy", output);
}

std::int32_t dynamicStoreAction(const std::string&, const std::vector<std::string>&, const DynamicStoreInput&,
                                BridgeOutput* output) {
  return unavailable("dynamic store", output);
}

// These command-line actions have no collector, so passing null sends the text to the log.
std::int32_t privacyAction(const std::string&, const std::vector<std::string>&) {
  return unavailable("privacy", nullptr);
}

std::int32_t orientationAction(const std::string&, const std::vector<std::string>&) {
  return unavailable("orientation", nullptr);
}

// The lock screen calls return the text as the error value and neither log nor record it, leaving
// that to the caller.
std::expected<bool, std::string> lockScreenState() {
  return std::unexpected("The lock screen service is not available in this guest");
}

// Fails the same way for locking and unlocking, without looking at the requested state.
std::expected<bool, std::string> changeLockScreen(bool) {
  return std::unexpected("The lock screen service is not available in this guest");
}

}  // namespace VenmoorSupport

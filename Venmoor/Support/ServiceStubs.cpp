// Stand-ins for the device services not built yet: each fails with a clear
// "not available" text (recorded on the bridge, logged on the command line).
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {
std::int32_t unavailable(const std::string& service, BridgeOutput* output) {
  std::string text = "The " + service + " service is not available in this guest";
  if (output) return output->failure(text);
  VenmoorPlatform::systemLog("[Venmoor] " + text);
  return 1;
}
}  // namespace

std::int32_t healthAction(const std::string&, const std::optional<std::string>&, const std::vector<std::string>&,
                          BridgeOutput* output) {
  return unavailable("health", output);
}

std::optional<std::int32_t> notificationSettingsAction(const std::optional<std::string>&,
                                                       const std::optional<std::string>&, BridgeOutput*) {
  return std::nullopt;
}

}  // namespace VenmoorSupport

// "orientation get": the device's physical orientation as one JSON line,
// {"orientation":N}.
#include <iostream>

#include "Venmoor/Runtime/QZDeviceStateClient.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

std::int32_t orientationAction(const std::string& action, const std::vector<std::string>& arguments) {
  if (action != "get" || !arguments.empty()) {
    VenmoorPlatform::systemLog("Usage: orientation get");
    return 1;
  }
  auto orientation = VenmoorRuntime::QZDeviceStateClient::currentOrientation();
  if (!orientation) return 1;
  std::cout << "{\"orientation\":" << *orientation << "}\n";
  return 0;
}

}  // namespace VenmoorSupport

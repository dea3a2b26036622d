/*
 * Reads the orientation behind a run of guards, each of which logs its own reason and yields
 * nothing, so the caller gets a number or nothing and no std::exception. The public call wraps the
 * private one, which checks from the framework and class down to the method's signature before it
 * reads the value.
 */
#include "Venmoor/Runtime/QZDeviceStateClient.hpp"

#include "Venmoor/platform/Motion.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::platformMissing;
using VenmoorPlatform::systemLog;

std::optional<std::int64_t> QZDeviceStateClient::currentOrientation() {
  try {
    return readOrientation();
  } catch (const std::exception& raised) {
    systemLog(std::string("CoreMotion orientation read failed: ") + raised.what());
    return std::nullopt;
  }
}

std::optional<std::int64_t> QZDeviceStateClient::readOrientation() {
  // The framework is opened without checking that it opened: a missing one
  // shows as a missing class.
  auto state = VenmoorPlatform::CoreMotion::deviceState();
  bool classFound =
      !platformMissing(VenmoorPlatform::CoreMotion::frameworkPath) && !platformMissing("CMDeviceStateManager");
  // The chain stops at the first check that fails, and one message covers a missing class, an
  // unavailable service and a missing accessor.
  if (!classFound || platformMissing("CMDeviceStateManager.+isAvailable") || !state.available ||
      platformMissing("CMDeviceStateManager.+sharedManager")) {
    systemLog("CoreMotion device state is unavailable");
    return std::nullopt;
  }
  if (platformMissing("CMDeviceStateManager.-currentDeviceState")) {
    systemLog("CoreMotion current device state is unavailable");
    return std::nullopt;
  }
  if (platformMissing("CMDeviceState.-propertyA")) {
    systemLog("CoreMotion returned no current orientation");
    return std::nullopt;
  }
  // "q" is the Objective-C type encoding of a signed 64-bit integer, which fits the std::int64_t
  // returned; a method with another encoding is turned down before its value is read.
  if (state.propertyType != "q") {
    systemLog("CoreMotion orientation signature is unsupported");
    return std::nullopt;
  }
  return VenmoorPlatform::CoreMotion::propertyA(state);
}

}  // namespace VenmoorRuntime

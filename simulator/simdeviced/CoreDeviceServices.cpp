// Requests are CoreDevice request dictionaries; replies are envelopes with
// "CoreDevice.output", or "CoreDevice.error" ({"domain", "code"}) for an
// action the feature does not know.
#include "simdeviced/CoreDeviceServices.hpp"

#include <string>

namespace simdeviced {
namespace {

using simplat::XPCObject;
using simplat::XPCObjectPtr;

constexpr const char* errorDomain = "com.apple.dt.CoreDeviceError";

// A message that is no dictionary, or whose identifier is missing or no string, gives "". That
// matches no known action, so the caller answers it like an unknown one.
std::string action(const XPCObjectPtr& message) {
  auto value = message->type() == simplat::XPCType::dictionary ? message->get("CoreDevice.actionIdentifier") : nullptr;
  return value && value->stringBytes() ? *value->stringBytes() : "";
}

XPCObjectPtr output(XPCObjectPtr value) {
  auto reply = XPCObject::dictionary();
  reply->set("CoreDevice.output", std::move(value));
  return reply;
}

// The error sits one level inside the reply: code 1 gives {"CoreDevice.error": {"domain":
// errorDomain, "code": 1}}.
XPCObjectPtr providerError(std::int64_t code) {
  auto error = XPCObject::dictionary();
  error->set("domain", XPCObject::string(errorDomain));
  error->set("code", XPCObject::int64(code));
  auto reply = XPCObject::dictionary();
  reply->set("CoreDevice.error", error);
  return reply;
}

/// The device_motion_state fault overrides the guest's motion state.
XPCObjectPtr monitorMotion(const simplat::DeviceDirectory& directory, const XPCObjectPtr& message) {
  if (action(message) != "com.apple.coredevice.action.querymotioncapabilities") return providerError(1);
  auto capabilities = XPCObject::dictionary();
  capabilities->set("hingeAngle", XPCObject::boolean(false));
  // Without the fault the state is true; a fault set to false is what turns it off. The faults are
  // asked for on each message, not once when the service is vended.
  capabilities->set("deviceMotionState", XPCObject::boolean(directory.faults().deviceMotionState.value_or(true)));
  return output(capabilities);
}

}  // namespace

void vendCoreDeviceServices(simplat::XPCServiceHost& host) {
  // The handler captures a directory of its own and so needs no reference to the host. The feature
  // is vended before publish, so that the published list has it.
  host.vend("com.apple.coredevice.feature.monitormotion",
            [directory = host.directory()](const XPCObjectPtr& message) { return monitorMotion(directory, message); });
  host.publish();
}

}  // namespace simdeviced

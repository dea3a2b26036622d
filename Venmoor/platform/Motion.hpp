// CoreMotion's device-state service on the simulated device: the physical
// orientation as UIDeviceOrientation numbers (1 portrait, 2 upside down,
// 3 landscape left, 4 landscape right, 5 face up, 6 face down). It follows
// the main display's rotation (data/simplat/displays.json, as the device
// turns it) unless the motion store (platform/motion.json) holds an
// "orientation" of its own; "available": false turns the service off and
// "propertyType" changes the type code its orientation method reports;
// "raises" (ServiceStore.hpp) makes propertyA raise.
#pragma once

#include <cstdint>
#include <string>

namespace VenmoorPlatform::CoreMotion {

inline constexpr const char* frameworkPath = "/System/Library/Frameworks/CoreMotion.framework/CoreMotion";

struct DeviceState {
  bool available = true;
  std::string propertyType = "q";  ///< type code of the orientation method's result
  std::int64_t orientation = 1;
};

DeviceState deviceState();
/// The device state's propertyA: its orientation.
std::int64_t propertyA(const DeviceState& state);

}  // namespace VenmoorPlatform::CoreMotion

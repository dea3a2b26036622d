// Touchscreen discovery: the query for a simulator's connected HID services
// and the strict reading of its reply into one touchscreen per display,
// pairing the display's unique id with its digitizer target. A reply from
// which no unique, well-formed mapping can be taken is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"

namespace QZSimulatorControl {

struct SimulatorTouchscreen {
  std::string displayUniqueID;
  std::uint32_t digitizerTarget = 0;  ///< 1 to 255
  bool operator==(const SimulatorTouchscreen&) const = default;
};

namespace SimulatorTouchscreenProtocol {

/// The bare request (no CoreDevice envelope).
struct Request {
  bool isBarrier = false;
  void encode(XPCEncoderImpl& encoder) const;
};

/// The touchscreens of the reply, sorted by display id. Throws
/// SimulatorCoreDeviceError (malformed or unsupported).
std::vector<SimulatorTouchscreen> touchscreens(const XPCObjectPtr& reply);

}  // namespace SimulatorTouchscreenProtocol

}  // namespace QZSimulatorControl

// The interface every HID transport offers the delivery engine. Calls come
// one at a time, in event order; each returns once its primitive is handed
// to the simulator's channel. Touch points and edges arrive in the bound
// display's presented frame, already clamped; the transport maps them to
// the panel (or by its default display when none is bound). Failures are
// thrown, preferably as SimulatorHIDError.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "QZSimulatorControl/hid/SimulatorHIDDisplayBinding.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace QZSimulatorControl {

class SimulatorHIDPrimitives {
 public:
  virtual ~SimulatorHIDPrimitives() = default;
  virtual void sendTouch(SimulatorHIDDirection direction, double x, double y, SimulatorHIDEdge edge,
                         const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token cancel) = 0;
  virtual void sendTwoFingerTouch(SimulatorHIDDirection direction, SimulatorHIDPoint finger1, SimulatorHIDPoint finger2,
                                  const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token cancel) = 0;
  virtual void sendButton(SimulatorHIDDirection direction, SimulatorHIDButton button, std::stop_token cancel) = 0;
  virtual void sendKeyboard(SimulatorHIDDirection direction, std::uint32_t keyCode, std::stop_token cancel) = 0;
  virtual void sendRemoteButton(SimulatorHIDDirection direction, SimulatorHIDRemoteButton button,
                                std::stop_token cancel) = 0;
};

/// The keyboard usage a remote-control button is sent as.
std::uint32_t remoteButtonKeyUsage(SimulatorHIDRemoteButton button);

}  // namespace QZSimulatorControl

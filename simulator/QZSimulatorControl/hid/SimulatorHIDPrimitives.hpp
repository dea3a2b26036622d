// The interface every HID transport offers the delivery engine. Calls come
// one at a time, in event order; each returns once its primitive is handed
// to the simulator's channel. Touch points and edges arrive in the bound
// display's presented frame, already clamped; the transport maps them to
// the panel (or by its default display when none is bound). Failures are
// thrown, preferably as SimulatorHIDError.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "QZControlCore/target/Target.hpp"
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

/// What the digitizer and Indigo transports share: the device's main screen
/// that touches are normalised by, its family, the lock every send holds,
/// and remote buttons sent as keyboard usages.
class SimulatorScreenHIDTransport : public SimulatorHIDPrimitives {
 public:
  void sendRemoteButton(SimulatorHIDDirection direction, SimulatorHIDRemoteButton button,
                        std::stop_token cancel) final {
    sendKeyboard(direction, remoteButtonKeyUsage(button), cancel);
  }

 protected:
  struct MainScreen {
    SimulatorSize size;
    float scale = 1;
  };
  /// The main screen of the device's type; 0 x 0 at scale 1 without a type.
  static MainScreen mainScreenOf(const Simulator& simulator);

  SimulatorScreenHIDTransport(SimulatorSize mainScreenSize, float mainScreenScale,
                              QZControlCore::ProductFamily productFamily)
      : mainScreenSize_(mainScreenSize), mainScreenScale_(mainScreenScale), productFamily_(productFamily) {}

  SimulatorHIDPoint normalised(SimulatorHIDPoint point, const std::optional<SimulatorHIDRoutedDisplay>& display) const {
    return normalisedPoint(point, display, mainScreenSize_, mainScreenScale_);
  }

  SimulatorSize mainScreenSize_;
  float mainScreenScale_;
  QZControlCore::ProductFamily productFamily_;
  std::recursive_mutex lock_;
};

}  // namespace QZSimulatorControl

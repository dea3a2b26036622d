// The device orientation of a simulator: its motion-state numbers, the
// error for orientations that cannot be set, writing an orientation (as a
// vendor-defined HID event when the guest reports its motion state, else as
// a Purple message), the motion capabilities that choose between the two,
// and reading the orientation through the CoreDevice orientation service.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"
#include "QZSimulatorControl/coredevice/SimulatorCoreDeviceClient.hpp"
#include "QZSimulatorControl/display/SimulatorDeviceOrientation.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace QZSimulatorControl {

class Simulator;

/// The orientation of a guest motion-state number (0 unknown … 6 face
/// down); any other number fails with SimulatorCoreDeviceError.unavailable.
SimulatorDeviceOrientation orientationOfMotionState(std::int64_t motionState);

/// Whether a HID orientation names the device's orientation (landscapes
/// exchanged on the Purple path) or the interface's.
enum class SimulatorOrientationConvention { device, interface };

class SimulatorOrientationError : public SimulatorControlError {
 public:
  static SimulatorOrientationError unwritable(SimulatorDeviceOrientation orientation) {
    return SimulatorOrientationError(orientation);
  }
  SimulatorDeviceOrientation orientation() const { return orientation_; }

 private:
  explicit SimulatorOrientationError(SimulatorDeviceOrientation orientation)
      : SimulatorControlError("Device orientation " + rawValue(orientation) +
                              " cannot be set; choose portrait, portraitUpsideDown, landscapeLeft or landscapeRight"),
        orientation_(orientation) {}
  SimulatorDeviceOrientation orientation_;
};

enum class OrientationReadBackend { guestMotionState, legacyService };
OrientationReadBackend orientationReadBackend(const MotionCapabilities& capabilities);

/// The simulator's CoreDevice client, made once and kept in its command cache.
std::shared_ptr<SimulatorCoreDeviceClient> simulatorCoreDevice(const Simulator& simulator);
/// The motion capabilities; a query the simulator reports as unsupported
/// gives both fields absent.
MotionCapabilities resolveMotionCapabilities(const Simulator& simulator, std::stop_token cancel = {});

/// unknown, faceUp and faceDown fail with unwritable; the others are written
/// as the HID orientation of the same name with the device convention.
void writeOrientation(Simulator& simulator, SimulatorDeviceOrientation orientation, std::stop_token cancel = {});
void writeOrientation(Simulator& simulator, SimulatorHIDDeviceOrientation orientation,
                      SimulatorOrientationConvention convention, std::stop_token cancel = {});

namespace SimulatorOrientationProtocol {
inline constexpr const char* feature = "com.apple.coredevice.feature.remote.devicecontrol.orientation";
/// The request message (DTUHID envelope, "OrientationRequest").
XPCObjectPtr request();
/// The reply record {"currentDeviceOrientation": raw value}, not enveloped;
/// any other shape or value is malformed.
SimulatorDeviceOrientation decodeReply(const XPCObjectPtr& reply);
/// The orientation the service reports.
SimulatorDeviceOrientation read(const Simulator& simulator, std::stop_token cancel = {});
}  // namespace SimulatorOrientationProtocol

}  // namespace QZSimulatorControl

// SimulatorOrientationCommands: the physical orientation of a booted
// simulator, written with writeOrientation (SimulatorOrientation.hpp),
// confirmed by polling the reading every 0.1 seconds (PoseCommands), and
// read from the source the device's motion capabilities choose: the guest's
// "orientation get" (its motion state as JSON) or the CoreDevice orientation
// service. The guest is reached through the command line runner the caller
// gives (the bridge host lives in QZSimulatorServices; orientationCommands()
// there wires it); made without one, the commands always read the CoreDevice
// service. A value made anew on each use.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "QZSimulatorControl/orientation/SimulatorOrientation.hpp"
#include "QZSimulatorControl/orientation/SimulatorPose.hpp"

namespace QZSimulatorControl {

/// Runs "<service> <action> [arguments]" with the guest once; its output.
using GuestCommandLine = std::function<std::string(const std::string& service, const std::string& action,
                                                   const std::vector<std::string>& arguments)>;

class SimulatorOrientationCommands final : public PoseCommands<SimulatorDeviceOrientation> {
 public:
  static constexpr double confirmationInterval = 0.1;

  explicit SimulatorOrientationCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  SimulatorOrientationCommands(std::shared_ptr<Simulator> simulator, GuestCommandLine guest)
      : simulator_(std::move(simulator)), guest_(std::move(guest)) {}

  /// The orientation the device reports; failures are thrown unchanged and
  /// one source never stands in for the other.
  SimulatorDeviceOrientation current(std::stop_token cancel = {}) override;
  /// Rejects unknown, faceUp and faceDown; does not wait for the display.
  void set(const SimulatorDeviceOrientation& orientation, std::stop_token cancel = {}) override;
  /// Writes, then waits until the device reports the orientation; the
  /// display configuration it settled in, or SimulatorPoseConfirmationError.
  SimulatorDisplayConfiguration set(SimulatorDeviceOrientation orientation, double confirmingWithin,
                                    std::stop_token cancel = {});
  /// Hands the HID orientation and convention to the writer unchanged.
  void set(SimulatorHIDDeviceOrientation orientation, SimulatorOrientationConvention convention,
           std::stop_token cancel = {});

  SimulatorDisplayConfiguration settledConfiguration(double seconds, std::stop_token cancel) override;
  bool reached(const SimulatorDeviceOrientation& read, const SimulatorDeviceOrientation& target) const override {
    return read == target;
  }
  SimulatorPose pose(const SimulatorDeviceOrientation& value) const override { return {value}; }

  /// The orientation in the guest's motion-state record ({"orientation": N}).
  static SimulatorDeviceOrientation fromMotionStateRecord(const std::string& json);

 private:
  std::shared_ptr<Simulator> simulator_;
  GuestCommandLine guest_;
};

}  // namespace QZSimulatorControl

// SimulatorOrientationCommands: the physical orientation of a booted
// simulator, read and set through the device's orientation control. A value
// wrapper made anew on each use.
#pragma once

#include <memory>
#include <string>

#include "QZSimulatorControl/display/SimulatorDeviceOrientation.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorOrientationError : public SimulatorControlError {
 public:
  /// "Device orientation <o> cannot be set; choose portrait, …"
  static SimulatorOrientationError unwritable(SimulatorDeviceOrientation orientation);
  /// The device reports no orientation.
  static SimulatorOrientationError unreadable(const std::string& udid);

 private:
  using SimulatorControlError::SimulatorControlError;
};

class SimulatorOrientationCommands {
 public:
  explicit SimulatorOrientationCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  /// Throws SimulatorOrientationError::unreadable when none is reported.
  SimulatorDeviceOrientation current() const;
  /// Rejects unknown, faceUp and faceDown; throws the write's failure.
  void set(SimulatorDeviceOrientation orientation) const;

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

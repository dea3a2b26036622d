// SimulatorOrientationCommands: the physical orientation of a booted
// simulator, written with writeOrientation and read through the CoreDevice
// orientation service (SimulatorOrientation.hpp). A value wrapper made anew
// on each use.
#pragma once

#include <memory>
#include <stop_token>

#include "QZSimulatorControl/orientation/SimulatorOrientation.hpp"

namespace QZSimulatorControl {

class SimulatorOrientationCommands {
 public:
  explicit SimulatorOrientationCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  /// The orientation the device reports; the service's failures are thrown.
  SimulatorDeviceOrientation current(std::stop_token cancel = {}) const;
  /// Rejects unknown, faceUp and faceDown; throws the write's failure.
  void set(SimulatorDeviceOrientation orientation, std::stop_token cancel = {}) const;

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

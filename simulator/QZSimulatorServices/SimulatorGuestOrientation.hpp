// The orientation commands of a simulator with the guest wired in, so a
// device that reports its motion state through the guest is read there.
#pragma once

#include <memory>

#include "QZSimulatorControl/orientation/SimulatorOrientationCommands.hpp"

namespace QZSimulatorServices {

QZSimulatorControl::SimulatorOrientationCommands orientationCommands(
    const std::shared_ptr<QZSimulatorControl::Simulator>& simulator);

}  // namespace QZSimulatorServices

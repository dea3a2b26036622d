// Which hardware features a booted simulator offers: a hinge, device motion
// and more than one integrated display, computed afresh from its motion
// capabilities and a settled read of its display configuration. The display
// side registers the read (DisplayConfigurationReading); without one the
// read counts as unsupported and multipleDisplays is false.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <variant>

#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayConfiguration.hpp"

namespace QZSimulatorControl {

class Simulator;

/// A settled display configuration read without waiting; throws the read's error.
using DisplayConfigurationReading = std::function<SimulatorDisplayConfiguration(std::stop_token)>;
void registerDisplayConfigurationReading(const Simulator& simulator, DisplayConfigurationReading read);

struct SimulatorCapabilities {
  bool hingeAngle = false;
  bool deviceMotion = false;
  bool multipleDisplays = false;
  bool operator==(const SimulatorCapabilities&) const = default;

  /// multipleDisplays from a configuration (more than one integrated display)
  /// or from a failed read, which is tolerated only when CoreDevice declared
  /// it unsupported; any other failure is thrown.
  static SimulatorCapabilities make(const MotionCapabilities& motion,
                                    const std::variant<SimulatorDisplayConfiguration, std::exception_ptr>& displays);
};

SimulatorCapabilities simulatorCapabilities(const Simulator& simulator, std::stop_token cancel = {});

}  // namespace QZSimulatorControl

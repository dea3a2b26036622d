// The start-up configuration of the simulator libraries: the device set to
// open (absent: CoreSimulator's default set), the logger, how HID events are
// logged and the accessibility time limits every simulator carries.
#pragma once

#include <optional>
#include <string>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

struct SimulatorAccessibilityTiming {
  double elementTimeout = 5.0;  ///< seconds
  double queryTimeout = 10.0;   ///< seconds
  static SimulatorAccessibilityTiming defaultTiming() { return {}; }
  bool operator==(const SimulatorAccessibilityTiming&) const = default;
};

struct SimulatorControlConfiguration {
  std::optional<std::string> deviceSetPath;
  QZControlCore::LoggerPtr logger;
  SimulatorHIDEventLogging hidEventLogging = SimulatorHIDEventLogging::redacted;
  SimulatorAccessibilityTiming accessibilityTiming;

  /// A null logger means the default logger.
  SimulatorControlConfiguration(std::optional<std::string> deviceSetPath = std::nullopt,
                                QZControlCore::LoggerPtr logger = nullptr,
                                SimulatorHIDEventLogging hidEventLogging = SimulatorHIDEventLogging::redacted,
                                SimulatorAccessibilityTiming accessibilityTiming = {});

  /// Equal when the set paths are equal; logger and settings do not count.
  bool operator==(const SimulatorControlConfiguration& other) const { return deviceSetPath == other.deviceSetPath; }
  /// "Pool Config | Set Path " + the path or "(null)".
  std::string description() const { return "Pool Config | Set Path " + deviceSetPath.value_or("(null)"); }

  /// CoreSimulator's default device set path, without opening it.
  static std::string defaultDeviceSetPath();
};

class SimulatorDeviceSetError : public SimulatorControlError {
 public:
  enum class Kind { simDeviceSetUnavailable, defaultPathUnavailable };
  static SimulatorDeviceSetError simDeviceSetUnavailable() {
    return {Kind::simDeviceSetUnavailable, "SimDeviceSet is not present after loading CoreSimulator"};
  }
  static SimulatorDeviceSetError defaultPathUnavailable() {
    return {Kind::defaultPathUnavailable, "SimDeviceSet did not provide a default device set path"};
  }
  Kind kind() const { return kind_; }

 private:
  SimulatorDeviceSetError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

}  // namespace QZSimulatorControl

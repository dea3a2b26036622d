// Poses: a physical posture of the simulated device (an orientation or a
// hinge angle) that is set and then read back. PoseCommands is implemented
// per kind of pose; its shared set(_:confirmingWithin:interval:) writes the
// target, polls until the simulator reports it and returns the display
// configuration once settled, or fails with the last pose read.
#pragma once

#include <time.h>

#include <stop_token>
#include <string>
#include <variant>

#include "QZControlCore/runtime/Timeout.hpp"
#include "QZSimulatorControl/display/SimulatorDeviceOrientation.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayConfiguration.hpp"
#include "QZSimulatorControl/orientation/SimulatorHinge.hpp"

namespace QZSimulatorControl {

struct SimulatorPose {
  std::variant<SimulatorHingeAngle, SimulatorDeviceOrientation> value;
  bool operator==(const SimulatorPose&) const = default;
  /// "hinge at 90.0 degrees" or "device orientation landscapeLeft".
  std::string description() const;
};

class SimulatorPoseConfirmationError : public SimulatorControlError, public SimulatorFailureClassifying {
 public:
  static SimulatorPoseConfirmationError notReached(SimulatorPose target, SimulatorPose last) {
    return SimulatorPoseConfirmationError(std::move(target), std::move(last));
  }
  const SimulatorPose& target() const { return target_; }
  const SimulatorPose& last() const { return last_; }
  SimulatorFailureKind failureKind() const override { return SimulatorFailureKind::failed(); }
  bool operator==(const SimulatorPoseConfirmationError& other) const {
    return target_ == other.target_ && last_ == other.last_;
  }

 private:
  SimulatorPoseConfirmationError(SimulatorPose target, SimulatorPose last)
      : SimulatorControlError("Simulator did not reach " + target.description() + "; last read " + last.description()),
        target_(std::move(target)),
        last_(std::move(last)) {}
  SimulatorPose target_, last_;
};

/// Seconds on a monotonic clock that keeps counting while the machine sleeps.
double poseClockNow();

template <class Value>
class PoseCommands {
 public:
  virtual ~PoseCommands() = default;
  /// The display commands' settled configuration within `seconds`.
  virtual SimulatorDisplayConfiguration settledConfiguration(double seconds, std::stop_token cancel) = 0;
  virtual void set(const Value& value, std::stop_token cancel) = 0;
  virtual Value current(std::stop_token cancel) = 0;
  virtual bool reached(const Value& read, const Value& target) const = 0;
  virtual SimulatorPose pose(const Value& value) const = 0;

  /// Writes `target`, then reads it back every `interval` seconds until it
  /// is reached or `confirmingWithin` seconds have passed (at least one read).
  SimulatorDisplayConfiguration set(const Value& target, double confirmingWithin, double interval,
                                    std::stop_token cancel = {}) {
    double deadline = poseClockNow() + confirmingWithin;
    set(target, cancel);
    for (;;) {
      Value read = current(cancel);
      if (reached(read, target)) return settledConfiguration(std::max(0.0, deadline - poseClockNow()), cancel);
      if (poseClockNow() >= deadline) throw SimulatorPoseConfirmationError::notReached(pose(target), pose(read));
      QZControlCore::sleepFor(interval, cancel);
      QZControlCore::checkCancellation(cancel);
    }
  }
};

}  // namespace QZSimulatorControl

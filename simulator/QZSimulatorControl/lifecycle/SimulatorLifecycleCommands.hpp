// Booting a simulator and verifying the boot, and the lifecycle commands of
// one simulator: waits for states, the usability wait, opening a URL. Every
// wait ends at a deadline (the control core's regular time-out; the boot
// configuration's, 120 seconds by default, for boot verification) with
// PollTimeoutError, so a simulator stuck in a state never hangs its caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/runtime/PollDeadline.hpp"
#include "QZControlCore/target/TargetCommands.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace simplat {
class SimDeviceBootInfo;
}

namespace QZSimulatorControl {

class Simulator;

struct SimulatorBootOptions {
  std::uint64_t rawValue = 0;
  static constexpr std::uint64_t tieToProcessLifecycle = 2;  ///< "persist" false; "Direct Launch"
  static constexpr std::uint64_t verifyUsable = 8;           ///< wait until the boot status is terminal
  bool contains(std::uint64_t flag) const { return (rawValue & flag) == flag; }
  bool operator==(const SimulatorBootOptions&) const = default;
};

struct SimulatorBootConfiguration {
  SimulatorBootOptions options;
  std::map<std::string, std::string> environment;
  /// Seconds that verification may take before it fails.
  double verifyTimeout = QZControlCore::ControlCoreGlobalConfiguration::slowTimeout;

  /// {verifyUsable}, empty environment.
  static SimulatorBootConfiguration defaultConfiguration() { return {{SimulatorBootOptions::verifyUsable}, {}}; }
  bool operator==(const SimulatorBootConfiguration& other) const {
    return options == other.options && environment == other.environment;
  }
  std::size_t hash() const;
  /// "Boot Environment {…} | Options […]".
  std::string description() const;
};

/// "Booting", "WaitingOnBackboard", …, "Finished", else "Unknown(n)".
std::string statusName(std::uint32_t status);
std::string progressDescription(const simplat::SimDeviceBootInfo& info);

/// Waits for the booted state, then for a terminal boot status, logging the
/// progress; without a deadline it waits until then or until cancelled.
void verifySimulatorIsBooted(const Simulator& simulator, std::optional<QZControlCore::PollDeadline> deadline,
                             std::stop_token cancel = {});

class SimulatorLifecycleError : public SimulatorControlError {
 public:
  enum class Kind { focusUnsupportedForCustomDeviceSet, focusAmbiguous, focusFailed, openURLFailed };
  static SimulatorLifecycleError focusUnsupportedForCustomDeviceSet(const std::string& deviceSetPath);
  static SimulatorLifecycleError focusAmbiguous(const std::string& runningApplications);
  static SimulatorLifecycleError focusFailed(const std::string& applicationDescription);
  static SimulatorLifecycleError openURLFailed(const std::string& url, const std::string& simulatorDescription,
                                               const std::optional<std::string>& underlying);
  Kind kind() const { return kind_; }

 private:
  SimulatorLifecycleError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class SimulatorLifecycleCommands final : public QZControlCore::LifecycleCommands {
 public:
  explicit SimulatorLifecycleCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  const std::shared_ptr<Simulator>& simulator() const { return simulator_; }

  /// Acts only from shutdown; returns at once when booted.
  void boot(const SimulatorBootConfiguration& configuration, std::stop_token cancel = {});
  void resolveState(QZControlCore::TargetState state) override { resolveState(state, {}); }
  void resolveState(QZControlCore::TargetState state, std::stop_token cancel);
  void resolveLeavesState(QZControlCore::TargetState state) override { resolveLeavesState(state, {}); }
  void resolveLeavesState(QZControlCore::TargetState state, std::stop_token cancel);
  void resolveUsable(std::optional<QZControlCore::PollDeadline> deadline, std::stop_token cancel = {});
  /// Brings the host's Simulator application to the front, launching it
  /// when it is not running; refused for a custom device set.
  void focus(std::stop_token cancel = {});
  /// Up to three attempts.
  void open(const std::string& url);

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

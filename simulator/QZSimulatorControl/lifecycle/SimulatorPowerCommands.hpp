// Shutting a simulator down safely from whatever state it is in, rebooting
// it, and erasing it (Simulator::erase). A simulator still being created
// gets a bounded time to finish and is erased when it does not. Every wait
// for the shut-down state ends at the regular time-out.
#pragma once

#include <memory>
#include <stop_token>

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/target/TargetCommands.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorPowerCommands final : public QZControlCore::PowerCommands {
 public:
  explicit SimulatorPowerCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  /// With another limit for the bounded waits (the regular 30 seconds).
  SimulatorPowerCommands(std::shared_ptr<Simulator> simulator, double timeout)
      : simulator_(std::move(simulator)), timeout_(timeout) {}
  const std::shared_ptr<Simulator>& simulator() const { return simulator_; }

  void shutdown() override { shutdown({}); }
  void shutdown(std::stop_token cancel);
  /// shutdown(), then a boot with the default configuration.
  void reboot() override { reboot({}); }
  void reboot(std::stop_token cancel);

 private:
  void transitionCreatingToShutdown(std::stop_token cancel);
  void shutdownSimulator(std::stop_token cancel);
  void eraseCreatingSimulator(std::stop_token cancel);
  std::shared_ptr<Simulator> simulator_;
  double timeout_ = QZControlCore::ControlCoreGlobalConfiguration::regularTimeout;
};

}  // namespace QZSimulatorControl

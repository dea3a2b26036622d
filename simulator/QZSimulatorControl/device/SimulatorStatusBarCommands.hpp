// The status-bar commands of one simulator: a plain value holding it.
#pragma once

#include <memory>

namespace QZSimulatorControl {

class Simulator;

class SimulatorStatusBarCommands {
 public:
  explicit SimulatorStatusBarCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  const std::shared_ptr<Simulator>& simulator() const { return simulator_; }

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

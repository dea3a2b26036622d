// Sets the location a simulator reports to its apps, through CoreSimulator.
#pragma once

#include <memory>

#include "QZControlCore/target/TargetCommands.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorLocationCommands final : public QZControlCore::LocationCommands {
 public:
  explicit SimulatorLocationCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  /// Throws CoreSimulator's error unchanged.
  void set(double longitude, double latitude) override;

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

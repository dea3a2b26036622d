// SimulatorDisplayCommands: the display object of one simulator (made once
// and kept by the Simulator): display reports, the push stream of display
// updates and the touchscreen list over the simulator's CoreDevice services,
// with the simulator's identity cache and configuration tracker.
#pragma once

#include <memory>

#include "QZSimulatorControl/display/DisplayCommands.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorDisplayCommands final : public DisplayCommands {
 public:
  explicit SimulatorDisplayCommands(std::weak_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  /// The simulator's display object, made on first use.
  static std::shared_ptr<SimulatorDisplayCommands> of(const std::shared_ptr<Simulator>& simulator);

  SimulatorDisplayReport report() override;
  std::vector<SimulatorTouchscreen> touchscreens() override;
  DisplayIdentityCache& identities() override { return identities_; }
  DisplayTransitionSettling transitionSettling() const override { return DisplayTransitionSettling::standard(); }
  DisplayConfigurationTracker& configurationTracker() override { return tracker_; }
  std::shared_ptr<DisplayReportStream> reportPushes() override;
  QZControlCore::LoggerPtr logger() const override;

  /// A configuration settled within the seconds; throws a failed report's error.
  SimulatorDisplayConfiguration configuration(double settledWithin, std::stop_token stop = {}) {
    return settledConfiguration(settledWithin, stop);
  }
  /// Every configuration the follower distributes (polling 0.25 seconds).
  std::shared_ptr<DisplayConfigurationStream> configurations() { return followConfigurations(0.25); }

 private:
  std::shared_ptr<Simulator> simulator() const;

  std::weak_ptr<Simulator> simulator_;
  DisplayIdentityCache identities_;
  DisplayConfigurationTracker tracker_;
};

}  // namespace QZSimulatorControl

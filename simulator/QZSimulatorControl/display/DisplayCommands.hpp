// DisplayCommands: a source of a simulator's display reports, and every
// operation written once against it: numbered reads, settling a transition,
// resolving the display to act on within a time-out, checking that a
// display is still current, describing the displays, following
// configurations (pushes first, then polling) and finding a display's
// digitizer target through the identity cache. Operations block their
// caller (they stand for suspension) and stop at their next wait when the
// stop token is asked to.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorControl/display/DisplayConfigurationFollower.hpp"
#include "QZSimulatorControl/display/DisplayConfigurationTracker.hpp"
#include "QZSimulatorControl/display/RoutedDisplay.hpp"
#include "QZSimulatorControl/display/SimulatorTouchscreen.hpp"

namespace QZSimulatorControl {

struct DisplayTransitionSettling {
  double timeout = 5.0;   ///< seconds of re-reading while unsettled
  double interval = 0.1;  ///< seconds between two reads
  static DisplayTransitionSettling standard() { return {}; }
};

/// Numbers the delivery channels use for displays, per display source.
class DisplayIdentityCache {
 public:
  /// Capability flags of the guest's display inventory.
  enum Capability : std::uint32_t { scopedInteractions = 1, scopedTrees = 2, scopedQuiescence = 4 };
  struct InventoryDisplay {
    std::string uniqueID;
    std::uint32_t displayID = 0;
  };

  std::optional<std::uint32_t> accessibilityID(const std::string& uniqueID, std::uint32_t requiring) const;
  void remember(const std::vector<InventoryDisplay>& displays, std::uint32_t verified);
  std::optional<std::uint32_t> digitizerTarget(const std::string& uniqueID) const;
  /// Zero targets and display ids named more than once are dropped.
  void remember(const std::vector<SimulatorTouchscreen>& touchscreens);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::uint32_t> accessibility_;
  std::uint32_t verified_ = 0;
  std::map<std::string, std::uint32_t> digitizers_;
};

using DisplayReportStream = CoreDeviceStream<SimulatorDisplayReport>;

class DisplayCommands : public std::enable_shared_from_this<DisplayCommands> {
 public:
  virtual ~DisplayCommands() = default;

  // The source.
  virtual SimulatorDisplayReport report() = 0;
  virtual std::vector<SimulatorTouchscreen> touchscreens() = 0;
  virtual DisplayIdentityCache& identities() = 0;
  virtual DisplayTransitionSettling transitionSettling() const = 0;
  virtual DisplayConfigurationTracker& configurationTracker() = 0;
  virtual std::shared_ptr<DisplayReportStream> reportPushes() = 0;
  virtual QZControlCore::LoggerPtr logger() const = 0;

  // Operations on any source.
  DisplayRead read();
  DisplayRead settledRead(double within, std::stop_token stop = {});
  SimulatorDisplayConfiguration settledConfiguration(double within, std::stop_token stop = {});
  SimulatorDisplay activeDisplay(const QZControlCore::DisplaySelection& selection, double within,
                                 std::stop_token stop = {});
  SimulatorDisplayResolution resolveDisplay(std::stop_token stop = {});
  SimulatorDisplayResolution currentDisplay();
  /// Throws changed or transitioning when the display is no longer current.
  void validate(const SimulatorInteractionDisplay& display, std::stop_token stop = {});
  QZControlCore::TargetDetail<std::vector<QZControlCore::TargetDisplayDescription>> describedDisplays(
      std::stop_token stop = {});
  std::shared_ptr<DisplayConfigurationStream> followConfigurations(double polling);
  std::uint32_t digitizerTarget(const SimulatorDisplay& display, std::stop_token stop = {});

 private:
  void follow(double polling, std::stop_token stop);
};

/// Sleeps the seconds; false when stopped first.
bool sleepFor(double seconds, std::stop_token stop);

}  // namespace QZSimulatorControl

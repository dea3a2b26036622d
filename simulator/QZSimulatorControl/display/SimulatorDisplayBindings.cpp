/*
 * Adapts a DisplayCommands object to the interface that HID operations use, and hooks that adapter
 * and a configuration reader onto a Simulator. Routing resolves the display first and fetches a
 * digitizer target only for a selected display, while generations and confirmation use the
 * configuration tracker's latest entry. The adapter shares ownership of the display commands; the
 * registered reader holds them weakly and throws once they are gone.
 */
#include "QZSimulatorControl/display/SimulatorDisplayBindings.hpp"

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDDisplayBinding.hpp"
#include "QZSimulatorControl/orientation/SimulatorCapabilities.hpp"

namespace QZSimulatorControl {
namespace {

class HIDDisplays final : public SimulatorHIDDisplayCommands {
 public:
  explicit HIDDisplays(std::shared_ptr<DisplayCommands> displays) : displays_(std::move(displays)) {}

  std::optional<SimulatorHIDRoutedDisplay> route(std::stop_token cancel) override {
    auto resolution = displays_->resolveDisplay(cancel);
    // A change under way is thrown as an error before the target is looked at, which leaves
    // nullopt to mean a resolution without a target.
    if (std::holds_alternative<SimulatorDisplayResolution::Transitioning>(resolution.value)) {
      throw SimulatorDisplayError::transitioning();
    }
    auto target = resolution.target();
    if (!target) return std::nullopt;
    // A sole display is routed without a digitizer target, so the lookup below is skipped for it.
    if (auto sole = std::get_if<SimulatorDisplayTarget::Sole>(&target->value)) {
      return SimulatorHIDRoutedDisplay{SimulatorHIDRoutedDisplay::Sole{sole->display}};
    }
    const auto& display = std::get<SimulatorDisplayTarget::Selected>(target->value).display;
    return SimulatorHIDRoutedDisplay{
        SimulatorHIDRoutedDisplay::Selected{display, displays_->digitizerTarget(display, cancel)}};
  }

  std::optional<std::uint64_t> latestGeneration() override {
    auto latest = displays_->configurationTracker().latest();
    if (!latest) return std::nullopt;
    return latest->generation;
  }

  void confirm(const QZControlCore::DisplaySelection& selection,
               const std::optional<SimulatorInteractionDisplay>& routedTo) override {
    // The qualified name is needed: a plain confirm would find this member and not the namespace's
    // function.
    QZSimulatorControl::confirm(selection, routedTo, displays_->configurationTracker().latest());
  }

  void followConfigurations(double polling, std::stop_token cancel,
                            const std::function<bool(bool settled, std::uint64_t generation)>& each) override {
    auto stream = displays_->followConfigurations(polling);
    // Two things end the loop: the stream returns no configuration, or the callback returns false.
    while (auto configuration = stream->next(cancel)) {
      if (!each(configuration->isSettled(), configuration->generation)) break;
    }
  }

 private:
  std::shared_ptr<DisplayCommands> displays_;
};

}  // namespace

std::shared_ptr<SimulatorHIDDisplayCommands> hidDisplayCommandsOf(std::shared_ptr<DisplayCommands> displays) {
  return std::make_shared<HIDDisplays>(std::move(displays));
}

void bindSimulatorDisplays(const std::shared_ptr<Simulator>& simulator) {
  auto displays = SimulatorDisplayCommands::of(simulator);
  registerHIDDisplayCommands(*simulator, hidDisplayCommandsOf(displays));
  // The closure gets a weak pointer, so registering it does not by itself keep the display
  // commands alive.
  std::weak_ptr<SimulatorDisplayCommands> weak = displays;
  registerDisplayConfigurationReading(*simulator, [weak](std::stop_token cancel) {
    auto displays = weak.lock();
    if (!displays) throw SimulatorCoreDeviceError::unsupported("display configuration");
    return capabilityDisplayConfiguration(*displays, cancel);
  });
}

SimulatorDisplayConfiguration capabilityDisplayConfiguration(DisplayCommands& displays, std::stop_token stop) {
  return displays.settledConfiguration(0, stop);
}

}  // namespace QZSimulatorControl

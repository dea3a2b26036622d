/*
 * Turns a display selection into a Framebuffer by choosing a surface and, for a configuration
 * generation, a bound to go with it. A selection by id or generation gets a following surface with
 * fixed movement, the main selection gets the plain main surface, and anything else goes through
 * activeScreen(). Displays and screens come in through interfaces, so framebuffer() itself does
 * not need a Simulator; connect() supplies the simulator's own.
 */
#include "QZSimulatorControl/framebuffer/SimulatorFramebufferCommands.hpp"

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/framebuffer/FollowingFramebufferSurface.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurfaceLocator.hpp"

namespace QZSimulatorControl {

using QZControlCore::DisplaySelection;

namespace {

// Handed to followConfigurations by every following surface made here, the fixed ones included.
constexpr double followPolling = 0.25;

FramebufferSurfacePtr following(std::optional<std::string> id, FramebufferSurfacePtr surface,
                                FollowingFramebufferSurface::Movement movement,
                                const std::shared_ptr<DisplayCommands>& displays,
                                const std::shared_ptr<FramebufferScreens>& screens, QZControlCore::LoggerPtr logger) {
  // The two lambdas hold shared pointers, so the surface can ask for configurations and screens
  // after the call that built it has returned.
  return std::make_shared<FollowingFramebufferSurface>(
      std::move(id), std::move(surface), movement, [displays] { return displays->followConfigurations(followPolling); },
      [screens](const std::string& uniqueID) { return screens->screen(uniqueID); }, std::move(logger));
}

FramebufferSurfacePtr activeScreen(const std::shared_ptr<DisplayCommands>& displays,
                                   const std::shared_ptr<FramebufferScreens>& screens,
                                   const QZControlCore::LoggerPtr& logger, std::stop_token stop) {
  // A failure to resolve is not caught here and reaches the caller; the fallback below covers a
  // resolution without a target and a selected display whose screen cannot be had.
  auto resolution = displays->resolveDisplay(stop);
  auto log = [&](const std::string& line) {
    if (logger) logger->log(line);
  };
  std::optional<std::string> id;
  FramebufferSurfacePtr surface;
  if (auto* target = resolution.target()) {
    if (auto* selected = std::get_if<SimulatorDisplayTarget::Selected>(&target->value)) {
      try {
        // The id is set after the screen is obtained. If screen() throws, both stay empty, and the
        // main surface is not paired with the id of a display it does not show.
        surface = screens->screen(selected->display.uniqueID);
        id = selected->display.uniqueID;
      } catch (const QZControlCore::CancellationError&) {
        // Rethrown so that a cancelled request does not end as a capture of the main screen.
        throw;
      } catch (const std::exception& error) {
        log("Capturing the main screen, as the active display could not be captured: " + errorDescription(error));
      }
    } else {
      // A sole display is read through the main surface chosen below. Its id is passed along when
      // the value holds a full SimulatorDisplay; otherwise the following surface starts without
      // one.
      const auto& sole = std::get<SimulatorDisplayTarget::Sole>(target->value).display.value;
      if (auto* display = std::get_if<SimulatorDisplay>(&sole)) id = display->uniqueID;
    }
  } else {
    log("Capturing the main screen, as no active display is identified: " + resolution.description());
  }
  if (!surface) surface = screens->mainScreen();
  return following(id, surface, FollowingFramebufferSurface::Movement::followsActiveDisplay, displays, screens, logger);
}

}  // namespace

FramebufferSurfacePtr SimulatorFramebufferScreens::mainScreen() {
  return FramebufferSurfaceLocator::mainDisplaySurface(*simulator_, simulator_->logger());
}

FramebufferSurfacePtr SimulatorFramebufferScreens::screen(const std::string& uniqueID) {
  return FramebufferSurfaceLocator::surface(uniqueID, *simulator_);
}

std::shared_ptr<Framebuffer> SimulatorFramebufferCommands::connect(const DisplaySelection& display,
                                                                   std::stop_token stop) {
  // A new screens object is made for each connection and shares ownership of the simulator.
  return framebuffer(display, simulator_->displays(), std::make_shared<SimulatorFramebufferScreens>(simulator_),
                     simulator_->logger(), stop);
}

std::shared_ptr<Framebuffer> SimulatorFramebufferCommands::framebuffer(
    const DisplaySelection& display, const std::shared_ptr<DisplayCommands>& displays,
    const std::shared_ptr<FramebufferScreens>& screens, QZControlCore::LoggerPtr logger, std::stop_token stop) {
  using Movement = FollowingFramebufferSurface::Movement;
  const auto& selection = display.value();
  FramebufferSurfacePtr surface;
  std::optional<std::uint64_t> bound;
  if (auto* byID = std::get_if<DisplaySelection::Display>(&selection)) {
    // An error from screen() is passed on, as a display asked for by id has no fallback to the
    // main one.
    surface = following(byID->uniqueID, screens->screen(byID->uniqueID), Movement::fixed, displays, screens, logger);
  } else if (auto* byGeneration = std::get_if<DisplaySelection::Configuration>(&selection)) {
    // The generation is first resolved to a display, whose unique id then finds the screen.
    auto chosen = displays->activeDisplay(display, displays->transitionSettling().timeout, stop);
    surface = following(chosen.uniqueID, screens->screen(chosen.uniqueID), Movement::fixed, displays, screens, logger);
    // Fixing the surface to a display id does not tie it to a generation, so the generation goes
    // to the Framebuffer separately. For other selections the bound stays empty.
    bound = byGeneration->generation;
  } else if (std::holds_alternative<DisplaySelection::Main>(selection)) {
    surface = screens->mainScreen();
  } else {
    surface = activeScreen(displays, screens, logger, stop);
  }
  return std::make_shared<Framebuffer>(std::move(surface), bound, std::move(logger));
}

}  // namespace QZSimulatorControl

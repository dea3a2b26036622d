/*
 * Two searches walk the simulator's IO ports and wrap the object found in a renderable surface.
 * The main display is chosen by the class in its descriptor's state, with the first display of
 * another class as a substitute. A display named by unique id is sought among the screens of every
 * adapter and must match exactly once. Both throw when nothing suitable is found.
 */
#include "QZSimulatorControl/framebuffer/FramebufferSurfaceLocator.hpp"

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/QZObjCExceptionGuard.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"
#include "QZSimulatorControl/framebuffer/ReportedScreens.hpp"
#include "QZSimulatorControl/framebuffer/SimDisplayRenderableSurface.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl::FramebufferSurfaceLocator {

namespace {
constexpr double screenTimeout = 5.0;
}

FramebufferSurfacePtr mainDisplaySurface(const Simulator& simulator, QZControlCore::LoggerPtr logger) {
  auto io = simulator.device()->io();
  if (!io)
    throw FramebufferError::mainScreenSurfaceNotFound("No IO client available on " + simulator.device()->description());
  auto ports = io->ioPorts();
  if (!ports) throw FramebufferError::mainScreenSurfaceNotFound("No IO ports available on " + io->description());
  auto log = [&](const std::string& line) {
    if (logger) logger->log(line);
  };
  // Holds the first renderable display whose class is not 0. Classes 1, 2, 0 return the third
  // display at once, while 1, 2 return the first after the loop; later candidates neither replace
  // it nor get logged.
  simplat::PlatformObjectPtr fallback;
  for (const auto& port : *ports) {
    auto descriptor = port->descriptor();
    // Ports that cannot render are passed over silently; a renderable one with a missing or
    // unexpected state is logged and skipped, and cannot become the fallback.
    if (!descriptor || !SimDisplayRenderableSurface::canRender(descriptor)) continue;
    if (!descriptor->respondsToSelector("state")) {
      log("SimDisplay " + descriptor->description() +
          " does not have a state, cannot determine if it is the main display");
      continue;
    }
    auto state = descriptor->performSelector("state");
    auto* descriptorState = dynamic_cast<simplat::SimDisplayDescriptorState*>(state.get());
    if (!descriptorState) {
      log("SimDisplay " + descriptor->description() + " state is not a SimDisplayDescriptorState");
      continue;
    }
    auto displayClass = descriptorState->displayClass();
    if (displayClass == 0) return std::make_shared<SimDisplayRenderableSurface>(descriptor, logger);
    if (!fallback) {
      log("SimDisplay Class '" + std::to_string(displayClass) +
          "' is not the main display '0'; holding as fallback (e.g. tvOS TVOut)");
      fallback = descriptor;
    }
  }
  if (fallback) return std::make_shared<SimDisplayRenderableSurface>(fallback, logger);
  throw FramebufferError::mainScreenSurfaceNotFound("Could not find the Main Screen Surface for Clients " +
                                                    QZControlCore::CollectionInformation::oneLineDescription(*ports) +
                                                    " in " + io->description());
}

// Turns the adapter's completion-handler enumeration into a plain return value, with
// reportedScreens given the timeout in seconds. The adapter is captured by reference and has to
// outlive the enumeration.
std::vector<simplat::PlatformObjectPtr> screens(simplat::SimScreenAdapter& adapter, double timeout) {
  auto reported = reportedScreens<simplat::PlatformObjectPtr>(
      timeout, [&adapter](std::function<void(std::vector<simplat::PlatformObjectPtr>)> handler) {
        adapter.enumerateScreensWithCompletionQueue(simplat::Dispatch::globalQueue("user-initiated"),
                                                    std::move(handler));
      });
  std::vector<simplat::PlatformObjectPtr> screens;
  // Keeps only SimScreen objects, which is what lets surface() dereference its cast of each result
  // without a null check.
  for (auto& object : reported)
    if (dynamic_cast<simplat::SimScreen*>(object.get())) screens.push_back(std::move(object));
  return screens;
}

FramebufferSurfacePtr surface(const std::string& uniqueID, const Simulator& simulator) {
  auto io = simulator.device()->io();
  // A missing IO client and missing ports both end up as an empty optional and so share one error.
  auto ports = io ? io->ioPorts() : std::nullopt;
  if (!ports) throw FramebufferError::mainScreenSurfaceNotFound("No simulator IO ports");
  // Collects every match instead of stopping at the first, because a duplicate id has to be
  // detected; all adapters are therefore enumerated, each with its own timeout.
  std::vector<simplat::PlatformObjectPtr> matches;
  for (const auto& port : *ports) {
    auto descriptor = port->descriptor();
    auto* adapter = dynamic_cast<simplat::SimScreenAdapter*>(descriptor.get());
    if (!adapter) continue;
    for (const auto& screen : screens(*adapter, screenTimeout)) {
      // The properties are read inside the Objective-C exception guard. A screen without
      // SimScreenProperties or without an id yields an empty optional, which never equals the
      // requested id, so it is skipped.
      auto id = QZControlCore::QZObjCExceptionGuard::guarded([&]() -> std::optional<std::string> {
        auto properties = dynamic_cast<simplat::SimScreen*>(screen.get())->screenProperties();
        auto* screenProperties = dynamic_cast<simplat::SimScreenProperties*>(properties.get());
        return screenProperties ? screenProperties->uniqueId() : std::nullopt;
      });
      if (id == uniqueID) matches.push_back(screen);
    }
  }
  // Zero matches and two matches are both refused. The size is tested first, so front() is reached
  // only with exactly one match, which must also be renderable.
  if (matches.size() != 1 || !SimDisplayRenderableSurface::canRender(matches.front()))
    throw FramebufferError::mainScreenSurfaceNotFound("Display " + uniqueID + " has no unique framebuffer");
  return std::make_shared<SimDisplayRenderableSurface>(matches.front(), simulator.logger());
}

}  // namespace QZSimulatorControl::FramebufferSurfaceLocator

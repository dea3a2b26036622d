// FramebufferSurfaceLocator: finds, through a booted simulator's IO ports,
// the object that renders one display and wraps it as a FramebufferSurface:
// the main display by the display class its descriptor's state reports, or
// a display by unique id among the screens each screen adapter reports
// (5 seconds per adapter). Nothing is cached.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurface.hpp"
#include "platform/SimDeviceIO.hpp"

namespace QZSimulatorControl {

class Simulator;

namespace FramebufferSurfaceLocator {

/// Throws FramebufferError::mainScreenSurfaceNotFound.
FramebufferSurfacePtr mainDisplaySurface(const Simulator& simulator, QZControlCore::LoggerPtr logger);
/// Throws FramebufferError::mainScreenSurfaceNotFound,
/// SimulatorDisplayError::screensNotReported, or the enumeration's failure.
FramebufferSurfacePtr surface(const std::string& uniqueID, const Simulator& simulator);
/// The adapter's screens (the reported objects that are SimScreens).
std::vector<simplat::PlatformObjectPtr> screens(simplat::SimScreenAdapter& adapter, double timeout);

}  // namespace FramebufferSurfaceLocator

}  // namespace QZSimulatorControl

// SimDisplayRenderableSurface: the FramebufferSurface over one of
// CoreSimulator's display objects (a renderable port descriptor or a
// SimScreen). It registers the newer screen callbacks where the object is a
// SimScreen and the older per-callback registrations otherwise (or when the
// newer ones raise); every platform call runs inside the exception guard.
// Its sibling that follows the active display is FollowingFramebufferSurface.
#pragma once

#include <memory>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurface.hpp"
#include "platform/SimDeviceIO.hpp"

namespace QZSimulatorControl {

class SimDisplayRenderableSurface final : public FramebufferSurface {
 public:
  /// `surface` conforms to SimDisplayRenderable and SimDisplayIOSurfaceRenderable.
  SimDisplayRenderableSurface(simplat::PlatformObjectPtr surface, QZControlCore::LoggerPtr logger);

  simplat::IOSurfaceRef immediatelyAvailableSurface() override;
  void registerCallbacks(const UUID& token, std::function<void(simplat::IOSurfaceRef)> ioSurfaceChanged,
                         std::function<void()> frameRendered,
                         std::function<void(const SimulatorDisplayConfiguration&)> configurationChanged) override;
  void unregisterCallbacks(const UUID& token) override;

  /// True when the object can be wrapped.
  static bool canRender(const simplat::PlatformObjectPtr& object);

 private:
  bool registerNewStyle(const UUID& token, const std::function<void(simplat::IOSurfaceRef)>& ioSurfaceChanged,
                        const std::function<void()>& frameRendered);
  void registerOldStyle(const UUID& token, const std::function<void(simplat::IOSurfaceRef)>& ioSurfaceChanged,
                        const std::function<void()>& frameRendered);

  simplat::PlatformObjectPtr surface_;
  simplat::SimDisplayIOSurfaceRenderable* renderable_;
  QZControlCore::LoggerPtr logger_;
  QZControlCore::QueuePtr callbackQueue_;
};

}  // namespace QZSimulatorControl

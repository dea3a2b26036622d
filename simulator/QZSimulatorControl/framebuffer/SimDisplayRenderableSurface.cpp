/*
 * Wraps one platform display object so that a framebuffer can read its current surface and be told
 * of new surfaces and frames. Platform calls go through attempt(), which turns a raised failure
 * into text, so each caller decides whether to try another way, ignore the failure or throw.
 * Registration tries the screen callbacks first and the per-callback ones second, under one token.
 * That same token later removes whichever were put in place.
 */
#include "QZSimulatorControl/framebuffer/SimDisplayRenderableSurface.hpp"

#include <optional>

#include "QZControlCore/runtime/QZObjCExceptionGuard.hpp"
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"

namespace QZSimulatorControl {

using QZControlCore::QZObjCExceptionGuard::guarded;

namespace {
/// Runs a platform call; its raised failure as text, or nothing.
template <class F>
std::optional<std::string> attempt(F&& call) {
  // Results leave through the lambda's captures, as the return value carries just the failure
  // text. An exception other than ControlCoreError passes through to the caller.
  try {
    guarded([&] { call(); });
    return std::nullopt;
  } catch (const QZControlCore::ControlCoreError& error) {
    return error.description();
  }
}
}  // namespace

bool SimDisplayRenderableSurface::canRender(const simplat::PlatformObjectPtr& object) {
  // Both interfaces must be present; a null object gives false, as dynamic_cast of null is null.
  return dynamic_cast<simplat::SimDisplayRenderable*>(object.get()) &&
         dynamic_cast<simplat::SimDisplayIOSurfaceRenderable*>(object.get());
}

// renderable_ points into the object that surface_ owns, so it is set from the member, not from
// the moved-from parameter, and relies on surface_ being declared first. The other methods use it
// unchecked, so the object must pass canRender().
SimDisplayRenderableSurface::SimDisplayRenderableSurface(simplat::PlatformObjectPtr surface,
                                                         QZControlCore::LoggerPtr logger)
    : surface_(std::move(surface)),
      renderable_(dynamic_cast<simplat::SimDisplayIOSurfaceRenderable*>(surface_.get())),
      logger_(std::move(logger)),
      callbackQueue_(QZControlCore::SerialQueue::make("com.zembra.QZSimulatorControl.framebuffer-callbacks")) {}

simplat::IOSurfaceRef SimDisplayRenderableSurface::immediatelyAvailableSurface() {
  simplat::IOSurfaceRef surface;
  // A raise here is dropped and leaves the surface null, which leads to the second getter just as
  // a null result does. The caller gets null when neither yields one.
  attempt([&] { surface = renderable_->framebufferSurface(); });
  if (surface) return surface;
  attempt([&] { surface = renderable_->ioSurface(); });
  return surface;
}

void SimDisplayRenderableSurface::registerCallbacks(const UUID& token,
                                                    std::function<void(simplat::IOSurfaceRef)> ioSurfaceChanged,
                                                    std::function<void()> frameRendered,
                                                    std::function<void(const SimulatorDisplayConfiguration&)>) {
  // The configuration callback is left unnamed because this surface does not report configuration
  // changes.
  if (registerNewStyle(token, ioSurfaceChanged, frameRendered)) return;
  registerOldStyle(token, ioSurfaceChanged, frameRendered);
  if (logger_) logger_->info()->log("Framebuffer: registered old-style framebuffer callbacks");
}

bool SimDisplayRenderableSurface::registerNewStyle(const UUID& token,
                                                   const std::function<void(simplat::IOSurfaceRef)>& ioSurfaceChanged,
                                                   const std::function<void()>& frameRendered) {
  auto* screen = dynamic_cast<simplat::SimScreen*>(surface_.get());
  if (!screen) return false;
  auto failure = attempt([&] {
    // Of the two surfaces handed over, the first is passed on. The callbacks copy the functions,
    // so they do not depend on this method's reference parameters.
    screen->registerScreenCallbacksWithUUID(
        token, callbackQueue_, [frameRendered] { frameRendered(); },
        [ioSurfaceChanged](simplat::IOSurfaceRef first, simplat::IOSurfaceRef) { ioSurfaceChanged(first); },
        [](simplat::PlatformObjectPtr) {});
  });
  if (failure) {
    // Clears whatever the failed call left under the token before the old-style callbacks reuse
    // it.
    attempt([&] { screen->unregisterScreenCallbacksWithUUID(token); });
    if (logger_)
      logger_->log("Framebuffer: new-style SimScreen registration failed (" + *failure +
                   "); using old-style callbacks");
    return false;
  }
  if (logger_) logger_->info()->log("Framebuffer: registered new-style SimScreen frame callbacks");
  return true;
}

void SimDisplayRenderableSurface::registerOldStyle(const UUID& token,
                                                   const std::function<void(simplat::IOSurfaceRef)>& ioSurfaceChanged,
                                                   const std::function<void()>& frameRendered) {
  // Both forms of the surface callback are tried, and one is enough. If the plural raises and the
  // singular succeeds, registration goes on; if both raise, the plural's text is the one reported.
  auto plural =
      attempt([&] { renderable_->registerCallbackWithUUID_ioSurfacesChangeCallback(token, ioSurfaceChanged); });
  auto singular =
      attempt([&] { renderable_->registerCallbackWithUUID_ioSurfaceChangeCallback(token, ioSurfaceChanged); });
  if (plural && singular) throw FramebufferError::surfaceCallbackRegistrationFailed(plural);
  auto damage = attempt([&] {
    renderable_->registerCallbackWithUUID_damageRectanglesCallback(
        token, [frameRendered](const std::vector<simplat::SimDamageRect>&) { frameRendered(); });
  });
  if (damage) {
    // Without frame callbacks the registration is incomplete, so the surface callbacks already in
    // place are taken back before the throw.
    unregisterCallbacks(token);
    throw FramebufferError::surfaceCallbackRegistrationFailed(damage);
  }
}

void SimDisplayRenderableSurface::unregisterCallbacks(const UUID& token) {
  // Nothing records which style was registered, so each removal is tried in its own guard, and one
  // that raises does not stop the next.
  if (auto* screen = dynamic_cast<simplat::SimScreen*>(surface_.get()))
    attempt([&] { screen->unregisterScreenCallbacksWithUUID(token); });
  attempt([&] { renderable_->unregisterIOSurfacesChangeCallbackWithUUID(token); });
  attempt([&] { renderable_->unregisterIOSurfaceChangeCallbackWithUUID(token); });
  attempt([&] { renderable_->unregisterDamageRectanglesCallbackWithUUID(token); });
}

}  // namespace QZSimulatorControl

// FramebufferSurface: what a framebuffer reads one display through: the
// surface shown now, and subscriptions (under a caller's token) to surface
// changes, rendered frames and display configuration changes. Callbacks may
// run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "QZSimulatorControl/display/SimulatorDisplayConfiguration.hpp"
#include "platform/IOSurface.hpp"

namespace QZSimulatorControl {

using UUID = std::array<std::uint8_t, 16>;
UUID randomUUID();

class FramebufferSurface {
 public:
  virtual ~FramebufferSurface() = default;
  virtual simplat::IOSurfaceRef immediatelyAvailableSurface() = 0;
  /// Throws when the subscription cannot be made.
  virtual void registerCallbacks(const UUID& token, std::function<void(simplat::IOSurfaceRef)> ioSurfaceChanged,
                                 std::function<void()> frameRendered,
                                 std::function<void(const SimulatorDisplayConfiguration&)> configurationChanged) = 0;
  /// Never fails.
  virtual void unregisterCallbacks(const UUID& token) = 0;
};

using FramebufferSurfacePtr = std::shared_ptr<FramebufferSurface>;

}  // namespace QZSimulatorControl

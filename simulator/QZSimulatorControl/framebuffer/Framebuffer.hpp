// Framebuffer: the handle on one display's rendered output. attach() makes
// an independent subscription on the surface and returns its attachment:
// the surface and configuration current at that moment and the stream of
// events until the attachment is cancelled or released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferEvents.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferStats.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurface.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class FramebufferError : public SimulatorControlError {
 public:
  enum class Kind { mainScreenSurfaceNotFound, surfaceCallbackRegistrationFailed };
  static FramebufferError mainScreenSurfaceNotFound(std::string description);
  static FramebufferError surfaceCallbackRegistrationFailed(std::optional<std::string> underlying);
  Kind kind() const { return kind_; }

 private:
  FramebufferError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class Framebuffer;
class Simulator;

class FramebufferAttachment {
 public:
  FramebufferAttachment(simplat::IOSurfaceRef initialSurface,
                        std::optional<SimulatorDisplayConfiguration> initialConfiguration,
                        std::shared_ptr<FramebufferEventStream> events, UUID token,
                        std::shared_ptr<Framebuffer> framebuffer);
  FramebufferAttachment(const FramebufferAttachment&) = delete;
  FramebufferAttachment& operator=(const FramebufferAttachment&) = delete;
  ~FramebufferAttachment() { cancel(); }

  const simplat::IOSurfaceRef& initialSurface() const { return initialSurface_; }
  const std::optional<SimulatorDisplayConfiguration>& initialConfiguration() const { return initialConfiguration_; }
  FramebufferEventStream& events() const { return *events_; }
  const UUID& token() const { return token_; }
  /// Unregisters and ends the stream; idempotent.
  void cancel();

 private:
  simplat::IOSurfaceRef initialSurface_;
  std::optional<SimulatorDisplayConfiguration> initialConfiguration_;
  std::shared_ptr<FramebufferEventStream> events_;
  UUID token_;
  std::shared_ptr<Framebuffer> framebuffer_;
  std::mutex lock_;
  bool isCancelled_ = false;
};

class Framebuffer : public std::enable_shared_from_this<Framebuffer> {
 public:
  Framebuffer(FramebufferSurfacePtr surface, std::optional<std::uint64_t> boundGeneration,
              QZControlCore::LoggerPtr logger);
  /// The main display's framebuffer; throws the locator's errors.
  static std::shared_ptr<Framebuffer> mainScreenSurface(const Simulator& simulator, QZControlCore::LoggerPtr logger);

  /// Throws the surface's registration failure.
  std::unique_ptr<FramebufferAttachment> attach();
  FramebufferStats currentStats() const { return stats_.snapshot(); }
  const FramebufferSurfacePtr& surface() const { return surface_; }
  std::optional<std::uint64_t> boundGeneration() const { return boundGeneration_; }

 private:
  FramebufferSurfacePtr surface_;
  std::optional<std::uint64_t> boundGeneration_;
  FramebufferStatsRecorder stats_;
  QZControlCore::LoggerPtr logger_;
};

}  // namespace QZSimulatorControl

// FollowingFramebufferSurface: a FramebufferSurface that stands in front of
// one display's surface at a time and, while anyone is registered, follows
// the display configurations: it passes each on and, unless fixed, moves
// every registration to the display a configuration names as incoming or
// active. Late callbacks of a display left behind are dropped by its gate.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorControl/display/DisplayConfigurationFollower.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurface.hpp"

namespace QZSimulatorControl {

class FollowingFramebufferSurface final : public FramebufferSurface,
                                          public std::enable_shared_from_this<FollowingFramebufferSurface> {
 public:
  enum class Movement { followsActiveDisplay, fixed };
  using Configurations = std::function<std::shared_ptr<DisplayConfigurationStream>()>;
  /// Finds another display's surface; may throw.
  using Locate = std::function<FramebufferSurfacePtr(const std::string& uniqueID)>;

  FollowingFramebufferSurface(std::optional<std::string> displayUniqueID, FramebufferSurfacePtr surface,
                              Movement movement, Configurations configurations, Locate locate,
                              QZControlCore::LoggerPtr logger);
  ~FollowingFramebufferSurface() override;

  simplat::IOSurfaceRef immediatelyAvailableSurface() override;
  void registerCallbacks(const UUID& token, std::function<void(simplat::IOSurfaceRef)> ioSurfaceChanged,
                         std::function<void()> frameRendered,
                         std::function<void(const SimulatorDisplayConfiguration&)> configurationChanged) override;
  void unregisterCallbacks(const UUID& token) override;

  /// The unique id of the display stood in front of (none when unidentified).
  std::optional<std::string> displayUniqueID() const;

 private:
  struct Gate {
    std::mutex lock;
    bool open = true;
    bool isOpen() {
      std::lock_guard guard(lock);
      return open;
    }
  };
  struct Screen {
    std::optional<std::string> uniqueID;
    FramebufferSurfacePtr surface;
    std::shared_ptr<Gate> gate;
  };
  struct Registration {
    std::function<void(simplat::IOSurfaceRef)> ioSurfaceChanged;
    std::function<void()> frameRendered;
    std::function<void(const SimulatorDisplayConfiguration&)> configurationChanged;
  };

  static void registerOn(const Screen& screen, const UUID& token, const Registration& registration);
  void startFollowing();
  void followOne(const SimulatorDisplayConfiguration& configuration, std::stop_token stop);
  /// Moves every registration; throws when registering on the new screen fails.
  void move(Screen next);

  mutable std::mutex lock_;
  Screen screen_;
  std::map<UUID, Registration> registrations_;
  std::optional<SimulatorDisplayConfiguration> configuration_;
  std::shared_ptr<std::stop_source> follow_;
  Movement movement_;
  Configurations configurations_;
  Locate locate_;
  QZControlCore::LoggerPtr logger_;
};

}  // namespace QZSimulatorControl

// Framebuffer statistics: rendered frames and surface changes counted on the
// callback path, with a pair of summary lines written at most once per
// interval when frames arrive (no timer thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "platform/IOSurface.hpp"

namespace QZSimulatorControl {

struct FramebufferStats {
  std::size_t frameRenderedCount = 0;
  std::size_t ioSurfaceChangeCount = 0;
  bool operator==(const FramebufferStats&) const = default;
};

class FramebufferStatsRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  FramebufferStatsRecorder(QZControlCore::LoggerPtr logger, Clock::duration interval = std::chrono::seconds(5));

  void recordIOSurfaceChange(const simplat::IOSurfaceRef& surface);
  void recordFrameRendered();
  FramebufferStats snapshot() const;
  std::optional<Clock::time_point> startTime() const;

 private:
  QZControlCore::LoggerPtr logger_;
  mutable std::mutex lock_;
  FramebufferStats state_, lastLogged_;
  std::optional<Clock::time_point> startTime_, lastLogTime_;
  Clock::duration interval_;
};

}  // namespace QZSimulatorControl

// Framebuffer events and the stream an attachment delivers them through.
// The stream never drops a surface, configuration or end event; rendered
// frames are coalesced so that a consumer that stops reading holds at most
// one pending "frame rendered", always after every other pending event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayConfiguration.hpp"
#include "platform/IOSurface.hpp"

namespace QZSimulatorControl {

struct FramebufferEvent {
  struct SurfaceChanged {
    simplat::IOSurfaceRef surface;
  };
  struct ConfigurationChanged {
    SimulatorDisplayConfiguration configuration;
  };
  struct Ended {
    SimulatorDisplayError error;
  };
  struct FrameRendered {};
  std::variant<SurfaceChanged, ConfigurationChanged, Ended, FrameRendered> value;
};

class FramebufferEventStream {
 public:
  /// Safe from any thread; ignored once the stream has finished.
  void yield(FramebufferEvent event);
  /// After the pending events are read, next() reports the end.
  void finish();

  /// The next event, or none once finished and drained, stopped or timed out.
  std::optional<FramebufferEvent> next(std::stop_token stop = {},
                                       std::chrono::steady_clock::duration timeout = std::chrono::hours(24));
  bool finished() const;
  std::size_t pendingCount() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable_any ready_;
  std::deque<FramebufferEvent> events_;
  bool framePending_ = false;
  bool finished_ = false;
};

}  // namespace QZSimulatorControl

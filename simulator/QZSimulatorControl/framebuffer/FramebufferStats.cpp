/*
 * Counts surface changes and frames under one lock and writes log lines from the callback that
 * causes them, after the lock is released. The first frame starts the clock; a later frame that
 * finds the interval elapsed logs two summaries, one since the previous summary and one since the
 * start.
 */
#include "QZSimulatorControl/framebuffer/FramebufferStats.hpp"

#include <fmt/format.h>

namespace QZSimulatorControl {

namespace {
double seconds(FramebufferStatsRecorder::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// A zero duration gives a rate of 0 instead of a division by zero.
double rate(std::size_t frames, double secs) { return secs > 0 ? static_cast<double>(frames) / secs : 0; }
std::string describe(const simplat::IOSurfaceRef& surface) {
  if (!surface) return "nil";
  return fmt::format("<IOSurface id={} {}x{}>", surface->id(), surface->width(), surface->height());
}
}  // namespace

FramebufferStatsRecorder::FramebufferStatsRecorder(QZControlCore::LoggerPtr logger, Clock::duration interval)
    : logger_(std::move(logger)), interval_(interval) {}

void FramebufferStatsRecorder::recordIOSurfaceChange(const simplat::IOSurfaceRef& surface) {
  std::size_t previous;
  {
    std::lock_guard guard(lock_);
    // The post-increment hands the value 0 to one caller only, so the first-change line is written
    // once even with concurrent callbacks.
    previous = state_.ioSurfaceChangeCount++;
  }
  if (previous == 0 && logger_) logger_->info()->log("First IOSurface change callback, surface=" + describe(surface));
}

void FramebufferStatsRecorder::recordFrameRendered() {
  enum { started, pending, elapsed } tick;
  FramebufferStats current, last;
  Clock::duration sinceLast{}, total{};
  {
    std::lock_guard guard(lock_);
    ++state_.frameRenderedCount;
    auto now = Clock::now();
    // With the default 5 second interval, frames at 0, 2 and 5.1 seconds are started, pending and
    // elapsed. The third logs 3 frames in 5.1s (0.6/s) for both summaries, since lastLogged_ still
    // holds zeros and the first frame counts.
    if (!startTime_ || !lastLogTime_) {
      startTime_ = lastLogTime_ = now;
      tick = started;
    } else if (now - *lastLogTime_ < interval_) {
      tick = pending;
    } else {
      sinceLast = now - *lastLogTime_;
      total = now - *startTime_;
      // The next interval runs from this frame, not from a fixed grid, so a long pause gives one
      // longer interval rather than several empty ones.
      lastLogTime_ = now;
      current = state_;
      last = lastLogged_;
      lastLogged_ = state_;
      tick = elapsed;
    }
  }
  // The counters and durations are filled only for an elapsed tick, so the other two cases must
  // leave before the subtraction below.
  if (!logger_ || tick == pending) return;
  if (tick == started) {
    logger_->info()->log("First frame-rendered callback received");
    return;
  }
  auto frames = current.frameRenderedCount - last.frameRenderedCount;
  auto changes = current.ioSurfaceChangeCount - last.ioSurfaceChangeCount;
  logger_->info()->log(
      fmt::format("Framebuffer stats (interval): {} frames in {:.1f}s ({:.1f}/s) \u2014 {} IOSurface changes", frames,
                  seconds(sinceLast), rate(frames, seconds(sinceLast)), changes));
  logger_->info()->log(
      fmt::format("Framebuffer stats (total): {} frames in {:.1f}s ({:.1f}/s) \u2014 {} IOSurface changes",
                  current.frameRenderedCount, seconds(total), rate(current.frameRenderedCount, seconds(total)),
                  current.ioSurfaceChangeCount));
}

FramebufferStats FramebufferStatsRecorder::snapshot() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::optional<FramebufferStatsRecorder::Clock::time_point> FramebufferStatsRecorder::startTime() const {
  std::lock_guard guard(lock_);
  return startTime_;
}

}  // namespace QZSimulatorControl

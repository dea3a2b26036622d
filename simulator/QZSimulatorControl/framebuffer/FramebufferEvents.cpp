/*
 * A mutex-guarded queue between the callback threads and a reader: yield() appends and wakes one
 * waiter, finish() closes the queue and wakes all, and next() waits for either.
 */
#include "QZSimulatorControl/framebuffer/FramebufferEvents.hpp"

#include <algorithm>

namespace QZSimulatorControl {

namespace {
bool isFrame(const FramebufferEvent& event) {
  return std::holds_alternative<FramebufferEvent::FrameRendered>(event.value);
}
}  // namespace

void FramebufferEventStream::yield(FramebufferEvent event) {
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    if (isFrame(event)) {
      // framePending_ means exactly one frame is queued, so back() and the search below cannot
      // miss. With frame, surface queued, a new frame leaves surface, frame; a frame already last
      // absorbs the new one.
      if (framePending_) {
        if (isFrame(events_.back())) return;
        // Keep the single pending frame behind the events that came since.
        events_.erase(std::find_if(events_.begin(), events_.end(), isFrame));
      }
      framePending_ = true;
    }
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void FramebufferEventStream::finish() {
  {
    std::lock_guard guard(lock_);
    finished_ = true;
  }
  ready_.notify_all();
}

std::optional<FramebufferEvent> FramebufferEventStream::next(std::stop_token stop,
                                                             std::chrono::steady_clock::duration timeout) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, stop, timeout, [&] { return !events_.empty() || finished_; });
  // Checks the queue rather than finished_, so events queued before the end are still handed out.
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  // Taking the frame out lets the next one be queued again.
  if (isFrame(event)) framePending_ = false;
  return event;
}

bool FramebufferEventStream::finished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

std::size_t FramebufferEventStream::pendingCount() const {
  std::lock_guard guard(lock_);
  return events_.size();
}

}  // namespace QZSimulatorControl

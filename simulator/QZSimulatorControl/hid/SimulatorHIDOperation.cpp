/*
 * Sends HID events to a sink one primitive at a time, keeping touches tied to a single display.
 * The first touch binds a display and starts a watcher thread; from then on the operation and the
 * watcher share one observation, which holds the first display failure and is checked before each
 * delivery. A caller runs send as often as needed, then finish to drain and re-check the display,
 * and cleanup to lift fingers that are still down. The lease in the same code lets one holder at a
 * time through, in arrival order.
 */
#include "QZSimulatorControl/hid/SimulatorHIDOperation.hpp"

#include <algorithm>
#include <cmath>
#include <future>

namespace QZSimulatorControl {

using QZControlCore::CancellationError;
using QZControlCore::checkCancellation;
using Event = SimulatorHIDEvent;

// The exception is rethrown here just to learn its type, so the pointer must not be null. Any
// other type falls through the empty catch and is stored as it came.
void SimulatorHIDDisplayObservation::record(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SimulatorDisplayError& error) {
    if (error.kind() == SimulatorDisplayError::Kind::transitioning) {
      failure = std::make_exception_ptr(SimulatorDisplayError::changed());
    }
  } catch (...) {}
  std::lock_guard guard(lock_);
  if (!failure_) failure_ = failure;
}

// A missing display on either side counts as a change, the same as a differing configuration.
void SimulatorHIDDisplayObservation::record(const std::optional<SimulatorHIDRoutedDisplay>& routed,
                                            const std::optional<SimulatorHIDRoutedDisplay>& bound) {
  if (routed && bound && routed->hasSameConfiguration(*bound)) return;
  record(std::make_exception_ptr(SimulatorDisplayError::changed()));
}

// The pointer is copied out under the lock and rethrown after it is freed, and it stays stored, so
// every later check throws as well.
void SimulatorHIDDisplayObservation::check() const {
  std::exception_ptr failure;
  {
    std::lock_guard guard(lock_);
    failure = failure_;
  }
  if (failure) std::rethrow_exception(failure);
}

// Each caller gets its own event: already failed if cancelled, already happened if the lease was
// free, otherwise queued until release or the stop callback settles it. A wait that throws means
// the lease was never held, so the caller must not release it.
void SimulatorHIDOperationLease::acquire(std::stop_token cancel) {
  auto handed = std::make_shared<QZControlCore::AsyncEvent<void>>();
  std::uint64_t id;
  {
    std::lock_guard guard(lock_);
    id = nextId_++;
    if (cancel.stop_requested()) {
      handed->fail(CancellationError());
    } else if (inUse_) {
      waiters_.emplace_back(id, handed);
    } else {
      inUse_ = true;
      handed->happen();
    }
  }
  {
    // If the stop came after the waiter was queued but before this line, the callback runs at once
    // in the constructor, so no cancellation is lost. Whoever removes the entry under the lock
    // settles the event; when release was first, the callback finds nothing and returns.
    std::stop_callback leave(cancel, [this, id] {
      std::shared_ptr<QZControlCore::AsyncEvent<void>> waiter;
      {
        std::lock_guard guard(lock_);
        auto found = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w.first == id; });
        if (found == waiters_.end()) return;
        waiter = found->second;
        waiters_.erase(found);
      }
      waiter->fail(CancellationError());
    });
    handed->waitIgnoringCancellation();
  }
  // Reaching this point means the lease is held, so a late cancellation has to pass it on before
  // throwing, or the waiters behind would never wake.
  if (cancel.stop_requested()) {
    release();
    throw CancellationError();
  }
}

void SimulatorHIDOperationLease::release() {
  std::shared_ptr<QZControlCore::AsyncEvent<void>> next;
  {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
      inUse_ = false;
      return;
    }
    // inUse_ stays true across the handover, so a newcomer arriving before the waiter wakes queues
    // up instead of overtaking it.
    next = waiters_.front().second;
    waiters_.pop_front();
  }
  next->happen();
}

bool SimulatorHIDOperationLease::inUse() const {
  std::lock_guard guard(lock_);
  return inUse_;
}

std::size_t SimulatorHIDOperationLease::waiting() const {
  std::lock_guard guard(lock_);
  return waiters_.size();
}

SimulatorHIDOperation::SimulatorHIDOperation(std::shared_ptr<SimulatorHIDDisplayCommands> displays,
                                             QZControlCore::DisplaySelection binding,
                                             std::shared_ptr<SimulatorHIDOperationSink> sink)
    : displays_(std::move(displays)),
      binding_(std::move(binding)),
      sink_(std::move(sink)),
      observation_(std::make_shared<SimulatorHIDDisplayObservation>()) {}

SimulatorHIDOperation::~SimulatorHIDOperation() { stopWatcher(); }

// Composites are expanded depth first, and an empty one yields no deliveries. If an element
// throws, the earlier ones have already reached the sink and their delivery records are lost.
std::vector<SimulatorHIDDelivery> SimulatorHIDOperation::send(const Event& event, std::stop_token cancel) {
  checkCancellation(cancel);
  if (auto elements = event.subEvents()) {
    std::vector<SimulatorHIDDelivery> deliveries;
    for (const auto& element : *elements) {
      auto more = send(element, cancel);
      deliveries.insert(deliveries.end(), more.begin(), more.end());
    }
    return deliveries;
  }
  Event delivered = event;
  if (auto touch = std::get_if<Event::Touch>(&event.value())) {
    bindOrValidateDisplay(cancel);
    auto point = clamp({touch->x, touch->y});
    delivered = Event(Event::Touch{touch->direction, point.x, point.y, touch->edge});
    // The release is stored before the delivery, so a down that fails halfway is still lifted by
    // cleanup. Each further down replaces it: downs at (10, 10) and then (20, 10) leave a release
    // at (20, 10).
    if (touch->direction == SimulatorHIDDirection::down) {
      singleRelease_ = Event(Event::Touch{SimulatorHIDDirection::up, point.x, point.y, touch->edge});
    }
  } else if (auto two = std::get_if<Event::TwoFingerTouch>(&event.value())) {
    bindOrValidateDisplay(cancel);
    auto one = clamp(two->finger1);
    auto other = clamp(two->finger2);
    delivered = Event(Event::TwoFingerTouch{two->direction, one, other});
    if (two->direction == SimulatorHIDDirection::down) {
      twoFingerRelease_ = Event(Event::TwoFingerTouch{SimulatorHIDDirection::up, one, other});
    }
  }
  checkCancellation(cancel);
  observation_->check();
  sink_->deliver(delivered, display_, cancel);
  needsFlush_ = true;
  // The stored release is dropped once the up has been delivered; if the delivery threw, it
  // remains for cleanup.
  if (auto touch = std::get_if<Event::Touch>(&delivered.value());
      touch && touch->direction == SimulatorHIDDirection::up) {
    singleRelease_.reset();
  }
  if (auto two = std::get_if<Event::TwoFingerTouch>(&delivered.value());
      two && two->direction == SimulatorHIDDirection::up) {
    twoFingerRelease_.reset();
  }
  if (delivered != event && display_) {
    return {{SimulatorHIDDelivery::Clamped{event, delivered, display_->geometry().pointSize()}}};
  }
  return {{SimulatorHIDDelivery::Unchanged{delivered}}};
}

std::optional<SimulatorHIDRoutedDisplay> SimulatorHIDOperation::route(std::stop_token cancel) const {
  if (!displays_) return std::nullopt;
  return displays_->route(cancel);
}

// Marked as resolved after routing and confirming succeed, so a throw before that makes the next
// touch route again. Without display commands there is no display, and points pass through
// unclamped.
void SimulatorHIDOperation::bindOrValidateDisplay(std::stop_token cancel) {
  if (resolvedDisplay_) return observation_->check();
  display_ = route(cancel);
  auto latest = displays_ ? displays_->latestGeneration() : std::nullopt;
  if (displays_) {
    displays_->confirm(binding_, display_ ? std::optional(display_->interactionDisplay()) : std::nullopt);
  }
  checkCancellation(cancel);
  resolvedDisplay_ = true;
  generation_ = latest;
  if (display_ && displays_ && latest) startWatcher();
  observation_->check();
}

// Both edges are inclusive: on a 390 point wide display, x = 400 becomes 390 and x = -5 becomes 0.
// Non-finite points are refused even when no display is bound.
SimulatorHIDPoint SimulatorHIDOperation::clamp(SimulatorHIDPoint point) const {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) throw SimulatorDisplayInteractionError::nonFinitePoint(point);
  if (!display_) return point;
  auto size = display_->geometry().pointSize();
  return {std::min(size.width, std::max(0.0, point.x)), std::min(size.height, std::max(0.0, point.y))};
}

// The thread captures shared pointers and the generation by value, never the operation itself.
// Failures that arrive after a stop request are ignored, since stopping the watcher is not a
// display change.
void SimulatorHIDOperation::startWatcher() {
  observationTask_.emplace(
      [displays = displays_, observation = observation_, generation = *generation_](std::stop_token stop) {
        try {
          displays->followConfigurations(watcherPolling, stop, [&](bool settled, std::uint64_t seen) {
            if (settled && seen == generation) return true;
            if (!stop.stop_requested()) {
              observation->record(std::make_exception_ptr(settled ? SimulatorDisplayError::changed()
                                                                  : SimulatorDisplayError::transitioning()));
            }
            return false;
          });
        } catch (const CancellationError&) {
        } catch (...) {
          if (!stop.stop_requested()) observation->record(std::current_exception());
        }
      });
}

void SimulatorHIDOperation::stopWatcher() {
  if (!observationTask_) return;
  observationTask_->request_stop();
  observationTask_->join();
  observationTask_.reset();
}

void SimulatorHIDOperation::finish(bool flushing, std::stop_token cancel) {
  checkCancellation(cancel);
  // Cleared before the flush, so cleanup does not repeat a flush that threw unless a finger is
  // still down.
  if (flushing && needsFlush_) {
    needsFlush_ = false;
    sink_->flush(cancel);
  }
  checkCancellation(cancel);
  if (display_) observation_->record(route(cancel), display_);
  if (generation_ && displays_) {
    auto latest = displays_->latestGeneration();
    if (latest && *latest != *generation_)
      observation_->record(std::make_exception_ptr(SimulatorDisplayError::changed()));
  }
  // Joining the watcher before the last check ensures that a failure it was just recording is
  // seen.
  stopWatcher();
  checkCancellation(cancel);
  observation_->check();
}

// Errors are collected rather than thrown, so one failed release does not prevent the other
// release or the flush. The default stop tokens passed here can never be stopped.
std::vector<std::exception_ptr> SimulatorHIDOperation::cleanup() {
  stopWatcher();
  std::vector<Event> releases;
  if (singleRelease_) releases.push_back(*singleRelease_);
  if (twoFingerRelease_) releases.push_back(*twoFingerRelease_);
  bool drain = needsFlush_ || !releases.empty();
  // A task of its own, so the caller's cancellation cannot skip the releases.
  return std::async(std::launch::async,
                    [&] {
                      std::vector<std::exception_ptr> errors;
                      for (const auto& release : releases) {
                        try {
                          sink_->deliver(release, display_, {});
                        } catch (...) {
                          errors.push_back(std::current_exception());
                        }
                      }
                      if (drain) {
                        try {
                          sink_->flush({});
                        } catch (...) {
                          errors.push_back(std::current_exception());
                        }
                      }
                      return errors;
                    })
      .get();
}

}  // namespace QZSimulatorControl

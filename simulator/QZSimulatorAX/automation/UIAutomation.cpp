// The operations every UIAutomation shares. The quiescence consumers read
// the stream on a thread of their own while the caller waits on a deadline;
// whichever finishes first wins, and the stream is cancelled before return.
#include "QZSimulatorAX/automation/UIAutomation.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorAX/automation/UIAutomationError.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/hid/SimulatorHID.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"

namespace QZSimulatorAX {

using QZControlCore::formatSeconds;

std::string_view rawValue(QuiescenceSignal signal) {
  return signal == QuiescenceSignal::runLoopIdle ? "run_loop_idle" : "animations_inactive";
}

std::string QuiescenceState::summary() const {
  if (std::holds_alternative<Settling>(value)) return "settling";
  if (std::holds_alternative<Quiet>(value)) return "quiet";
  // The set removes duplicates and sorts by text, so the summary does not depend on the order of
  // the missing signals: both together always read "busy (animations_inactive, run_loop_idle)".
  std::set<std::string> names;
  for (auto signal : std::get<Busy>(value).missing) names.insert(std::string(rawValue(signal)));
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return "busy (" + joined + ")";
}

QuiescenceError QuiescenceError::timedOut(double timeout, std::optional<QuiescenceState> last) {
  if (!last)
    return {Kind::timedOut, "no quiescence state was reported within " + formatSeconds(timeout) + "s", std::nullopt};
  // The text is built before the state is moved into the error, since it still needs to read it.
  auto text = "the application was not quiet within " + formatSeconds(timeout) + "s; it was last " + last->summary();
  return {Kind::timedOut, std::move(text), std::move(last)};
}

QuiescenceError QuiescenceError::targetExited(std::int32_t pid, bool afterQuiet) {
  return {Kind::targetExited, "the application with pid " + std::to_string(pid) + " exited " +
                                  (afterQuiet ? "after it went quiet" : "before it went quiet")};
}

QuiescenceError QuiescenceError::streamEnded() {
  return {Kind::streamEnded, "the quiescence stream ended without reporting a state"};
}

// Both arguments are ignored and the call throws without contacting the application.
void UIAutomation::performCustomAction(const std::string&, const AccessibilityElementQuery&) {
  throw UIAutomationError::operationUnsupported({UIAutomationBackend::Accessibility{}}, "Custom actions");
}

// Turns a frontmost query into a point a scroll can act on; other queries pass through unchanged.
// A frame at 0,0 measuring 390 by 844 gives the point 195,422. The backend is used only for the
// error.
AccessibilityElementQuery UIAutomation::scrollTarget(const AccessibilityElementQuery& query,
                                                     const UIAutomationBackend& backend) {
  if (!std::holds_alternative<AccessibilityElementQuery::Frontmost>(query.value)) return query;
  auto rect = frame(query);
  // Without a positive width and height there is no meaningful centre, so an empty frame is an
  // error.
  if (rect.width > 0 && rect.height > 0)
    return AccessibilityElementQuery::point(rect.x + rect.width / 2, rect.y + rect.height / 2);
  throw UIAutomationError::frameUnavailable(backend, query);
}

// Reads the stream on the calling thread and has no deadline, so it blocks until a state other
// than settling arrives, the target exits or the stream ends. The callback sees each event first,
// including the one that decides the result.
std::pair<QuiescenceState, std::int32_t> UIAutomation::quiescenceState(const AccessibilityElementQuery& query,
                                                                       const QuiescenceParameters& parameters,
                                                                       const OnEvent& onEvent) {
  auto stream = quiescence(query, parameters);
  while (auto event = stream->next()) {
    if (onEvent) onEvent(*event);
    if (auto state = std::get_if<QuiescenceEvent::State>(&event->value)) {
      if (!std::holds_alternative<QuiescenceState::Settling>(state->state.value)) return {state->state, state->pid};
    } else if (auto exited = std::get_if<QuiescenceEvent::TargetExited>(&event->value)) {
      throw QuiescenceError::targetExited(exited->pid);
    }
  }
  throw QuiescenceError::streamEnded();
}

namespace {

/// The stream reader and the caller's deadline racing for one outcome.
class QuiescenceRace {
 public:
  // untilQuiet finishes at the first quiet state. watch has no successful finish of its own: it
  // runs until the deadline, or until an exit, a stream end or another failure throws.
  enum class Mode { untilQuiet, watch };

  QuiescenceRace(std::unique_ptr<QuiescenceStream> stream, Mode mode, UIAutomation::OnEvent onEvent)
      : stream_(std::move(stream)), mode_(mode), onEvent_(std::move(onEvent)) {}

  /// Runs the reader until an outcome or the deadline; throws the reader's
  /// failure. Returns the pid that went quiet (untilQuiet) or nothing when
  /// the deadline passed first.
  std::optional<std::int32_t> run(std::optional<double> seconds) {
    // The reader may finish before the lock below is taken. The waits test done_ as their
    // predicate, so an early notification is not lost.
    std::thread reader([this] { read(); });
    std::unique_lock lock(mutex_);
    if (seconds) {
      // A negative timeout is treated as zero, which checks once for an outcome and then gives up.
      auto limit = std::chrono::duration<double>(std::max(*seconds, 0.0));
      changed_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(limit), [&] { return done_; });
    } else {
      changed_.wait(lock, [&] { return done_; });
    }
    // The outcome is fixed here under the lock. A quiet state that arrives between this point and
    // the join is ignored, and the run still counts as timed out.
    bool finished = done_;
    // Set before the stream is cancelled, so that the end or error the cancellation causes in the
    // reader is not recorded as a failure.
    cancelled_ = true;
    lock.unlock();
    stream_->cancel();
    // The reader uses members of this object and must be gone before run returns. A callback that
    // blocks therefore delays the return past the deadline.
    reader.join();
    if (!finished) return std::nullopt;
    if (failure_) std::rethrow_exception(failure_);
    return pid_;
  }

  std::optional<QuiescenceState> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void read() {
    try {
      while (auto event = stream_->next()) {
        // Runs on the reader thread and outside the lock, so a slow callback does not stop the
        // waiting caller from noticing its deadline. An exception it throws is caught below and
        // rethrown by run.
        if (onEvent_) onEvent_(*event);
        std::lock_guard lock(mutex_);
        if (auto state = std::get_if<QuiescenceEvent::State>(&event->value)) {
          bool quiet = std::holds_alternative<QuiescenceState::Quiet>(state->state.value);
          // Returns before last_ is updated, so in this mode last_ is never quiet and a timeout
          // message names a settling or busy state.
          if (mode_ == Mode::untilQuiet && quiet) return finish(state->pid, nullptr);
          last_ = state->state;
          // Stays set when the application turns busy again, so a later exit is still described as
          // happening after it went quiet.
          wentQuiet_ = wentQuiet_ || quiet;
        } else if (std::holds_alternative<QuiescenceEvent::TargetChanged>(event->value)) {
          // What was learnt about the previous target must not be reported for the new one; a
          // deadline that passes now finds no last state.
          last_.reset();
          wentQuiet_ = false;
        } else if (auto exited = std::get_if<QuiescenceEvent::TargetExited>(&event->value)) {
          return finish(std::nullopt, std::make_exception_ptr(QuiescenceError::targetExited(exited->pid, wentQuiet_)));
        }
      }
      std::lock_guard lock(mutex_);
      if (!cancelled_) finish(std::nullopt, std::make_exception_ptr(QuiescenceError::streamEnded()));
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!cancelled_) finish(std::nullopt, std::current_exception());
    }
  }

  // Called with the lock held.
  void finish(std::optional<std::int32_t> pid, std::exception_ptr failure) {
    // The first outcome wins; a later one changes neither the pid nor the failure.
    if (done_) return;
    done_ = true;
    pid_ = pid;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  std::unique_ptr<QuiescenceStream> stream_;
  Mode mode_;
  UIAutomation::OnEvent onEvent_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false, cancelled_ = false;
  std::optional<std::int32_t> pid_;
  std::exception_ptr failure_;
  std::optional<QuiescenceState> last_;
  // The watched target was reported quiet since it became the target.
  bool wentQuiet_ = false;
};

}  // namespace

std::int32_t UIAutomation::waitForQuiet(const AccessibilityElementQuery& query, std::optional<double> timeout,
                                        const QuiescenceParameters& parameters, const OnEvent& onEvent) {
  QuiescenceRace race(quiescence(query, parameters), QuiescenceRace::Mode::untilQuiet, onEvent);
  auto pid = race.run(timeout);
  // run returns nothing only when a deadline passed, since every other finish carries a pid or
  // throws. The timeout therefore has a value here.
  if (!pid) throw QuiescenceError::timedOut(*timeout, race.last());
  return *pid;
}

std::optional<QuiescenceState> UIAutomation::watchQuiescence(const AccessibilityElementQuery& query,
                                                             std::optional<double> duration,
                                                             const QuiescenceParameters& parameters,
                                                             const OnEvent& onEvent) {
  QuiescenceRace race(quiescence(query, parameters), QuiescenceRace::Mode::watch, onEvent);
  // The result is ignored because watch mode never yields a pid. Without a duration this call ends
  // only by throwing; with one, the last state is returned, or nothing if none was reported for
  // the current target.
  race.run(duration);
  return race.last();
}

// Asks for a connection for each gesture and keeps it only for the length of this call. The event
// goes to the active display with the perEvent drain setting.
void sendHIDGesture(QZSimulatorControl::Simulator& simulator, const QZSimulatorControl::SimulatorHIDEvent& event) {
  auto hid = simulator.hid()->connect();
  hid->send(event, simulator.logger(), QZSimulatorControl::SimulatorHIDDrain::perEvent,
            QZControlCore::DisplaySelection::active());
}

}  // namespace QZSimulatorAX

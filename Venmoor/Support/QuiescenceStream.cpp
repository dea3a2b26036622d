// The quiescence stream: asks the watched application for each quiescence
// signal, keeps the request and answer times in a QuiescenceTracker, emits a
// state event whenever the tracker's state changes, and keeps itself alive
// with a heartbeat that re-arms a lost target, follows the frontmost
// application and resends requests left unanswered. Everything but cancel()
// and the monitor's reports runs on the thread that runs the stream, in its
// run loop; reports are posted there, never handled in the callback.
#include <signal.h>

#include <cerrno>
#include <mutex>

#include "Venmoor/Support/AccessibilityRequest.hpp"
#include "Venmoor/Support/AccessibilityStreams.hpp"
#include "Venmoor/Support/QuiescenceTracker.hpp"
#include "Venmoor/platform/Clock.hpp"
#include "Venmoor/platform/Process.hpp"
#include "Venmoor/platform/RunLoop.hpp"

namespace VenmoorSupport {

using namespace VenmoorRuntime;
using Kind = P::BridgeAXWire::ErrorKind;
using Signal = QuiescenceTracker::Signal;
using Event = P::BridgeAXQuiescenceEvent;

namespace {

double uptime() { return VenmoorPlatform::systemUptime(); }

bool processExists(std::int32_t pid) { return VenmoorPlatform::processExists(pid); }

// Converts fractional seconds to whole clock ticks, cutting off any remainder; on a nanosecond
// clock 0.25 becomes 250,000,000 ticks.
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

class QuiescenceStream : public AccessibilityAnswerStream, public std::enable_shared_from_this<QuiescenceStream> {
 public:
  using ResolveFrontmost = std::function<QZAXFrontmostOutcome(QZAXClient&)>;

  QuiescenceStream(std::optional<std::int32_t> target, ResolveFrontmost resolve, double busyThreshold,
                   double quietWindow)
      : target_(target), resolveFrontmost_(std::move(resolve)), tracker_(busyThreshold, quietWindow) {}

  bool failed() const override { return failed_; }

  void run(const std::function<bool(const P::BridgeAXAnswer&)>& emit) override {
    {
      // Publishes the loop under the lock so that cancel() on another thread can stop it. A cancel
      // that came earlier has left cancelled_ set, and the loop below is then never entered.
      std::lock_guard guard(lock_);
      runLoop_ = &VenmoorPlatform::RunLoop::current();
    }
    emit_ = emit;
    try {
      start();
    } catch (const QZAXError& error) {
      fail(error.description(), Kind::readerUnavailable);
    }
    while (!cancelled()) runLoop_->runFor(std::chrono::seconds(1));
    if (deadlineTimer_) deadlineTimer_->invalidate();
    if (heartbeat_) heartbeat_->invalidate();
    for (auto& timer : requestTimers_) timer->invalidate();
    requestTimers_.clear();
    if (monitor_) monitor_->invalidate();
    emit_ = nullptr;
    // From here on cancel() and enqueue() find no loop, so neither can touch it after run() has
    // returned.
    std::lock_guard guard(lock_);
    runLoop_ = nullptr;
  }

  void cancel() override {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    if (runLoop_) runLoop_->stop();
  }

 private:
  bool cancelled() {
    std::lock_guard guard(lock_);
    return cancelled_;
  }
  // Only sets the flag and does not stop the loop; run() notices once its current runFor call
  // returns.
  void setCancelled() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
  }

  // Drops answers once the stream is cancelled. A false result from emit_ means the receiver wants
  // no more, which ends the stream too.
  void send(const P::BridgeAXAnswer& answer) {
    if (cancelled() || !emit_) return;
    if (!emit_(answer)) setCancelled();
  }

  // The answer must go out before the cancelled flag is set, because send() discards everything
  // after that.
  void fail(std::string message, Kind kind) {
    failed_ = true;
    send(P::BridgeAXAnswer{AccessibilityFailure::classified(std::move(message), kind)});
    setCancelled();
  }

  /// Runs a step of the stream, failing it when the step raises.
  template <class F>
  void guardedStep(F&& step) {
    try {
      step();
    } catch (const QZAXError& error) {
      fail("the reader raised while streaming: " + error.description(), Kind::readerUnavailable);
    }
  }

  void start() {
    client_ = QZAXClientProvider::client();
    if (!client_->automationModeEnabled() && !client_->setAutomationModeEnabled(true)) {
      fail("accessibility automation mode could not be enabled, so no application answers quiescence requests",
           Kind::readerUnavailable);
      return;
    }
    // The callbacks hold the stream weakly: it owns the monitor and the timers, and strong
    // captures could keep it alive through its own members.
    std::weak_ptr<QuiescenceStream> weak = weak_from_this();
    monitor_ = client_->quiescenceMonitor([weak](QZAXQuiescenceReport report, std::int32_t pid) {
      if (auto self = weak.lock()) self->enqueue(report, pid);
    });
    heartbeat_ = runLoop_->addTimer(std::chrono::seconds(1), true, [weak] {
      if (auto self = weak.lock()) self->guardedStep([&] { self->beat(); });
    });
    // Without a fixed target the frontmost application is watched. Failing to resolve it here ends
    // the stream, whereas a later failure in retarget() just keeps the current target.
    if (!target_) {
      auto outcome = resolveFrontmost_(*client_);
      if (outcome.status != QZAXFrontmostOutcome::resolved) {
        auto kind = outcome.status == QZAXFrontmostOutcome::applicationUnavailable     ? Kind::applicationUnavailable
                    : outcome.status == QZAXFrontmostOutcome::applicationNotResponding ? Kind::applicationNotResponding
                                                                                       : Kind::frontmostUnresolved;
        fail(outcome.failureReason.value_or("could not resolve the frontmost application"), kind);
        return;
      }
      arm(outcome.processIdentifier);
    } else {
      arm(*target_);
    }
  }

  void arm(std::int32_t pid) {
    if (!client_) return;
    // Stored before the lookup, since targetUnavailable() tests this pid and the heartbeat arms it
    // again when no element was found.
    pid_ = pid;
    auto application = client_->applicationElementForProcessIdentifier(pid);
    if (!application) return targetUnavailable();
    application_ = application;
    // If one request finds the application gone, application_ is cleared and the remaining
    // requests return at once.
    for (auto signal : P::allCases<Signal>()) request(signal, false);
  }

  // A resend leaves the tracker's request time alone, so a request made at 10.0 and resent at 11.2
  // is still measured from 10.0 and the application stays busy for the full wait.
  void request(Signal signal, bool resend) {
    if (!monitor_ || !application_ || cancelled()) return;
    auto outcome = monitor_->requestSignal(static_cast<unsigned long>(signal), application_);
    switch (outcome.status) {
      case QZAXWriteOutcome::written:
      // An application that does not respond counts as asked: its missing answer is exactly what
      // the tracker later reports as busy.
      case QZAXWriteOutcome::applicationNotResponding:
        if (!resend) {
          tracker_.requested(signal, uptime());
          evaluate();
        }
        break;
      case QZAXWriteOutcome::applicationUnavailable:
        targetUnavailable();
        break;
      default:
        fail(outcome.failureReason.value_or("the application refused the quiescence request"),
             Kind::applicationNotResponding);
    }
  }

  // Sends the state if it differs from the last one sent, then replaces the one-shot timer with
  // one for the next moment the state can change without a new report.
  void evaluate() {
    auto now = uptime();
    auto state = tracker_.state(now);
    // An unknown state is never sent. The comparison covers the set of busy signals, so a second
    // signal becoming busy sends a new event.
    if (state && state != lastState_) {
      lastState_ = state;
      send(P::BridgeAXAnswer{event(*state)});
    }
    if (deadlineTimer_) deadlineTimer_->invalidate();
    deadlineTimer_.reset();
    if (auto next = tracker_.nextDeadline(now)) {
      std::weak_ptr<QuiescenceStream> weak = weak_from_this();
      // A deadline already reached is clamped to zero and fires at once.
      deadlineTimer_ = runLoop_->addTimer(seconds(std::max(0.0, *next - now)), false, [weak] {
        if (auto self = weak.lock()) self->evaluate();
      });
    }
  }

  Event event(const QuiescenceTracker::State& state) const {
    using S = P::BridgeAXWire::Quiescence::State;
    if (state.kind == QuiescenceTracker::State::Kind::busy) {
      std::vector<Signal> signals(state.busySignals.begin(), state.busySignals.end());
      std::sort(signals.begin(), signals.end(), [](Signal a, Signal b) { return P::rawValue(a) < P::rawValue(b); });
      return Event{Event::State{S::busy, signals, pid_}};
    }
    return Event{Event::State{state.kind == QuiescenceTracker::State::Kind::quiet ? S::quiet : S::settling, {}, pid_}};
  }

  // Called from the monitor's callback. The lock is held across perform() so that run() cannot
  // clear the loop between the check and the post.
  void enqueue(QZAXQuiescenceReport report, std::int32_t pid) {
    std::lock_guard guard(lock_);
    if (!runLoop_) return;
    std::weak_ptr<QuiescenceStream> weak = weak_from_this();
    runLoop_->perform([weak, report, pid] {
      if (auto self = weak.lock()) self->guardedStep([&] { self->handle(report, pid); });
    });
  }

  void handle(QZAXQuiescenceReport report, std::int32_t pid) {
    if (cancelled()) return;
    switch (report) {
      case QZAXQuiescenceReport::runLoopIdle:
      case QZAXQuiescenceReport::animationsInactive: {
        // A report may have been queued before a retarget; those of another process say nothing
        // about the current one.
        if (pid != pid_) return;
        auto signal = report == QZAXQuiescenceReport::runLoopIdle ? Signal::runLoopIdle : Signal::animationsInactive;
        // An answer with no outstanding request is ignored, so two answers to a request that was
        // resent start only one follow-up.
        if (!tracker_.answered(signal, uptime())) return;
        evaluate();
        std::weak_ptr<QuiescenceStream> weak = weak_from_this();
        // Remembers the target's generation, so that a retarget within the 50 ms makes the pending
        // request do nothing instead of asking the new application.
        auto generation = generation_;
        // Timers that have fired are swept out here; otherwise the list would grow with each
        // answer for as long as the stream runs.
        std::erase_if(requestTimers_, [](const auto& timer) { return !timer->isValid(); });
        requestTimers_.push_back(runLoop_->addTimer(std::chrono::milliseconds(50), false, [weak, generation, signal] {
          auto self = weak.lock();
          if (!self || self->generation_ != generation) return;
          self->guardedStep([&] { self->request(signal, false); });
        }));
        break;
      }
      case QZAXQuiescenceReport::touchesCompleted:
        if (pid == pid_) send(P::BridgeAXAnswer{Event{Event::TouchesCompleted{pid}}});
        break;
      case QZAXQuiescenceReport::applicationChanged:
        if (!target_) retarget();
        break;
    }
  }

  // Runs once a second: follows the frontmost application or checks that the fixed target still
  // exists, resends lost requests, and arms again if the element was lost while the stream goes
  // on.
  void beat() {
    if (!target_) {
      retarget();
    } else if (!processExists(pid_)) {
      targetUnavailable();
      return;
    }
    recoverDroppedRequests();
    if (!application_ && !cancelled()) arm(pid_);
  }

  void retarget() {
    if (!client_) return;
    auto outcome = resolveFrontmost_(*client_);
    // An unresolved frontmost application keeps the present target; the next heartbeat tries
    // again.
    if (outcome.status != QZAXFrontmostOutcome::resolved || outcome.processIdentifier == pid_) return;
    ++generation_;
    tracker_.reset();
    // Forgetting the last state lets the new application's first state be sent even if it equals
    // the old one's, and the change is announced before arming so that it precedes any such state.
    lastState_.reset();
    send(P::BridgeAXAnswer{Event{Event::TargetChanged{outcome.processIdentifier}}});
    arm(outcome.processIdentifier);
  }

  void recoverDroppedRequests() {
    if (!client_) return;
    // Requests unanswered for a second or more are sent again: at 50.0 the cutoff is 49.0, so one
    // from 48.7 is resent and one from 49.5 waits.
    auto cutoff = uptime() - 1.0;
    if (!client_->automationModeEnabled()) {
      if (!client_->setAutomationModeEnabled(true)) {
        fail(
            "accessibility automation mode went off and could not be enabled again, so no application answers "
            "quiescence requests",
            Kind::readerUnavailable);
        return;
      }
      // With automation mode off no application answers, so after switching it on again all
      // outstanding requests are resent, however recent.
      cutoff = uptime();
    }
    for (auto signal : tracker_.unanswered(cutoff)) request(signal, true);
  }

  // Ends the stream only when a fixed target's process is gone. Otherwise the cleared application_
  // makes the next heartbeat arm again, with the tracker starting from nothing.
  void targetUnavailable() {
    application_.reset();
    tracker_.reset();
    if (!target_ || processExists(pid_)) return;
    send(P::BridgeAXAnswer{Event{Event::TargetExited{pid_}}});
    setCancelled();
  }

  std::optional<std::int32_t> target_;
  ResolveFrontmost resolveFrontmost_;
  QuiescenceTracker tracker_;
  // Guards cancelled_ and runLoop_, which cancel() and enqueue() use from other threads.
  std::mutex lock_;
  bool cancelled_ = false;
  VenmoorPlatform::RunLoop* runLoop_ = nullptr;
  std::function<bool(const P::BridgeAXAnswer&)> emit_;
  std::shared_ptr<QZAXClient> client_;
  std::shared_ptr<QZAXQuiescenceMonitor> monitor_;
  std::int32_t pid_ = 0;
  AXUIElementRef application_;
  // Goes up at each retarget; delayed requests compare it to see whether their target is still
  // current.
  std::uint64_t generation_ = 0;
  std::optional<QuiescenceTracker::State> lastState_;
  std::shared_ptr<VenmoorPlatform::Timer> deadlineTimer_, heartbeat_;
  std::vector<std::shared_ptr<VenmoorPlatform::Timer>> requestTimers_;
  bool failed_ = false;
};

}  // namespace

namespace AccessibilityService {

std::optional<AccessibilityStreamStart> quiescence(const P::BridgeAXRequest& request) {
  auto q = std::get_if<P::BridgeAXRequests::Quiescence>(&request.value);
  if (!q) return std::nullopt;
  auto method = q->method;
  auto x = q->x, y = q->y;
  auto displayID = q->displayID;
  // Copies the request's fields, since the stream resolves again long after the request was
  // handled, and starts from a new AccessibilityRequest each time.
  auto resolve = [method, x, y, displayID](QZAXClient& client) {
    AccessibilityRequest fresh;
    return fresh.resolveFrontmost(client, method, x, y, displayID);
  };
  // The wire gives milliseconds and the tracker takes seconds, so 250 becomes 0.25 in the division
  // below.
  double busy = static_cast<double>(q->busyThresholdMs.value_or(P::BridgeAXWire::Quiescence::defaultBusyThresholdMs));
  double quiet = static_cast<double>(q->quietWindowMs.value_or(P::BridgeAXWire::Quiescence::defaultQuietWindowMs));
  return AccessibilityStreamStart{std::shared_ptr<AccessibilityAnswerStream>(
      std::make_shared<QuiescenceStream>(q->pid, resolve, busy / 1000, quiet / 1000))};
}

}  // namespace AccessibilityService

}  // namespace VenmoorSupport

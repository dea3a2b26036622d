// The bridge automation's waits: polling the frontmost tree for a marker,
// and the guest's quiescence stream of an application or of the frontmost
// one. A frontmost stream on an unresolved object is scoped to the routed
// display and, while the selection is "active", follows the active display
// to another integrated display, announcing a new app with targetChanged.
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "QZSimulatorAX/bridge/AXBridgeSnapshotDecoder.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/element/AXKeys.hpp"
#include "QZSimulatorAX/element/AXNodeSerializer.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorControl/display/DisplayConfigurationFollower.hpp"
#include "QZSimulatorControl/display/DisplayConfigurationTracker.hpp"
#include "QZSimulatorServices/bridge/AXBridgeDisplayInventory.hpp"
#include "QZSimulatorServices/bridge/AXBridgeResponse.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using QZSimulatorServices::AXBridgeAnswerStream;
using QZSimulatorServices::AXBridgeError;

namespace {

// Scope guard around a shared flag: the member initialiser saves the old value before the
// constructor body clears it, and the destructor puts that value back even when the guarded read
// throws. Nested guards therefore unwind correctly.
struct UnnamedApplications {
  bool saved = AXBridgeUIAutomation::namesFailedApplication;
  UnnamedApplications() { AXBridgeUIAutomation::namesFailedApplication = false; }
  ~UnnamedApplications() { AXBridgeUIAutomation::namesFailedApplication = saved; }
};

/// Whole milliseconds, halves away from zero; out-of-range values clamp.
std::optional<std::int64_t> milliseconds(std::optional<double> seconds) {
  // No value stays no value, so an unset parameter is left out of the request instead of being
  // sent as zero. For example, 0.25 becomes 250.
  if (!seconds) return std::nullopt;
  double ms = std::round(*seconds * 1000);
  if (std::isnan(ms)) return 0;
  // The limits sit just inside the 64-bit range, about 9.223e18, because casting a double outside
  // that range is undefined. NaN has to be handled before them, since it fails both comparisons
  // and would reach the cast.
  if (ms >= 9.2e18) return INT64_MAX;
  if (ms <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(ms);
}

// Translates a wire event into the public event type, alternative by alternative, keeping the pid.
// The guest's settling and quiet states carry no signals; what remains after those two tests is
// treated as busy.
QuiescenceEvent mapped(const BridgeAXQuiescenceEvent& event) {
  using namespace BridgeAXWire::Quiescence;
  return std::visit(
      [](const auto& e) -> QuiescenceEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, BridgeAXQuiescenceEvent::State>) {
          if (e.state == State::settling) return {QuiescenceEvent::State{QuiescenceState::settling(), e.pid}};
          if (e.state == State::quiet) return {QuiescenceEvent::State{QuiescenceState::quiet(), e.pid}};
          // A set, so a signal the guest repeats is reported once. Any signal other than
          // runLoopIdle is taken as animationsInactive, so a new wire signal needs its own branch
          // here.
          std::set<QuiescenceSignal> missing;
          for (auto s : e.busySignals)
            missing.insert(s == Signal::runLoopIdle ? QuiescenceSignal::runLoopIdle
                                                    : QuiescenceSignal::animationsInactive);
          return {QuiescenceEvent::State{QuiescenceState::busy(std::move(missing)), e.pid}};
        } else if constexpr (std::is_same_v<E, BridgeAXQuiescenceEvent::TouchesCompleted>) {
          return {QuiescenceEvent::TouchesCompleted{e.pid}};
        } else if constexpr (std::is_same_v<E, BridgeAXQuiescenceEvent::TargetChanged>) {
          return {QuiescenceEvent::TargetChanged{e.pid}};
        } else {
          return {QuiescenceEvent::TargetExited{e.pid}};
        }
      },
      event.value);
}

// Compiles as long as all event alternatives have a pid member of the same type; a new alternative
// without one breaks the build here.
std::int32_t pidOf(const QuiescenceEvent& event) {
  return std::visit([](const auto& e) { return e.pid; }, event.value);
}

/// The guest's answers decoded into events; failures translated by the
/// automation object that opened it.
class ForwardingStream : public QuiescenceStream {
 public:
  using Translate = std::function<void(std::exception_ptr)>;
  ForwardingStream(std::unique_ptr<AXBridgeAnswerStream> answers, std::optional<std::int32_t> pid, Translate translate)
      : answers_(std::move(answers)), pid_(pid), translate_(std::move(translate)) {}

  // The end of the answers is passed on as nothing. Reading and decoding share one try block, so a
  // transport failure and a malformed answer go through the same translation.
  std::optional<QuiescenceEvent> next() override {
    try {
      auto answer = answers_->next();
      if (!answer) return std::nullopt;
      return mapped(
          QZSimulatorServices::AXBridgeResponse::decode<BridgeAXQuiescenceEvent>(*answer, "quiescence", pid_));
    } catch (...) {
      // The translator is expected to throw its own error from here; if it returns instead, the
      // bare throw below passes the original exception on unchanged.
      translate_(std::current_exception());
      throw;
    }
  }
  void cancel() override { answers_->cancel(); }

 private:
  std::unique_ptr<AXBridgeAnswerStream> answers_;
  std::optional<std::int32_t> pid_;
  Translate translate_;
};

/// A display-scoped frontmost stream that reopens on the new active
/// display when the active display moves.
class FollowingStream : public QuiescenceStream {
 public:
  struct Setup {
    QZSimulatorServices::AXBridgeStreamingTransport* transport;
    // Owns the object that the raw streaming pointer above refers to, so reopening still works
    // after the automation object that made the stream is gone.
    std::shared_ptr<QZSimulatorServices::AXBridgeTransport> keep;
    std::shared_ptr<QZSimulatorControl::DisplayCommands> displays;
    QZControlCore::DisplaySelection selection;
    BridgeAXRequests::Quiescence request;
    /// The accessibility id of a display with the quiescence capabilities.
    std::function<std::uint32_t(const QZSimulatorControl::SimulatorDisplay&)> accessibilityID;
    ForwardingStream::Translate translate;
  };

  // Opening in the body, not in the initialisers, means the mutex and the other members exist
  // before the watcher thread can touch them.
  FollowingStream(Setup setup, std::string uniqueID) : setup_(std::move(setup)) { open(std::move(uniqueID)); }
  // Joins the watcher before any member is destroyed, since its thread uses this object's mutex,
  // answers and setup.
  ~FollowingStream() override { stopWatcher(); }

  std::optional<QuiescenceEvent> next() override {
    try {
      for (;;) {
        // An event kept back by the previous call goes out first, before any new read and before a
        // pending move is looked at.
        if (held_) return std::exchange(held_, std::nullopt);
        std::optional<BridgeAXAnswer> answer;
        std::exception_ptr failure;
        try {
          // The watcher's cancel may surface here as an exception or as the end of the stream, so
          // a failure is put aside until a pending move has been ruled out.
          answer = currentAnswers()->next();
        } catch (...) {
          failure = std::current_exception();
        }
        // A move outranks whatever the read produced: an answer that arrived together with it came
        // from the old display and is dropped, and a failure is taken as the effect of the
        // watcher's cancel.
        if (auto move = takeMove()) {
          if (cancelled()) return std::nullopt;
          // Just the "active" selection may follow to another display. A stream bound to any other
          // selection ends with the changed error, which passes through the translator like the
          // rest.
          if (!(setup_.selection == QZControlCore::DisplaySelection::active()))
            throw QZSimulatorControl::SimulatorDisplayError::changed();
          // The request is reused with nothing but the display replaced, so thresholds, quiet
          // window and method carry over. The old watcher is joined before open() puts a new one
          // in its place.
          setup_.request.displayID = move->second;
          stopWatcher();
          open(move->first);
          restarted_ = true;
          continue;
        }
        if (failure) std::rethrow_exception(failure);
        if (!answer) return std::nullopt;
        auto event =
            mapped(QZSimulatorServices::AXBridgeResponse::decode<BridgeAXQuiescenceEvent>(*answer, "quiescence"));
        auto pid = pidOf(event);
        bool announces = std::holds_alternative<QuiescenceEvent::State>(event.value) ||
                         std::holds_alternative<QuiescenceEvent::TouchesCompleted>(event.value);
        // Decides whether the first event after a reopen needs a targetChanged before it. Say the
        // last pid was 120 and the new stream starts with a state of pid 340: this call returns
        // targetChanged 340 and the next returns the state. With the same pid, or when the guest's
        // own first event is targetChanged or targetExited, nothing is added.
        bool changed = restarted_ && lastPid_ && announces && pid != *lastPid_;
        lastPid_ = pid;
        // Cleared after one event, whatever its kind, so later pid changes within the same stream
        // are passed on as the guest sent them. A second move before any event leaves it set, and
        // the comparison still uses the last pid delivered.
        restarted_ = false;
        if (!changed) return event;
        held_ = std::move(event);
        return QuiescenceEvent{QuiescenceEvent::TargetChanged{pid}};
      }
    } catch (...) {
      setup_.translate(std::current_exception());
      throw;
    }
  }

  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      // Set before the answers are cancelled, so a next() woken by that cancel with a move also
      // pending ends the stream and does not reopen it.
      cancelled_ = true;
    }
    stopWatcher();
    if (auto answers = currentAnswers()) answers->cancel();
  }

 private:
  void open(std::string uniqueID) {
    auto answers = setup_.transport->streamAnswers(BridgeAXRequest{setup_.request});
    {
      std::lock_guard lock(mutex_);
      // Shared ownership lets the watcher or cancel() go on using the old answers after this
      // assignment has replaced them.
      answers_ = std::shared_ptr<AXBridgeAnswerStream>(std::move(answers));
    }
    auto configurations = setup_.displays->followConfigurations(0.25);
    // The lambda holds its own copies of the configurations and the id, because watch() takes both
    // by reference and runs after open() has returned.
    watcher_ = std::jthread(
        [this, configurations, uniqueID](std::stop_token stop) { watch(*configurations, uniqueID, stop); });
  }

  // Waits for a settled configuration whose active display is identified and differs from the
  // followed one, then reports a single move and ends. Configurations that don't qualify are
  // skipped and the wait goes on; open() starts a fresh watcher for the new display.
  void watch(QZSimulatorControl::DisplayConfigurationStream& configurations, const std::string& followed,
             std::stop_token stop) {
    try {
      while (auto configuration = configurations.next(stop)) {
        if (!configuration->isSettled()) continue;
        auto identified =
            std::get_if<QZSimulatorControl::SimulatorDisplayConfiguration::Identified>(&configuration->active);
        if (!identified || identified->display.uniqueID == followed) continue;
        // A move needs at least two integrated displays to move between; with one integrated and
        // one external display, a change of the active display is ignored.
        int integrated = 0;
        for (const auto& d : configuration->displays) integrated += d.isIntegrated ? 1 : 0;
        if (integrated < 2) continue;
        std::uint32_t id = 0;
        try {
          id = setup_.accessibilityID(identified->display);
          // Looking up the id takes time, in which the displays may have changed again. A
          // different generation means the id may belong to an outdated configuration, so it is
          // discarded and the next configuration awaited; an exception from either call has the
          // same result.
          if (setup_.displays->settledConfiguration(0).generation != configuration->generation) continue;
        } catch (...) {
          continue;
        }
        std::shared_ptr<AXBridgeAnswerStream> answers;
        {
          std::lock_guard lock(mutex_);
          // The move is stored before the answers are cancelled, so that a next() woken by the
          // cancel finds it. The cancel itself runs outside the lock, which next() needs in order
          // to take the move.
          move_ = {identified->display.uniqueID, id};
          answers = answers_;
        }
        if (answers) answers->cancel();
        return;
      }
    } catch (...) {}
  }

  void stopWatcher() {
    if (!watcher_.joinable()) return;
    watcher_.request_stop();
    // A thread cannot join itself, so a call made on the watcher's own thread just requests the
    // stop.
    if (watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  }
  std::shared_ptr<AXBridgeAnswerStream> currentAnswers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // Takes and clears the move under one lock, so a recorded move is acted on once.
  std::optional<std::pair<std::string, std::uint32_t>> takeMove() {
    std::lock_guard lock(mutex_);
    auto move = std::move(move_);
    move_.reset();
    return move;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  Setup setup_;
  std::mutex mutex_;
  std::shared_ptr<AXBridgeAnswerStream> answers_;
  std::optional<std::pair<std::string, std::uint32_t>> move_;
  bool cancelled_ = false;
  std::jthread watcher_;
  std::optional<QuiescenceEvent> held_;
  std::optional<std::int32_t> lastPid_;
  bool restarted_ = false;
};

}  // namespace

// One poll step: reads the frontmost tree, flattens it and searches it for the marker. Failures
// that may pass while an app launches or is busy come back as "no match" with the error text as
// diagnostics, so that wait() can retry and report the last one on timeout; other errors
// propagate.
AccessibilitySearchResult<bool> AXBridgeUIAutomation::searchOnce(const AccessibilityElementQuery::Marker& marker) {
  try {
    AXTreeRead read;
    {
      UnnamedApplications unnamed;
      read = readRawTree(AccessibilityElementQuery::frontmost(), std::nullopt, false, BridgeAXTraversal::viewHierarchy,
                         AccessibilityRequestOptions::unconfiguredClientType, std::nullopt);
    }
    auto keys = AXKeySets::defaultSet();
    // The marker's attribute may lie outside the default set, as placeholder does; without this
    // insert the elements would lack the text being searched.
    keys.insert(serializationKey(marker.key));
    auto snapshot = AXBridgeSnapshotDecoder::snapshot(read.tree, read.pid);
    auto elements = AXNodeSerializer::flatRecursiveDescription(*snapshot, keys);
    auto found = AXTreeWalk::search(elements, marker.value, marker.key, false);
    AccessibilitySearchResult<bool> result;
    if (found.match) result.match = true;
    result.diagnostics = std::move(found.diagnostics);
    // Marks a miss in a truncated tree, since the element may be in the part that was cut off.
    if (read.truncated && result.diagnostics) result.diagnostics->truncated = true;
    return result;
  } catch (const UIAutomationError& e) {
    if (e.kind() != UIAutomationError::Kind::applicationUnavailable &&
        e.kind() != UIAutomationError::Kind::applicationNotResponding)
      throw;
    return {std::nullopt, AccessibilitySearchDiagnostics{{}, false, e.description()}};
  } catch (const AXBridgeError& e) {
    if (!isTransientDuringMarkerWait(e)) throw;
    return {std::nullopt, AccessibilitySearchDiagnostics{{}, false, e.description()}};
  }
}

void AXBridgeUIAutomation::wait(const AccessibilityElementQuery& query, double timeout, double pollInterval) {
  auto marker = std::get_if<AccessibilityElementQuery::Marker>(&query.value);
  if (!marker) throw UIAutomationError::markerRequired(backend(), "Waiting");
  // Written as a negated comparison so that NaN is rejected along with negative intervals.
  if (!(pollInterval >= 0)) throw UIAutomationError::invalidPollInterval(backend(), pollInterval);
  // A pause past a day is clamped: nothing waits that long between reads.
  auto pause = std::chrono::duration<double>(std::min(pollInterval, 86400.0));
  double start = wallClockSeconds();
  for (;;) {
    // The search comes before the deadline check, so even a zero timeout gets one read. With a
    // timeout of 1, an interval of 0.4 and instant reads, searches run at 0, 0.4, 0.8 and 1.2, and
    // the last one throws.
    auto result = searchOnce(*marker);
    if (result.match) return;
    if (start + timeout <= wallClockSeconds())
      throw UIAutomationError::timedOut(backend(), std::string(QZSimulatorBridgeProtocol::rawValue(marker->key)),
                                        marker->value, timeout, std::move(result.diagnostics));
    // The clamp keeps this cast in range: even an infinite interval becomes 86400 s, or 8.64e13
    // ns, which fits a 64-bit count.
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(pause));
  }
}

// Picks one of two streams. An application, a display routing already resolved, or a target
// without a selected display gets a plain forwarding stream; a selected display on an unresolved
// routing gets a following one.
std::unique_ptr<QuiescenceStream> AXBridgeUIAutomation::quiescence(const AccessibilityElementQuery& query,
                                                                   const QuiescenceParameters& parameters) {
  auto application = std::get_if<AccessibilityElementQuery::Application>(&query.value);
  if (!application && !std::holds_alternative<AccessibilityElementQuery::Frontmost>(query.value))
    throw UIAutomationError::operationUnsupported(backend(), "Quiescence of a point or marker");
  auto streaming = dynamic_cast<QZSimulatorServices::AXBridgeStreamingTransport*>(config_.transport.get());
  if (!streaming) throw UIAutomationError::operationUnsupported(backend(), "Quiescence");
  BridgeAXRequests::Quiescence request;
  if (application) request.pid = application->pid;
  request.busyThresholdMs = milliseconds(parameters.busyThreshold);
  request.quietWindowMs = milliseconds(parameters.quietWindow);
  request.method = BridgeAXFrontmostMethod::windowServer;
  // The translator owns a copy of this object, so the returned stream can outlive the original.
  auto self = std::make_shared<AXBridgeUIAutomation>(*this);
  ForwardingStream::Translate translate = [self](std::exception_ptr error) { self->rethrowTranslated(error); };
  auto unresolved = std::get_if<DisplayRouting::Unresolved>(&config_.routing.value);
  if (application || !unresolved)
    return std::make_unique<ForwardingStream>(streaming->streamAnswers(BridgeAXRequest{request}), request.pid,
                                              translate);

  // The frontmost app of the routed display, followed across displays.
  auto& displays = *unresolved->displays;
  auto resolution = displays.resolveDisplay();
  auto latest = displays.configurationTracker().latest();
  // Refused before any stream opens, since there is no stable display to scope it to.
  if (std::holds_alternative<QZSimulatorControl::SimulatorDisplayResolution::Transitioning>(resolution.value))
    throw QZSimulatorControl::SimulatorDisplayError::transitioning();
  auto target = resolution.target();
  // Points into the local target, which must stay unchanged until the last use of the pointer in
  // the return at the end.
  const QZSimulatorControl::SimulatorDisplay* selected = nullptr;
  std::optional<QZSimulatorControl::SimulatorInteractionDisplay> routedTo;
  if (target) {
    if (auto sole = std::get_if<QZSimulatorControl::SimulatorDisplayTarget::Sole>(&target->value)) {
      routedTo = sole->display;
    } else {
      selected = &std::get<QZSimulatorControl::SimulatorDisplayTarget::Selected>(target->value).display;
      routedTo = QZSimulatorControl::SimulatorInteractionDisplay{*selected};
    }
  }
  QZSimulatorControl::confirm(unresolved->selection, routedTo, latest);
  if (!selected)
    return std::make_unique<ForwardingStream>(streaming->streamAnswers(BridgeAXRequest{request}), std::nullopt,
                                              translate);
  auto timing = config_.timing;
  auto transport = config_.transport;
  auto commands = unresolved->displays;
  // Captures its dependencies by value because the watcher thread calls it again after this
  // function has returned, when the display has moved.
  auto idOf = [commands, transport, timing](const QZSimulatorControl::SimulatorDisplay& display) {
    return accessibilityID(*commands, display, *transport, quiescenceCapabilities, timing);
  };
  request.displayID = idOf(*selected);
  FollowingStream::Setup setup{streaming, transport,           commands, unresolved->selection, request,
                               idOf,      std::move(translate)};
  return std::make_unique<FollowingStream>(std::move(setup), selected->uniqueID);
}

}  // namespace QZSimulatorAX

// UIAutomation: the one interface through which the simulator server reads
// and drives an app by accessibility (describe, hit-test, tap, custom
// actions, values, waits, scrolls, frames, drags, quiescence streams), the
// options it takes, and the operations every implementation shares: plain
// taps and drags, the scroll target of a frontmost query, and the
// quiescence consumers (quiescenceState, waitForQuiet, watchQuiescence).
// Every operation blocks its caller and throws the errors of
// UIAutomationError.hpp or of the layers below. The bridge implementation
// is AXBridgeUIAutomation.hpp; the factory is UIAutomationFactory.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorAX/bridge/AXWriteTarget.hpp"
#include "QZSimulatorAX/element/AccessibilityElementsResponse.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"

namespace QZSimulatorControl {
class Simulator;
class SimulatorHIDEvent;
}  // namespace QZSimulatorControl

namespace QZSimulatorAX {

struct TapOptions {
  using Assertion = TapAssertion;
  /// Seconds the press is held; nothing for a plain tap.
  std::optional<double> duration;
  std::optional<Assertion> assertion;
  bool operator==(const TapOptions&) const = default;
};

/// Seconds, and the distance between touch points in points.
struct DragOptions {
  double pressDuration = 0.5, duration = 0.5, releaseDuration = 0.1, delta = 10.0;
  bool operator==(const DragOptions&) const = default;
};

enum class QuiescenceSignal { runLoopIdle, animationsInactive };
/// "run_loop_idle", "animations_inactive"; nothing for other text.
std::string_view rawValue(QuiescenceSignal signal);

struct QuiescenceState {
  struct Busy {
    /// The signals still missing.
    std::set<QuiescenceSignal> missing;
    bool operator==(const Busy&) const = default;
  };
  struct Settling {
    bool operator==(const Settling&) const = default;
  };
  struct Quiet {
    bool operator==(const Quiet&) const = default;
  };
  std::variant<Busy, Settling, Quiet> value;

  static QuiescenceState busy(std::set<QuiescenceSignal> missing) { return {Busy{std::move(missing)}}; }
  static QuiescenceState settling() { return {Settling{}}; }
  static QuiescenceState quiet() { return {Quiet{}}; }
  /// "settling", "quiet", or "busy (" the sorted raw signals ")".
  std::string summary() const;
  bool operator==(const QuiescenceState&) const = default;
};

struct QuiescenceEvent {
  struct State {
    QuiescenceState state;
    std::int32_t pid = 0;
    bool operator==(const State&) const = default;
  };
  struct TouchesCompleted {
    std::int32_t pid = 0;
    bool operator==(const TouchesCompleted&) const = default;
  };
  struct TargetChanged {
    std::int32_t pid = 0;
    bool operator==(const TargetChanged&) const = default;
  };
  struct TargetExited {
    std::int32_t pid = 0;
    bool operator==(const TargetExited&) const = default;
  };
  std::variant<State, TouchesCompleted, TargetChanged, TargetExited> value;
  bool operator==(const QuiescenceEvent&) const = default;
};

/// Seconds; an absent value leaves the guest's tracker default.
struct QuiescenceParameters {
  std::optional<double> busyThreshold, quietWindow;
  bool operator==(const QuiescenceParameters&) const = default;
};

class QuiescenceError : public QZControlCore::ControlCoreError {
 public:
  enum class Kind { timedOut, targetExited, streamEnded };
  static QuiescenceError timedOut(double timeout, std::optional<QuiescenceState> last);
  /// "… exited before it went quiet", or "… after it went quiet" when a
  /// watch had seen it quiet.
  static QuiescenceError targetExited(std::int32_t pid, bool afterQuiet = false);
  static QuiescenceError streamEnded();
  Kind kind() const { return kind_; }
  const std::optional<QuiescenceState>& last() const { return last_; }

 private:
  QuiescenceError(Kind kind, std::string text, std::optional<QuiescenceState> last = std::nullopt)
      : ControlCoreError(std::move(text)), kind_(kind), last_(std::move(last)) {}
  Kind kind_;
  std::optional<QuiescenceState> last_;
};

/// A stream of quiescence events. next() blocks for the next event, gives
/// nothing at the normal end and throws the failure that ended it;
/// cancel() may be called from any thread and makes a blocked next() end.
class QuiescenceStream {
 public:
  virtual ~QuiescenceStream() = default;
  virtual std::optional<QuiescenceEvent> next() = 0;
  virtual void cancel() = 0;
};

class UIAutomation {
 public:
  virtual ~UIAutomation() = default;

  virtual AccessibilityElementsResponse describe(const AccessibilityElementQuery& query,
                                                 const AccessibilityRequestOptions& options) = 0;
  virtual std::optional<AccessibilityElementsResponse> hitTest(double x, double y,
                                                               const AccessibilityRequestOptions& options) = 0;
  virtual void tap(const AccessibilityElementQuery& query, const TapOptions& options) = 0;
  /// Default: operationUnsupported ("Custom actions") over the accessibility backend.
  virtual void performCustomAction(const std::string& name, const AccessibilityElementQuery& query);
  virtual void setValue(const std::string& value, const AccessibilityElementQuery& query) = 0;
  /// Returns once a marker's element exists; timeout and poll interval in seconds.
  virtual void wait(const AccessibilityElementQuery& query, double timeout, double pollInterval) = 0;
  virtual void scroll(const AccessibilityElementQuery& query, AccessibilityScrollDirection direction) = 0;
  virtual AXRect frame(const AccessibilityElementQuery& query) = 0;
  virtual void drag(const AccessibilityElementQuery& from, const AccessibilityElementQuery& to,
                    const DragOptions& options) = 0;
  virtual std::unique_ptr<QuiescenceStream> quiescence(const AccessibilityElementQuery& query,
                                                       const QuiescenceParameters& parameters) = 0;

  void tap(const AccessibilityElementQuery& query) { tap(query, TapOptions{}); }
  void drag(const AccessibilityElementQuery& from, const AccessibilityElementQuery& to) {
    drag(from, to, DragOptions{});
  }
  /// The query a scroll acts on: frontmost becomes the centre of its frame.
  AccessibilityElementQuery scrollTarget(const AccessibilityElementQuery& query, const UIAutomationBackend& backend);

  using OnEvent = std::function<void(const QuiescenceEvent&)>;
  /// The first busy or quiet state and its pid.
  std::pair<QuiescenceState, std::int32_t> quiescenceState(const AccessibilityElementQuery& query,
                                                           const QuiescenceParameters& parameters,
                                                           const OnEvent& onEvent = {});
  /// The pid of the app that went quiet; onEvent runs on another thread.
  std::int32_t waitForQuiet(const AccessibilityElementQuery& query, std::optional<double> timeout,
                            const QuiescenceParameters& parameters, const OnEvent& onEvent = {});
  /// The last state seen after `duration` seconds (forever when absent).
  std::optional<QuiescenceState> watchQuiescence(const AccessibilityElementQuery& query, std::optional<double> duration,
                                                 const QuiescenceParameters& parameters, const OnEvent& onEvent = {});
};

/// One HID gesture on the active display through the simulator's shared
/// HID connection, drained per event.
void sendHIDGesture(QZSimulatorControl::Simulator& simulator, const QZSimulatorControl::SimulatorHIDEvent& event);

}  // namespace QZSimulatorAX

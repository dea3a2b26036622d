// The HID event model: one input step as a value (touch, button, remote
// button, key, two-finger touch, trackpad step, delay, composite), the small
// enumerations it is built from, the gesture factories that expand taps,
// swipes, edge swipes, drags, pans and pinches into timed primitive steps,
// and the redacted and detailed log forms. Points are display points, origin
// top left; durations are seconds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

/// A gesture whose step count would pass the cap (or whose points are not
/// finite), so that one request cannot hold the input lease for minutes.
class SimulatorHIDGestureError : public SimulatorControlError {
 public:
  static SimulatorHIDGestureError outOfRange();

 private:
  using SimulatorControlError::SimulatorControlError;
};

enum class SimulatorHIDDirection : std::int32_t { down = 1, up = 2 };
enum class SimulatorHIDButton { applePay, homeButton, lock, sideButton, siri, playPause, volumeUp, volumeDown, eject };
enum class SimulatorHIDRemoteButton : std::int32_t { up = 1, down = 2, left = 3, right = 4, select = 5, menu = 6 };
enum class SimulatorHIDEdge : std::uint32_t { none = 0, top = 1, left = 2, bottom = 3, right = 4 };
enum class SimulatorTrackpadPhase { began, changed, ended };
enum class SimulatorHIDDeviceOrientation : std::int32_t {
  portrait = 1,
  portraitUpsideDown = 2,
  landscapeRight = 3,
  landscapeLeft = 4
};
enum class SimulatorHIDEventLogging { redacted, detailed };

inline constexpr std::array allHIDDirections{SimulatorHIDDirection::down, SimulatorHIDDirection::up};
inline constexpr std::array allHIDButtons{
    SimulatorHIDButton::applePay,   SimulatorHIDButton::homeButton, SimulatorHIDButton::lock,
    SimulatorHIDButton::sideButton, SimulatorHIDButton::siri,       SimulatorHIDButton::playPause,
    SimulatorHIDButton::volumeUp,   SimulatorHIDButton::volumeDown, SimulatorHIDButton::eject};
inline constexpr std::array allHIDRemoteButtons{SimulatorHIDRemoteButton::up,     SimulatorHIDRemoteButton::down,
                                                SimulatorHIDRemoteButton::left,   SimulatorHIDRemoteButton::right,
                                                SimulatorHIDRemoteButton::select, SimulatorHIDRemoteButton::menu};
inline constexpr std::array allHIDEdges{SimulatorHIDEdge::none, SimulatorHIDEdge::top, SimulatorHIDEdge::left,
                                        SimulatorHIDEdge::bottom, SimulatorHIDEdge::right};
inline constexpr std::array allTrackpadPhases{SimulatorTrackpadPhase::began, SimulatorTrackpadPhase::changed,
                                              SimulatorTrackpadPhase::ended};
inline constexpr std::array allHIDDeviceOrientations{
    SimulatorHIDDeviceOrientation::portrait, SimulatorHIDDeviceOrientation::portraitUpsideDown,
    SimulatorHIDDeviceOrientation::landscapeRight, SimulatorHIDDeviceOrientation::landscapeLeft};

std::string name(SimulatorHIDDirection value);
std::string name(SimulatorHIDButton value);
std::string name(SimulatorHIDRemoteButton value);
std::string name(SimulatorHIDEdge value);
std::string name(SimulatorTrackpadPhase value);
std::string name(SimulatorHIDDeviceOrientation value);

std::optional<SimulatorHIDDirection> hidDirection(std::int32_t rawValue);
std::optional<SimulatorHIDEdge> hidEdge(std::uint32_t rawValue);

struct SimulatorHIDPoint {
  double x = 0, y = 0;
  bool operator==(const SimulatorHIDPoint&) const = default;
};

/// A normalised trackpad position; both coordinates in [0, 1].
class SimulatorTrackpadPoint {
 public:
  static std::optional<SimulatorTrackpadPoint> make(double x, double y);
  double x() const { return x_; }
  double y() const { return y_; }
  bool operator==(const SimulatorTrackpadPoint&) const = default;

 private:
  SimulatorTrackpadPoint(double x, double y) : x_(x), y_(y) {}
  double x_, y_;
};

class SimulatorHIDEvent {
 public:
  struct Touch {
    SimulatorHIDDirection direction;
    double x, y;
    SimulatorHIDEdge edge;
    bool operator==(const Touch&) const = default;
  };
  struct Button {
    SimulatorHIDDirection direction;
    SimulatorHIDButton button;
    bool operator==(const Button&) const = default;
  };
  struct RemoteButton {
    SimulatorHIDDirection direction;
    SimulatorHIDRemoteButton button;
    bool operator==(const RemoteButton&) const = default;
  };
  struct Keyboard {
    SimulatorHIDDirection direction;
    std::uint32_t keyCode;
    bool operator==(const Keyboard&) const = default;
  };
  struct TwoFingerTouch {
    SimulatorHIDDirection direction;
    SimulatorHIDPoint finger1, finger2;
    bool operator==(const TwoFingerTouch&) const = default;
  };
  struct Trackpad {
    SimulatorTrackpadPhase phase;
    SimulatorTrackpadPoint point;
    bool operator==(const Trackpad&) const = default;
  };
  struct Delay {
    double seconds;
    bool operator==(const Delay&) const = default;
  };
  struct Composite {
    std::vector<SimulatorHIDEvent> events;
    bool operator==(const Composite&) const = default;
  };
  using Value = std::variant<Touch, Button, RemoteButton, Keyboard, TwoFingerTouch, Trackpad, Delay, Composite>;

  SimulatorHIDEvent(Value value) : value_(std::move(value)) {}
  const Value& value() const { return value_; }
  bool operator==(const SimulatorHIDEvent&) const = default;
  /// The list of a composite; nothing for every other case.
  const std::vector<SimulatorHIDEvent>* subEvents() const;

  static constexpr double defaultSwipeDelta = 10.0;
  static constexpr double edgeSwipeTravelFraction = 0.5;
  /// The most steps a swipe, drag, pan or pinch may take; more throws
  /// SimulatorHIDGestureError::outOfRange.
  static constexpr std::int64_t maximumGestureSteps = 4096;

  static SimulatorHIDEvent touch(SimulatorHIDDirection direction, double x, double y);
  static SimulatorHIDEvent tapAt(double x, double y);
  static SimulatorHIDEvent tapAt(double x, double y, double duration);
  static SimulatorHIDEvent shortButtonPress(SimulatorHIDButton button);
  static SimulatorHIDEvent shortKeyPressSequence(const std::vector<std::uint32_t>& keyCodes);
  static SimulatorHIDEvent remoteButton(SimulatorHIDRemoteButton button);
  static SimulatorHIDEvent swipe(double xStart, double yStart, double xEnd, double yEnd, double delta, double duration,
                                 SimulatorHIDEdge edge = SimulatorHIDEdge::none);
  /// A swipe whose start and end are first clamped into the interface
  /// (width and height in points).
  static SimulatorHIDEvent swipe(double xStart, double yStart, double xEnd, double yEnd, double delta, double duration,
                                 SimulatorHIDEdge edge, SimulatorHIDPoint interface);
  /// screen: width and height in points.
  static SimulatorHIDEvent edgeSwipe(SimulatorHIDEdge edge, SimulatorHIDPoint screenSize, double duration,
                                     double delta);
  static SimulatorHIDEvent drag(double xStart, double yStart, double xEnd, double yEnd, double delta,
                                double pressDuration, double duration, double releaseDuration);
  static SimulatorHIDEvent pan(SimulatorTrackpadPoint from, SimulatorTrackpadPoint to, std::int64_t steps,
                               double duration);
  static SimulatorHIDEvent pinchAt(double x, double y, double scale, double duration, double radius);

  std::string logDescription(SimulatorHIDEventLogging logging) const;
  /// The redacted log form.
  std::string description() const { return logDescription(SimulatorHIDEventLogging::redacted); }

 private:
  Value value_;
};

}  // namespace QZSimulatorControl

/*
 * Builds HID gestures as plain data and describes them for logs. Taps, swipes, drags, pans and
 * pinches become a Composite of primitive events and delays, so playing one takes only keeping the
 * order. Sampled gestures pass their step count through boundedSteps(), which caps it before the
 * list is built. Their delays are equal shares of the requested duration, counted so that they add
 * up to it. The small lookup functions turn enum values into names and raw integers into enum
 * values.
 */
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "QZControlCore/runtime/Text.hpp"

namespace QZSimulatorControl {

using Event = SimulatorHIDEvent;

std::string name(SimulatorHIDDirection value) { return value == SimulatorHIDDirection::down ? "down" : "up"; }

// Indexed directly by the enum value, so the table must follow the enumerators' order from 0.
std::string name(SimulatorHIDButton value) {
  static const char* names[] = {"apple_pay",  "home",      "lock",        "side_button", "siri",
                                "play_pause", "volume_up", "volume_down", "eject"};
  return names[static_cast<int>(value)];
}

// The shift by one expects enumerators numbered from 1, in the table's order.
std::string name(SimulatorHIDRemoteButton value) {
  static const char* names[] = {"up", "down", "left", "right", "select", "menu"};
  return names[static_cast<int>(value) - 1];
}

std::string name(SimulatorHIDEdge value) {
  static const char* names[] = {"none", "top", "left", "bottom", "right"};
  return names[static_cast<int>(value)];
}

std::string name(SimulatorTrackpadPhase value) {
  static const char* names[] = {"began", "changed", "ended"};
  return names[static_cast<int>(value)];
}

std::string name(SimulatorHIDDeviceOrientation value) {
  static const char* names[] = {"portrait", "portrait_upside_down", "landscape_right", "landscape_left"};
  return names[static_cast<int>(value) - 1];
}

// Checking before the cast turns a number with no direction into nothing instead of an unnamed
// enum value.
std::optional<SimulatorHIDDirection> hidDirection(std::int32_t raw) {
  if (raw == 1 || raw == 2) return static_cast<SimulatorHIDDirection>(raw);
  return std::nullopt;
}
// The range 0 to 4 matches the five entries of the edge name table, which name() indexes without a
// check.
std::optional<SimulatorHIDEdge> hidEdge(std::uint32_t raw) {
  if (raw <= 4) return static_cast<SimulatorHIDEdge>(raw);
  return std::nullopt;
}

std::optional<SimulatorTrackpadPoint> SimulatorTrackpadPoint::make(double x, double y) {
  // Written as a negated conjunction so that NaN, which fails every ordered comparison, is
  // rejected too; 0 and 1 themselves are accepted.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return std::nullopt;
  return SimulatorTrackpadPoint(x, y);
}

// The pointer refers into this event, so it must not be used once the event is destroyed or
// assigned to.
const std::vector<SimulatorHIDEvent>* SimulatorHIDEvent::subEvents() const {
  auto composite = std::get_if<Composite>(&value_);
  return composite ? &composite->events : nullptr;
}

namespace {

Event touchAt(SimulatorHIDDirection direction, double x, double y, SimulatorHIDEdge edge) {
  return Event(Event::Touch{direction, x, y, edge});
}
Event delay(double seconds) { return Event(Event::Delay{seconds}); }
Event composite(std::vector<Event> events) { return Event(Event::Composite{std::move(events)}); }

/// A step count within the cap; a count past it (or not a number, from
/// coordinates that are not finite) is out of range.
std::int64_t boundedSteps(double steps) {
  // The test must precede the cast, since converting a double too large for the integer type is
  // undefined.
  if (!(steps <= static_cast<double>(Event::maximumGestureSteps))) throw SimulatorHIDGestureError::outOfRange();
  // Truncates, then raises to at least 1 so that callers can divide by the count: 0.9 gives 1 and
  // 2.5 gives 2.
  auto n = static_cast<std::int64_t>(steps);
  return n < 1 ? 1 : n;
}

/// The step count of a straight gesture: distance / step length, truncated, at least 1.
std::int64_t stepCount(double xStart, double yStart, double xEnd, double yEnd, double delta) {
  // Zero, negative and NaN deltas all fail the comparison and take the default.
  double length = delta > 0 ? delta : Event::defaultSwipeDelta;
  // From (0,0) to (30,40) with length 20, 50 / 20 = 2.5 gives 2 steps. Callers divide the distance
  // by that count, so each step is 25 long and the end is still met.
  return boundedSteps(std::hypot(xEnd - xStart, yEnd - yStart) / length);
}

std::string number(double value) { return QZControlCore::formatSeconds(value); }

}  // namespace

SimulatorHIDGestureError SimulatorHIDGestureError::outOfRange() {
  return SimulatorHIDGestureError("The gesture is out of range: it would take more than " +
                                  std::to_string(Event::maximumGestureSteps) + " steps");
}

Event Event::touch(SimulatorHIDDirection direction, double x, double y) {
  return touchAt(direction, x, y, SimulatorHIDEdge::none);
}

Event Event::tapAt(double x, double y) {
  return composite({touch(SimulatorHIDDirection::down, x, y), touch(SimulatorHIDDirection::up, x, y)});
}

Event Event::tapAt(double x, double y, double duration) {
  return composite({touch(SimulatorHIDDirection::down, x, y), delay(duration), touch(SimulatorHIDDirection::up, x, y)});
}

Event Event::shortButtonPress(SimulatorHIDButton button) {
  return composite(
      {Event(Button{SimulatorHIDDirection::down, button}), Event(Button{SimulatorHIDDirection::up, button})});
}

// Each key is released before the next goes down, so the codes never form a chord; an empty list
// gives an empty Composite.
Event Event::shortKeyPressSequence(const std::vector<std::uint32_t>& keyCodes) {
  std::vector<Event> events;
  for (auto code : keyCodes) {
    events.push_back(Event(Keyboard{SimulatorHIDDirection::down, code}));
    events.push_back(Event(Keyboard{SimulatorHIDDirection::up, code}));
  }
  return composite(std::move(events));
}

Event Event::remoteButton(SimulatorHIDRemoteButton button) {
  return composite({Event(RemoteButton{SimulatorHIDDirection::down, button}),
                    Event(RemoteButton{SimulatorHIDDirection::up, button})});
}

// Travelling 100 with delta 10 gives n = 10. Eleven samples in the loop and one more after it
// carry a delay each, so twelve delays of duration / 12 add up to duration.
Event Event::swipe(double xStart, double yStart, double xEnd, double yEnd, double delta, double duration,
                   SimulatorHIDEdge edge) {
  auto n = stepCount(xStart, yStart, xEnd, yEnd, delta);
  double dx = (xEnd - xStart) / static_cast<double>(n), dy = (yEnd - yStart) / static_cast<double>(n);
  double d = duration / static_cast<double>(n + 2);
  std::vector<Event> events;
  for (std::int64_t i = 0; i <= n; ++i) {
    events.push_back(touchAt(SimulatorHIDDirection::down, xStart + dx * i, yStart + dy * i, edge));
    events.push_back(delay(d));
  }
  // Repeats the end point, so the finger rests there before the lift. Removing this pair would
  // mean changing the n + 2 in the delay's divisor.
  events.push_back(touchAt(SimulatorHIDDirection::down, xStart + dx * n, yStart + dy * n, edge));
  events.push_back(delay(d));
  events.push_back(touchAt(SimulatorHIDDirection::up, xEnd, yEnd, edge));
  return composite(std::move(events));
}

Event Event::edgeSwipe(SimulatorHIDEdge edge, SimulatorHIDPoint screen, double duration, double delta) {
  double w = screen.x, h = screen.y, f = edgeSwipeTravelFraction;
  // Both ends start at the centre, which SimulatorHIDEdge::none keeps: a swipe of zero distance,
  // made in one step.
  SimulatorHIDPoint start{w * 0.5, h * 0.5}, end{w * 0.5, h * 0.5};
  switch (edge) {
    case SimulatorHIDEdge::top:
      start = {w * 0.5, 1};
      end = {w * 0.5, h * f};
      break;
    case SimulatorHIDEdge::left:
      start = {1, h * 0.5};
      end = {w * f, h * 0.5};
      break;
    case SimulatorHIDEdge::bottom:
      // Starts one unit inside the screen and travels upwards: with h = 800 the first touch is at
      // y = 799.
      start = {w * 0.5, h - 1};
      end = {w * 0.5, h - h * f};
      break;
    case SimulatorHIDEdge::right:
      start = {w - 1, h * 0.5};
      end = {w - w * f, h * 0.5};
      break;
    case SimulatorHIDEdge::none:
      break;
  }
  return swipe(start.x, start.y, end.x, end.y, delta, duration, edge);
}

// Takes pressDuration + duration + releaseDuration in total, as only the n moves share duration.
Event Event::drag(double xStart, double yStart, double xEnd, double yEnd, double delta, double pressDuration,
                  double duration, double releaseDuration) {
  auto n = stepCount(xStart, yStart, xEnd, yEnd, delta);
  double dx = (xEnd - xStart) / static_cast<double>(n), dy = (yEnd - yStart) / static_cast<double>(n);
  double s = duration / static_cast<double>(n);
  std::vector<Event> events{touch(SimulatorHIDDirection::down, xStart, yStart), delay(pressDuration)};
  // Starts at 1 because the touch at the start point is already in the list; i = n lands on the
  // end.
  for (std::int64_t i = 1; i <= n; ++i) {
    events.push_back(touch(SimulatorHIDDirection::down, xStart + dx * i, yStart + dy * i));
    events.push_back(delay(s));
  }
  events.push_back(delay(releaseDuration));
  events.push_back(touch(SimulatorHIDDirection::up, xEnd, yEnd));
  return composite(std::move(events));
}

Event Event::swipe(double xStart, double yStart, double xEnd, double yEnd, double delta, double duration,
                   SimulatorHIDEdge edge, SimulatorHIDPoint interface) {
  // With extent 400, -20 becomes 0 and 450 becomes 400. The inner max keeps the upper bound from
  // falling below 0 when the extent is negative.
  auto inside = [&](double value, double extent) { return std::min(std::max(value, 0.0), std::max(extent, 0.0)); };
  // Steps are counted from the clamped ends, so a shortened path may get fewer samples over the
  // same duration.
  return swipe(inside(xStart, interface.x), inside(yStart, interface.y), inside(xEnd, interface.x),
               inside(yEnd, interface.y), delta, duration, edge);
}

// With 3 steps the samples lie at 1/4, 2/4 and 3/4 of the way, between the began and ended events
// at the two ends; four delays of duration / 4 separate these five events.
Event Event::pan(SimulatorTrackpadPoint from, SimulatorTrackpadPoint to, std::int64_t steps, double duration) {
  auto n = boundedSteps(static_cast<double>(steps));
  double d = duration / static_cast<double>(n + 1);
  std::vector<Event> events{Event(Trackpad{SimulatorTrackpadPhase::began, from})};
  for (std::int64_t i = 1; i <= n; ++i) {
    double t = static_cast<double>(i) / static_cast<double>(n + 1);
    auto p = SimulatorTrackpadPoint::make(from.x() + (to.x() - from.x()) * t, from.y() + (to.y() - from.y()) * t);
    events.push_back(delay(d));
    // make() yields nothing for a point outside 0..1, and the start point then stands in.
    events.push_back(Event(Trackpad{SimulatorTrackpadPhase::changed, p.value_or(from)}));
  }
  events.push_back(delay(d));
  events.push_back(Event(Trackpad{SimulatorTrackpadPhase::ended, to}));
  return composite(std::move(events));
}

// From radius 100 at scale 2 the target is 200, so n = 10 and the radius grows by 10 a step, with
// twelve delays of duration / 12. A scale between 0 and 1 draws the fingers together by the same
// formula.
Event Event::pinchAt(double x, double y, double scale, double duration, double radius) {
  double r = radius, R = scale * radius;
  auto n = boundedSteps(std::fabs(R - r) / 10.0);
  // At scale 1 the radius does not change and the count would be 1; this guarantees two samples.
  if (n < 2) n = 2;
  double d = duration / static_cast<double>(n + 2);
  // The fingers sit at height y, rho to either side of x, so their midpoint stays on (x, y)
  // throughout.
  auto fingers = [x, y](SimulatorHIDDirection direction, double rho) {
    return Event(TwoFingerTouch{direction, {x - rho, y}, {x + rho, y}});
  };
  std::vector<Event> events{fingers(SimulatorHIDDirection::down, r), delay(d)};
  for (std::int64_t i = 1; i <= n; ++i) {
    events.push_back(
        fingers(SimulatorHIDDirection::down, r + (R - r) * static_cast<double>(i) / static_cast<double>(n)));
    events.push_back(delay(d));
  }
  events.push_back(fingers(SimulatorHIDDirection::down, R));
  events.push_back(delay(d));
  events.push_back(fingers(SimulatorHIDDirection::up, R));
  return composite(std::move(events));
}

std::string Event::logDescription(SimulatorHIDEventLogging logging) const {
  bool detailed = logging == SimulatorHIDEventLogging::detailed;
  // Carries the original logging value beside the flag because nested events go back through
  // logDescription(), which takes it.
  struct Visitor {
    bool detailed;
    SimulatorHIDEventLogging logging;
    std::string operator()(const Touch& t) const {
      if (!detailed) return "Touch <hidden>";
      std::string text = "Touch " + name(t.direction) + " at (" + number(t.x) + "," + number(t.y);
      return t.edge == SimulatorHIDEdge::none ? text + ")" : text + ") from the " + name(t.edge) + " edge";
    }
    std::string operator()(const Button& b) const {
      return detailed ? "Button " + name(b.button) + " " + name(b.direction) : "Button <hidden>";
    }
    std::string operator()(const RemoteButton& b) const {
      return detailed ? "Remote " + name(b.button) + " " + name(b.direction) : "Remote <hidden>";
    }
    std::string operator()(const Keyboard& k) const {
      return detailed ? "Keyboard Code=" + std::to_string(k.keyCode) + " " + name(k.direction) : "Key <hidden>";
    }
    std::string operator()(const TwoFingerTouch& t) const {
      if (!detailed) return "TwoFingerTouch <hidden>";
      return "TwoFingerTouch " + name(t.direction) + " at (" + number(t.finger1.x) + "," + number(t.finger1.y) + ") (" +
             number(t.finger2.x) + "," + number(t.finger2.y) + ")";
    }
    std::string operator()(const Trackpad& t) const {
      if (!detailed) return "Trackpad <hidden>";
      return "Trackpad " + name(t.phase) + " at (" + number(t.point.x()) + "," + number(t.point.y()) + ")";
    }
    // Prints in both modes, since a delay holds timing but no coordinates or keys.
    std::string operator()(const Delay& d) const { return "Delay for " + number(d.seconds); }
    std::string operator()(const Composite& c) const {
      std::string text = "Composite [";
      for (std::size_t i = 0; i < c.events.size(); ++i) {
        if (i) text += ", ";
        // Passes the mode on, so a hidden Composite still shows the kinds and number of its events
        // but not their contents.
        text += c.events[i].logDescription(logging);
      }
      return text + "]";
    }
  };
  return std::visit(Visitor{detailed, logging}, value_);
}

}  // namespace QZSimulatorControl

/*
 * Turns requests into calls on a Device: input becomes SimulatorHIDEvents for Device::send, while
 * the rest call the Device directly. Parameters are checked before the input is sent, and a
 * failure throws before the reply, so a request is not answered as done when it was not. Gestures
 * of several steps are gathered into one composite event and sent whole, under a single hold of
 * the input lock. Those that take time by design first extend the request's time. Nothing is kept
 * here between requests; the edge of a stroke in progress and the orientation live in the Device.
 */
#include "plaxon-sim/DeviceOperations.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "QZSimulatorControl/hid/SimulatorHIDError.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Dispatcher.hpp"
#include "plaxon-sim/Keymap.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Registry.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/SurfacePort.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim::DeviceOperations {
namespace {

using nlohmann::json;
using QZSimulatorControl::SimulatorHIDDirection;
using QZSimulatorControl::SimulatorHIDEvent;
using QZSimulatorControl::SimulatorHIDPoint;

/// The most times one "key" request presses its key.
constexpr double keyRepeatLimit = 20;

SimulatorHIDEvent touchAt(SimulatorHIDDirection direction, double x, double y, SimulatorHIDEdge edge) {
  return SimulatorHIDEvent(SimulatorHIDEvent::Touch{direction, x, y, edge});
}

SimulatorHIDEvent fingersAt(SimulatorHIDDirection direction, SimulatorHIDPoint first, SimulatorHIDPoint second) {
  return SimulatorHIDEvent(SimulatorHIDEvent::TwoFingerTouch{direction, first, second});
}

// Exactly numberLimit still passes; NaN and the infinities do not.
bool withinLimit(double value) { return std::isfinite(value) && std::fabs(value) <= numberLimit; }

std::shared_ptr<Device> device(const Request& request, const ServerContext& context) {
  return context.registry->device(request.string("udid"));
}

}  // namespace

// Refreshed first, so that the summary carries the turn the interface has now.
void describe(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  target->refreshOrientation();
  Wire::reply(request.id(), target->summary());
}

void attach(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  target->refreshOrientation();
  // The surfaces need a port to go to, so a server without the service refuses before the device
  // is attached.
  if (!context.surfaceService) throw HelperError::missing("--service");
  target->attach(context.surfaceService->port());
  Wire::reply(request.id(), target->summary());
}

void detach(const Request& request, const ServerContext& context) {
  device(request, context)->detach();
  Wire::reply(request.id(), nlohmann::json::object());
}

// A label outranks coordinates, and its reply tells the point that was tapped; a tap by
// coordinates already knows its point and gets an empty object.
void tap(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  if (auto label = request.optionalString("label")) {
    auto tapped = target->tap(*label);
    return Wire::reply(request.id(), {{"x", tapped.x}, {"y", tapped.y}});
  }
  auto [x, y] = point(request);
  auto duration = request.duration("duration");
  // Extended before the send, since send hands nothing over once the request is out of time and a
  // long hold would use that time up.
  if (duration) Waiting::extend(*duration);
  // A duration of 0 gives the same plain tap as no duration.
  target->send(duration && *duration > 0 ? SimulatorHIDEvent::tapAt(x, y, *duration) : SimulatorHIDEvent::tapAt(x, y));
  Wire::reply(request.id(), json::object());
}

// One step of a stroke that spans several requests. Each phase but "up" is sent as a touch down,
// moves included. The Device keeps the edge chosen at the first step and forgets it at "up", so a
// stroke that began at a screen edge keeps that edge as it moves inward.
void touch(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  auto [x, y] = point(request);
  bool lifting = request.string("phase") == "up";
  auto edge = target->edgeForStrokeAt({x, y}, lifting);
  target->send(touchAt(lifting ? SimulatorHIDDirection::up : SimulatorHIDDirection::down, x, y, edge));
  Wire::reply(request.id(), json::object());
}

void swipe(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  auto [x, y] = point(request);
  auto [x2, y2] = point(request, "x2", "y2");
  // Without a duration the swipe takes 0.3 s.
  auto duration = request.duration("duration").value_or(0.3);
  Waiting::extend(duration);
  // A swipe is complete in itself, so its edge comes from its starting point and the edge kept for
  // touch strokes stays as it is.
  auto edge = target->edgeStartingAt({x, y});
  target->send(SimulatorHIDEvent::swipe(x, y, x2, y2, SimulatorHIDEvent::defaultSwipeDelta, duration, edge));
  Wire::reply(request.id(), json::object());
}

// A one-finger stroke in a single send. Each sample's delay is waited before that sample: delays
// of 0, 0.1 and 0.1 s give down, delay, down, delay, down, up, six events in all.
void touchPath(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  auto samples = pathSamples(request, "points");
  // The first sample decides the edge for the whole path, the lift included; front() and back()
  // need at least one sample.
  auto edge = target->edgeStartingAt({samples.front().x, samples.front().y});
  SimulatorHIDEvent::Composite path;
  for (const auto& sample : samples) {
    Waiting::extend(sample.delay);
    if (sample.delay > 0) path.events.push_back(SimulatorHIDEvent(SimulatorHIDEvent::Delay{sample.delay}));
    path.events.push_back(touchAt(SimulatorHIDDirection::down, sample.x, sample.y, edge));
  }
  // The lift repeats the last position, so the path leaves no finger down for the input lock to
  // note.
  path.events.push_back(touchAt(SimulatorHIDDirection::up, samples.back().x, samples.back().y, edge));
  target->send(SimulatorHIDEvent(std::move(path)));
  Wire::reply(request.id(), {{"samples", samples.size()}});
}

// Like touchPath with two fingers, whose events carry no edge. All entries are checked while the
// path is built, so a bad one late in the list means that nothing is sent.
void touch2Path(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  // An absent list becomes null, which the next check reports in the same way as a list that is
  // malformed.
  const auto& entries = request.parameters().contains("points2") ? request.parameters()["points2"] : json();
  if (!entries.is_array() || entries.size() < 2 ||
      !std::all_of(entries.begin(), entries.end(), [](const json& entry) { return entry.is_object(); })) {
    throw HelperError::missing("points2");
  }
  SimulatorHIDEvent::Composite path;
  // Declared outside the loop because the lift at the end needs the last positions; at least two
  // entries are required, so they are set by then.
  SimulatorHIDPoint first, second;
  double total = 0;
  for (const auto& entry : entries) {
    std::optional<double> coordinates[4];
    const char* keys[4] = {"x1", "y1", "x2", "y2"};
    for (int i = 0; i < 4; ++i) {
      // A null coordinate counts as missing, while a value that is no number is reported as the
      // wrong type.
      if (entry.contains(keys[i]) && !entry[keys[i]].is_null()) {
        coordinates[i] = jsonNumber(entry[keys[i]]);
        if (!coordinates[i]) throw HelperError::wrongType("points2[].x1/y1/x2/y2", "a number");
      }
      if (!coordinates[i]) throw HelperError::missing("points2[].x1/y1/x2/y2");
    }
    for (const auto& coordinate : coordinates) {
      if (!withinLimit(*coordinate)) throw HelperError::outOfRange("points2[]", numberLimit);
    }
    double delay = sampleDelay(entry);
    total += delay;
    // The limit applies to the sum of the delays, not to each one; a sum equal to pathLimit is
    // still accepted.
    if (total > pathLimit) throw HelperError::pathTooLong();
    first = {*coordinates[0], *coordinates[1]};
    second = {*coordinates[2], *coordinates[3]};
    Waiting::extend(delay);
    if (delay > 0) path.events.push_back(SimulatorHIDEvent(SimulatorHIDEvent::Delay{delay}));
    path.events.push_back(fingersAt(SimulatorHIDDirection::down, first, second));
  }
  path.events.push_back(fingersAt(SimulatorHIDDirection::up, first, second));
  target->send(SimulatorHIDEvent(std::move(path)));
  Wire::reply(request.id(), {{"samples", entries.size()}});
}

void button(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  auto name = request.string("name");
  // Qualified because the operation's own name hides the function that maps the name to a button.
  auto pressed = PlaxonSim::button(name);
  try {
    target->send(SimulatorHIDEvent::shortButtonPress(pressed));
  } catch (const QZSimulatorControl::SimulatorHIDError& error) {
    // The HID daemon's transport has no Apple Pay usage: Apple Pay is a
    // double press of the side button there.
    if (pressed != QZSimulatorControl::SimulatorHIDButton::applePay ||
        error.kind() != QZSimulatorControl::SimulatorHIDError::Kind::notImplementedOnDTUHIDTransport)
      throw;
    auto side = SimulatorHIDEvent::shortButtonPress(QZSimulatorControl::SimulatorHIDButton::sideButton);
    // Both presses travel in one event, so no other server's input can come between them.
    target->send(SimulatorHIDEvent(SimulatorHIDEvent::Composite{{side, side}}));
  }
  Wire::reply(request.id(), json::object());
  // Lowercased so that "Lock" matches as well; the unsigned char parameter keeps tolower within
  // the range it accepts. The reply is already out, so the caller does not wait for the display to
  // be followed, and the detached thread's copy of target keeps the Device alive until that is
  // done.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "lock" || name == "side" || name == "apple-pay")
    std::thread([target] { target->followDisplayAfterPower(); }).detach();
}

void text(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  // What Keymap had to skip does not fail the request; it is reported in the reply.
  auto [typing, skipped] = Keymap::eventsTyping(request.string("text"));
  target->send(typing);
  Wire::reply(request.id(), {{"skipped", skipped}});
}

void key(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  auto name = request.string("name");
  auto stroke = Keymap::pressNamed(name);
  if (!stroke || stroke->empty()) throw HelperError::unknownKey(name);
  // The count is cut to a whole number, then held between 1 and the limit: 2.9 presses twice, 0
  // once, 50 twenty times.
  auto count = std::clamp(std::trunc(request.optionalNumber("count").value_or(1)), 1.0, keyRepeatLimit);
  SimulatorHIDEvent::Composite presses;
  for (int i = 0; i < static_cast<int>(count); ++i)
    presses.events.insert(presses.events.end(), stroke->begin(), stroke->end());
  target->send(SimulatorHIDEvent(std::move(presses)));
  Wire::reply(request.id(), {{"count", static_cast<int>(count)}});
}

// Device::rotate takes an orientation over a direction. Each direction but "left" means clockwise,
// and with neither given it also turns clockwise.
void rotate(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  std::optional<SimulatorDeviceOrientation> orientation;
  if (auto raw = request.optionalString("orientation"))
    orientation = QZSimulatorControl::simulatorDeviceOrientation(*raw);
  std::optional<bool> clockwise;
  if (auto direction = request.optionalString("direction")) clockwise = *direction != "left";
  target->rotate(clockwise, orientation);
  Wire::reply(request.id(), target->summary());
}

void setKeyboard(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  bool show = request.string("state") == "show";
  // The on-screen keyboard is hidden while a hardware one is connected, hence the inverted
  // setting. Each state but "show" hides it.
  target->setHardwareKeyboard(!show);
  Wire::reply(request.id(), {{"onScreenKeyboard", show}});
}

void inspect(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  target->refreshOrientation();
  std::optional<Point> at;
  if (auto x = request.optionalNumber("x")) {
    // Both coordinates are needed: an x without a y is ignored, and the request reads the marker
    // or the frontmost application instead.
    if (auto y = request.optionalNumber("y")) at = Point{*x, *y};
  }
  auto match = request.optionalString("match");
  auto marker = request.optionalString("marker");
  // Stays label when "match" is absent or is a word not listed below.
  MatchKey key = MatchKey::label;
  if (match == "value")
    key = MatchKey::value;
  else if (match == "role" || match == "type")
    key = MatchKey::role;
  else if (match == "id" || match == "identifier")
    key = MatchKey::uniqueID;
  // inspect returns finished JSON text, so it is passed on as it is.
  Wire::replyRaw(request.id(), target->inspect(at, marker, key));
}

void screenshot(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  // The capture is turned by the stored interface turn, so that has to be current first.
  target->refreshOrientation();
  auto path = request.string("path");
  Wire::reply(request.id(), target->screenshot(path));
}

}  // namespace PlaxonSim::DeviceOperations

// The Device's input side: the shared HID engine (kept per boot), points
// moved from interface to panel coordinates when the interface is turned,
// the screen edge of a touch stroke and the hardware-keyboard setting.
// Every send holds the device's input lock (InputLock), so strokes sent to
// one device by several servers never overlap, and lifts a finger that a
// server which is gone left down before the next stroke; nothing is handed
// over once its request is out of time.
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Timeout.hpp"
#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"
#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"
#include "QZSimulatorServices/settings/SimulatorPreferencesCommands.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/InputLock.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

using QZSimulatorControl::SimulatorHID;
using QZSimulatorControl::SimulatorHIDEvent;

namespace {

/// What a send does to the fingers on the screen.
struct Strokes {
  bool touches = false;
  /// Lifts the first finger the send presses.
  std::optional<SimulatorHIDEvent> firstPress;
  /// Lifts the finger the send leaves down at its end.
  std::optional<SimulatorHIDEvent> leftDown;
};

void follow(const SimulatorHIDEvent& event, Strokes& strokes) {
  if (const auto* members = event.subEvents()) {
    for (const auto& member : *members) follow(member, strokes);
    return;
  }
  std::optional<SimulatorHIDEvent> lift;
  bool down = false;
  if (const auto* touch = std::get_if<SimulatorHIDEvent::Touch>(&event.value())) {
    down = touch->direction == QZSimulatorControl::SimulatorHIDDirection::down;
    lift = SimulatorHIDEvent(
        SimulatorHIDEvent::Touch{QZSimulatorControl::SimulatorHIDDirection::up, touch->x, touch->y, touch->edge});
  } else if (const auto* two = std::get_if<SimulatorHIDEvent::TwoFingerTouch>(&event.value())) {
    down = two->direction == QZSimulatorControl::SimulatorHIDDirection::down;
    lift = SimulatorHIDEvent(
        SimulatorHIDEvent::TwoFingerTouch{QZSimulatorControl::SimulatorHIDDirection::up, two->finger1, two->finger2});
  } else {
    return;
  }
  strokes.touches = true;
  if (down && !strokes.firstPress) strokes.firstPress = lift;
  strokes.leftDown = down ? lift : std::nullopt;
}

}  // namespace

std::shared_ptr<SimulatorHID> Device::connectedHID() {
  noteBoot();
  std::int64_t generation;
  {
    std::lock_guard guard(lock_);
    if (hid_) return hid_;
    generation = generation_;
  }
  Waiting::on("its HID engine to connect");
  auto engine = simulator_->hid()->connect(Waiting::cancellation());
  std::lock_guard guard(lock_);
  if (generation_ != generation) throw HelperError::restarted(simulator_->udid());
  hid_ = engine;
  return engine;
}

bool Device::turnsPointsItself() {
  {
    std::lock_guard guard(lock_);
    if (turnsPoints_) return *turnsPoints_;
  }
  bool answer = false;
  if (coreDeviceReportsDisplays()) {
    auto displays = simulator_->displays();
    try {
      displays->configuration(displays->transitionSettling().timeout);
      answer = true;
    } catch (const std::exception&) {}
  }
  std::lock_guard guard(lock_);
  turnsPoints_ = answer;
  return answer;
}

void Device::send(const SimulatorHIDEvent& event) {
  auto cancel = Waiting::cancellation();
  auto engine = connectedHID();
  auto rotation = turn();
  auto delivered = rotation == Turn::upright || turnsPointsItself() ? event : onPanel(event, rotation, pointSize_);
  InputLock lock(simulator_->udid(), cancel);
  auto deliver = [&](const SimulatorHIDEvent& what) {
    engine->send(what, logger_, QZSimulatorControl::SimulatorHIDDrain::perEvent,
                 QZControlCore::DisplaySelection::active(), cancel, Waiting::gate());
  };
  Strokes strokes;
  follow(delivered, strokes);
  if (strokes.touches) {
    // A stroke never joins a finger that a server which is gone left down.
    if (auto lift = lock.strandedFinger()) {
      Waiting::on("its HID engine to lift a finger a plaxon-sim that is gone left down");
      Wire::log("lifting the finger that a plaxon-sim which is gone left down on " + simulator_->udid());
      deliver(*lift);
      lock.noteFinger(std::nullopt);
    }
    // Noted before it is pressed, so that it is lifted should this server die.
    if (strokes.firstPress) lock.noteFinger(strokes.firstPress);
  }
  Waiting::on("its HID engine to deliver the input");
  try {
    deliver(delivered);
  } catch (...) {
    // A failed send lifts what it pressed.
    if (strokes.firstPress) lock.noteFinger(std::nullopt);
    throw;
  }
  if (strokes.touches) lock.noteFinger(strokes.leftDown);
}

SimulatorHIDEdge Device::edgeForStrokeAt(Point point, bool lifting) {
  std::lock_guard guard(lock_);
  auto edge = strokeEdge_ ? *strokeEdge_ : gestureEdge(point, interface_.interfaceSize(pointSize_));
  if (lifting)
    strokeEdge_.reset();
  else
    strokeEdge_ = edge;
  return edge;
}

SimulatorHIDEdge Device::edgeStartingAt(Point point) const { return gestureEdge(point, interfaceSize()); }

void Device::setHardwareKeyboard(bool enabled) {
  // Each step only while the request is in time: one answered as failed
  // writes nothing afterwards.
  QZSimulatorServices::SimulatorPreferencesCommands(simulator_, [](const std::string& waitsFor,
                                                                   const std::function<void()>& step) {
    Waiting::on(waitsFor);
    Waiting::inTime(step);
  }).apply(QZSimulatorServices::SimulatorSetting::hardwareKeyboard(enabled));
}

}  // namespace PlaxonSim

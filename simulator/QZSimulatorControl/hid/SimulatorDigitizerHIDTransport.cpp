/*
 * Translates touches, hardware buttons and keys into digitizer, button and keyboard records and
 * sends them over one daemon connection. Each send holds the transport's lock from the translation
 * through the write and the barrier after it, so steps from several threads go out whole and in
 * the order in which the contact state changed. One-finger and two-finger contacts are tracked
 * separately, because the daemon wants start, position and end while callers only say down or up.
 */
#include "QZSimulatorControl/hid/SimulatorDigitizerHIDTransport.hpp"

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using QZControlCore::ProductFamily;

// Remote buttons travel as keyboard usages, the four directions taking 79 to 82 in the order
// right, left, down, up. A value outside the enum falls through the switch and gives 0.
std::uint32_t remoteButtonKeyUsage(SimulatorHIDRemoteButton button) {
  switch (button) {
    case SimulatorHIDRemoteButton::up:
      return 82;
    case SimulatorHIDRemoteButton::down:
      return 81;
    case SimulatorHIDRemoteButton::left:
      return 80;
    case SimulatorHIDRemoteButton::right:
      return 79;
    case SimulatorHIDRemoteButton::select:
      return 40;
    case SimulatorHIDRemoteButton::menu:
      return 41;
  }
  return 0;
}

// Without a device type the result is a default MainScreen, so callers must not assume a real
// panel size.
SimulatorScreenHIDTransport::MainScreen SimulatorScreenHIDTransport::mainScreenOf(const Simulator& simulator) {
  auto type = simulator.device()->deviceType();
  if (!type) return {};
  auto [width, height] = type->mainScreenSize();
  return {{width, height}, static_cast<float>(type->mainScreenScale())};
}

// Derives the event type from the previous state: down, down, up, down gives start, position, end,
// start. An up without an earlier down still gives end, and a repeated up gives end again.
DigitizerEventType DigitizerContactTracker::advance(SimulatorHIDDirection direction) {
  if (direction == SimulatorHIDDirection::up) {
    active = false;
    return DigitizerEventType::end;
  }
  if (active) return DigitizerEventType::position;
  active = true;
  return DigitizerEventType::start;
}

std::shared_ptr<SimulatorDigitizerHIDTransport> SimulatorDigitizerHIDTransport::connect(const Simulator& simulator,
                                                                                        std::stop_token cancel) {
  // Reads the process-wide timing at the time of the call. This step can block for the whole retry
  // sequence; the screen is looked up only after the daemon has answered.
  auto connection =
      SimulatorDTUHIDConnection::connect(SimulatorXPCConnector::simulator(simulator), serviceName,
                                         std::make_shared<TaskSleeper>(), DTUHIDTiming::process(), cancel);
  auto screen = mainScreenOf(simulator);
  return std::make_shared<SimulatorDigitizerHIDTransport>(connection, screen.size, screen.scale,
                                                          simulator.productFamily());
}

void SimulatorDigitizerHIDTransport::sendTouch(SimulatorHIDDirection direction, double x, double y,
                                               SimulatorHIDEdge edge,
                                               const std::optional<SimulatorHIDRoutedDisplay>& display,
                                               std::stop_token) {
  // Taken before the tracker is touched and kept until the barrier returns; otherwise two threads
  // could send a position ahead of its start.
  std::lock_guard guard(lock_);
  if (productFamily_ == ProductFamily::appleTV) throw SimulatorHIDError::touchUnsupportedOnAppleTV();
  // Normalising comes before the tracker advances, so a throw here leaves the contact state
  // unchanged.
  auto point = normalised({x, y}, display);
  auto type = contact_.advance(direction);
  // The point is given in the unrotated panel, so the edge has to be turned back to match it.
  // Without a routed display there is no rotation to undo and the edge is used as given.
  auto mapped = display ? display->geometry().unrotatedEdge(edge) : edge;
  sendDigitizer(
      {{point.x, point.y}, std::nullopt, type, static_cast<std::uint64_t>(mapped), display ? display->target() : 0});
}

void SimulatorDigitizerHIDTransport::sendTwoFingerTouch(SimulatorHIDDirection direction, SimulatorHIDPoint finger1,
                                                        SimulatorHIDPoint finger2,
                                                        const std::optional<SimulatorHIDRoutedDisplay>& display,
                                                        std::stop_token) {
  std::lock_guard guard(lock_);
  if (productFamily_ == ProductFamily::appleTV) throw SimulatorHIDError::touchUnsupportedOnAppleTV();
  auto one = normalised(finger1, display);
  auto two = normalised(finger2, display);
  // Uses its own tracker, so a pinch begins with start even while a single-finger contact is down.
  auto type = twoFingerContact_.advance(direction);
  // The edge is fixed at 0, as a two-finger step has no edge argument.
  sendDigitizer({{one.x, one.y}, DigitizerPoint{two.x, two.y}, type, 0, display ? display->target() : 0});
}

void SimulatorDigitizerHIDTransport::sendDigitizer(const IndigoDigitizerEvent& event) { writeAndWait(event); }

void SimulatorDigitizerHIDTransport::sendButton(SimulatorHIDDirection direction, SimulatorHIDButton button,
                                                std::stop_token) {
  std::lock_guard guard(lock_);
  std::uint64_t usage = 0;
  // The switch has no default, which lets the compiler warn when a new button lacks a usage.
  switch (button) {
    case SimulatorHIDButton::applePay:
      throw SimulatorHIDError::notImplementedOnDTUHIDTransport(
          "sendButton(.applePay) — Apple Pay is a double side-button press, not a single HID usage; send two "
          ".sideButton presses instead");
    case SimulatorHIDButton::homeButton:
      usage = 0x40;
      break;
    case SimulatorHIDButton::lock:
    // Both names give the same usage, so the device cannot tell a lock press from a side button
    // press.
    case SimulatorHIDButton::sideButton:
      usage = 0x30;
      break;
    case SimulatorHIDButton::siri:
      usage = 0xCF;
      break;
    case SimulatorHIDButton::playPause:
      usage = 0xCD;
      break;
    case SimulatorHIDButton::volumeUp:
      usage = 0xE9;
      break;
    case SimulatorHIDButton::volumeDown:
      usage = 0xEA;
      break;
    case SimulatorHIDButton::eject:
      usage = 0xB8;
      break;
  }
  // Page 12 is the HID consumer page, which the usages above belong to. A full press takes two
  // calls, one down and one up.
  writeAndWait(IndigoButtonEvent{12, usage, hidButtonState(direction)});
}

void SimulatorDigitizerHIDTransport::sendKeyboard(SimulatorHIDDirection direction, std::uint32_t keyCode,
                                                  std::stop_token) {
  // Shares the lock with touches and buttons, so a key cannot slip in between another step's write
  // and its barrier.
  std::lock_guard guard(lock_);
  writeAndWait(IndigoKeyboardButtonEvent{keyCode, hidButtonState(direction)});
}

}  // namespace QZSimulatorControl

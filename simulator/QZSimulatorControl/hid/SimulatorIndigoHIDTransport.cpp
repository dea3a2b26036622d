/*
 * Turns touches, buttons, keys and trackpad steps into Indigo messages and sends them through one
 * shared client. A send method takes the lock, applies the refusals that concern it, normalises
 * any touch points against the screen or display, builds the message and hands it to the client.
 * The lock covers building and sending, so concurrent callers' messages go out one at a time.
 * Sending ends when the client accepts a message; delivery is awaited separately.
 */
#include "QZSimulatorControl/hid/SimulatorIndigoHIDTransport.hpp"

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDTransport.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using QZControlCore::ProductFamily;

std::shared_ptr<SimulatorIndigoHIDTransport> SimulatorIndigoHIDTransport::make(const Simulator& simulator) {
  auto client = SimulatorIndigoHIDClient::make(simulator.device());
  auto indigo = std::make_shared<SimulatorIndigoHID>();
  auto screen = mainScreenOf(simulator);
  // The version is read once here, so the suppression choice is fixed for the transport's
  // lifetime.
  return std::make_shared<SimulatorIndigoHIDTransport>(client, indigo, screen.size, screen.scale,
                                                       isModernCoreSimulator(loadedCoreSimulatorVersion()),
                                                       simulator.productFamily());
}

// Apple TV is tested first, so it gets the touch error even when legacy input is suppressed as
// well.
void SimulatorIndigoHIDTransport::checkTouch() const {
  if (productFamily_ == ProductFamily::appleTV) throw SimulatorHIDError::touchUnsupportedOnAppleTV();
  if (legacyInputSuppressed_) throw SimulatorHIDError::legacyInputSuppressed("Touch");
}

SimulatorHIDPoint SimulatorIndigoHIDTransport::normalise(
    SimulatorHIDPoint point, const std::optional<SimulatorHIDRoutedDisplay>& display) const {
  // A display that was explicitly selected is refused instead of having its touch sent to the
  // wrong screen; one that is present but not selected still supplies the geometry.
  if (display && display->isSelected()) {
    throw SimulatorDisplayInteractionError::unsupportedCapability("explicit display routing over Indigo");
  }
  return normalised(point, display);
}

void SimulatorIndigoHIDTransport::sendTouch(SimulatorHIDDirection direction, double x, double y, SimulatorHIDEdge edge,
                                            const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token) {
  std::lock_guard guard(lock_);
  checkTouch();
  auto point = normalise({x, y}, display);
  // The edge is mapped back to the unrotated display, as the message builder knows nothing of
  // rotation. Without a display it passes unchanged.
  auto mapped = display ? display->geometry().unrotatedEdge(edge) : edge;
  client_->send(indigo_->touchMessage(point, direction, mapped));
}

void SimulatorIndigoHIDTransport::sendTwoFingerTouch(SimulatorHIDDirection direction, SimulatorHIDPoint finger1,
                                                     SimulatorHIDPoint finger2,
                                                     const std::optional<SimulatorHIDRoutedDisplay>& display,
                                                     std::stop_token) {
  std::lock_guard guard(lock_);
  checkTouch();
  auto one = normalise(finger1, display);
  auto two = normalise(finger2, display);
  // The builder takes each finger as a pointer to two doubles, x then y.
  double first[2] = {one.x, one.y}, second[2] = {two.x, two.y};
  auto message = SimulatorIndigoHID::adopt(
      indigo_->messageForMouseNSEvent(first, second, 50, static_cast<unsigned long>(direction), 1.0, 1.0, 0));
  // The points are written over the builder's at slots 160 bytes apart: the first finger at 60 and
  // 220, the second at 380. The last write needs 380 + 16 = 396 bytes; setPoint skips a slot that
  // doesn't fit.
  message.setPoint(60, one);
  message.setPoint(220, one);
  message.setPoint(380, two);
  client_->send(message);
}

void SimulatorIndigoHIDTransport::sendButton(SimulatorHIDDirection direction, SimulatorHIDButton button,
                                             std::stop_token) {
  std::lock_guard guard(lock_);
  // Only suppression is checked, so buttons, like keys, are still sent on Apple TV.
  if (legacyInputSuppressed_) throw SimulatorHIDError::legacyInputSuppressed("Button");
  client_->send(indigo_->button(direction, button));
}

void SimulatorIndigoHIDTransport::sendKeyboard(SimulatorHIDDirection direction, std::uint32_t keyCode,
                                               std::stop_token) {
  std::lock_guard guard(lock_);
  if (legacyInputSuppressed_) throw SimulatorHIDError::legacyInputSuppressed("Keyboard");
  client_->send(SimulatorIndigoHID::adopt(
      indigo_->messageForKeyboardArbitrary(static_cast<std::int32_t>(keyCode), static_cast<std::int32_t>(direction))));
}

void SimulatorIndigoHIDTransport::sendTrackpad(SimulatorTrackpadPoint point, SimulatorTrackpadPhase phase,
                                               std::stop_token) {
  std::lock_guard guard(lock_);
  // No suppression check here, unlike the other senders: trackpad steps must still work where
  // legacy input is refused.
  client_->send(indigo_->trackpad({point.x(), point.y()}, phase));
}

}  // namespace QZSimulatorControl

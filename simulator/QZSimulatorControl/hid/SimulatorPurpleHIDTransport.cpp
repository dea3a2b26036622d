/*
 * Writes fixed-layout Mach messages for orientation and lock events and sends them to a port
 * looked up in the simulator. The message is built with its destination left at zero; the blocking
 * send, run on the serial queue, looks up the port, fills it in and releases it again afterwards.
 * Callers wait for the outcome and get failures as exceptions.
 */
#include "QZSimulatorControl/hid/SimulatorPurpleHIDTransport.hpp"

#include <cstring>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Mach.hpp"

namespace QZSimulatorControl {
namespace {

// With copy-send the kernel copies the send right, so the sender still holds its own and has to
// release it after the send.
constexpr std::uint32_t copySend = 19, sentSize = 108, messageID = 123;
constexpr std::uint32_t orientationEvent = 0x20032, lockEvent = 0x203F6;

// Offsets 0, 4, 8 and 20 are the Mach header's bits, size, destination port and id; the body
// starts at 24. The port at 8 stays 0 until sendBlocking knows it.
std::vector<std::uint8_t> header(std::uint32_t eventType) {
  std::vector<std::uint8_t> message(SimulatorPurpleHID::messageSize, 0);
  SimulatorPurpleHID::writeUInt32(copySend, message, 0);
  SimulatorPurpleHID::writeUInt32(sentSize, message, 4);
  SimulatorPurpleHID::writeUInt32(messageID, message, 20);
  SimulatorPurpleHID::writeUInt32(eventType, message, 24);
  return message;
}

}  // namespace

bool SimulatorPurpleHID::writeUInt32(std::uint32_t value, std::vector<std::uint8_t>& buffer, std::size_t offset) {
  // The offset is compared first because the unsigned subtraction would wrap for one past the end.
  // In a buffer of 112 bytes, offset 108 fits and 109 leaves only 3 bytes.
  if (offset > buffer.size() || buffer.size() - offset < 4) return false;
  // Lowest byte first: 0x20032 is stored as 32 00 02 00 in hex.
  for (int i = 0; i < 4; ++i) buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return true;
}

std::vector<std::uint8_t> SimulatorPurpleHID::orientationMessage(SimulatorHIDDeviceOrientation orientation) const {
  auto message = header(orientationEvent);
  writeUInt32(4, message, 72);
  writeUInt32(static_cast<std::uint32_t>(orientation), message, 76);
  return message;
}

std::vector<std::uint8_t> SimulatorPurpleHID::lockMessage() const { return header(lockEvent); }

SimulatorPurpleHIDTransport::SimulatorPurpleHIDTransport(SimulatorPurpleHID purple, std::weak_ptr<Simulator> simulator)
    : purple_(purple), sendQueue_(QZControlCore::SerialQueue::make(queueLabel)), simulator_(std::move(simulator)) {}

void SimulatorPurpleHIDTransport::sendOrientation(SimulatorHIDDeviceOrientation orientation) {
  send(purple_.orientationMessage(orientation), sendTimeoutMs);
}

void SimulatorPurpleHIDTransport::sendLockDevice() { send(purple_.lockMessage(), sendTimeoutMs); }

void SimulatorPurpleHIDTransport::send(const std::vector<std::uint8_t>& message, std::uint32_t timeoutMs) {
  sendQueue_->perform([&] { sendBlocking(message, timeoutMs); });
}

void SimulatorPurpleHIDTransport::sendBlocking(std::vector<std::uint8_t> message, std::uint32_t timeoutMs) {
  // The strong pointer keeps the simulator alive until the send is over.
  auto simulator = simulator_.lock();
  if (!simulator) throw WeakTargetError::simulator();
  simplat::ErrorPtr error;
  auto port = simulator->device()->lookup("PurpleWorkspacePort", &error);
  if (port == 0) {
    throw SimulatorHIDError::purpleWorkspacePortUnavailable(error ? std::optional(error->localizedDescription)
                                                                  : std::nullopt);
  }
  // The message was taken by value, so the port goes into a private copy.
  SimulatorPurpleHID::writeUInt32(port, message, 8);
  std::uint32_t size;
  // The length comes from the header itself, so the two can't disagree: 108 bytes are sent and the
  // last 4 of the 112 stay behind.
  std::memcpy(&size, message.data() + 4, 4);
  // Without the time-out flag Mach ignores timeoutMs and a full port would block this queue
  // indefinitely.
  auto result =
      simplat::mach_msg(message.data(), simplat::MACH_SEND_MSG | simplat::MACH_SEND_TIMEOUT, size, 0, 0, timeoutMs, 0);
  // The looked-up send right is ours to give back.
  simplat::mach_port_deallocate(simplat::mach_task_self(), port);
  // The port has been released by now on success and failure alike; the errors below use its
  // number only as information.
  if (result == simplat::KERN_SUCCESS) return;
  auto detail = simplat::mach_error_string(result);
  if (result == simplat::MACH_SEND_TIMED_OUT) throw SimulatorHIDError::machSendTimedOut(port, timeoutMs, detail);
  throw SimulatorHIDError::machSendFailed(port, detail, result);
}

}  // namespace QZSimulatorControl

// SimulatorPurpleHIDTransport: fixed-layout Mach messages to the port
// registered as "PurpleWorkspacePort" in the simulator's bootstrap
// namespace (device orientation, lock), sent with a send time-out on a
// serial queue of its own so a full port never blocks the caller's pool.
// The port is looked up again for every send.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDError.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace QZSimulatorControl {

class Simulator;

/// Writes the messages: 112 zero bytes with little-endian 32-bit words.
struct SimulatorPurpleHID {
  static constexpr std::size_t messageSize = 112;
  /// False (and nothing written) when fewer than 4 bytes remain at `offset`.
  static bool writeUInt32(std::uint32_t value, std::vector<std::uint8_t>& buffer, std::size_t offset);
  std::vector<std::uint8_t> orientationMessage(SimulatorHIDDeviceOrientation orientation) const;
  std::vector<std::uint8_t> lockMessage() const;
};

class SimulatorPurpleHIDTransport {
 public:
  static constexpr const char* queueLabel = "com.zembra.QZSimulatorControl.purple-hid";
  static constexpr std::uint32_t sendTimeoutMs = 2000;

  SimulatorPurpleHIDTransport(SimulatorPurpleHID purple, std::weak_ptr<Simulator> simulator);
  void sendOrientation(SimulatorHIDDeviceOrientation orientation);
  void sendLockDevice();

 private:
  void send(const std::vector<std::uint8_t>& message, std::uint32_t timeoutMs);
  void sendBlocking(std::vector<std::uint8_t> message, std::uint32_t timeoutMs);

  SimulatorPurpleHID purple_;
  QZControlCore::QueuePtr sendQueue_;
  std::weak_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

// The legacy Indigo path through SimulatorKit: SimulatorIndigoHID finds the
// five message builders in the framework's executable and turns buttons,
// touches and trackpad steps into message bytes (rebuilding the one-finger
// touch message itself); SimulatorIndigoHIDClient owns the framework's
// legacy HID client for a device, hands it messages on its serial queue and
// counts the acknowledgements the framework reports later, so a caller can
// wait until everything sent so far was delivered. A message buffer that
// cannot be allocated fails the send with a HID error.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDError.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace simplat {
class SimDevice;
}

namespace QZSimulatorControl {

/// The C allocator by default; tests make it fail.
using IndigoAllocator = std::function<void*(std::size_t)>;
IndigoAllocator defaultIndigoAllocator();

/// Message bytes in a C allocation, freed with it.
class IndigoMessage {
 public:
  IndigoMessage(void* bytes, std::size_t size) : bytes_(static_cast<std::uint8_t*>(bytes), &std::free), size_(size) {}
  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::uint32_t word(std::size_t at) const;
  double real(std::size_t at) const;
  void setWord(std::size_t at, std::uint32_t value);
  void setPoint(std::size_t at, SimulatorHIDPoint point);

 private:
  std::unique_ptr<std::uint8_t, void (*)(void*)> bytes_;
  std::size_t size_;
};

class SimulatorIndigoHID {
 public:
  using ForButton = void* (*)(std::int32_t, std::int32_t, std::int32_t);
  using ForKeyboardArbitrary = void* (*)(std::int32_t, std::int32_t);
  using ForHIDArbitrary = void* (*)(std::int32_t, std::uint32_t, std::uint32_t, std::int32_t);
  using ForMouseNSEvent = void* (*)(const double*, const double*, std::uint32_t, unsigned long, double, double,
                                    std::uint32_t);
  using ForTrackpadMoveEvent = void* (*)(double, double, std::uint32_t);

  /// Finds the builders; throws the loader's error or simulatorKitUnavailable.
  explicit SimulatorIndigoHID(IndigoAllocator allocate = defaultIndigoAllocator());

  IndigoMessage button(SimulatorHIDDirection direction, SimulatorHIDButton button) const;
  /// The 320-byte one-finger message; `point` normalised to 0...1.
  IndigoMessage touchMessage(SimulatorHIDPoint point, SimulatorHIDDirection direction, SimulatorHIDEdge edge) const;
  IndigoMessage trackpad(SimulatorHIDPoint point, SimulatorTrackpadPhase phase) const;
  /// A builder's result as a message (its allocation's usable size);
  /// throws messageAllocationFailed for a null result.
  static IndigoMessage adopt(void* bytes);

  ForMouseNSEvent messageForMouseNSEvent = nullptr;
  ForKeyboardArbitrary messageForKeyboardArbitrary = nullptr;

 private:
  ForButton messageForButton_ = nullptr;
  ForHIDArbitrary messageForHIDArbitrary_ = nullptr;
  ForTrackpadMoveEvent messageForTrackpadMoveEvent_ = nullptr;
  IndigoAllocator allocate_;
};

/// The two messages of SimulatorKit's legacy HID client class.
class SimDeviceLegacyHIDClientMessaging {
 public:
  virtual ~SimDeviceLegacyHIDClientMessaging() = default;
  /// Takes the buffer (freeWhenDone); the completion runs on `queue` with
  /// the delivery error's text, if any. May raise PlatformException.
  virtual void sendWithMessage(void* message, QZControlCore::QueuePtr queue,
                               std::function<void(std::optional<std::string>)> completion) = 0;
};

class SimulatorIndigoHIDClient : public std::enable_shared_from_this<SimulatorIndigoHIDClient> {
 public:
  static constexpr const char* className = "SimulatorKit.SimDeviceLegacyHIDClient";
  static constexpr const char* queueLabel = "com.zembra.qzsimulatorcontrol.hid";

  /// The framework's client for the device; throws clientClassUnavailable,
  /// clientCreationFailed or the loader's error.
  static std::shared_ptr<SimulatorIndigoHIDClient> make(const std::shared_ptr<simplat::SimDevice>& device,
                                                        IndigoAllocator allocate = defaultIndigoAllocator());
  SimulatorIndigoHIDClient(std::shared_ptr<SimDeviceLegacyHIDClientMessaging> client, IndigoAllocator allocate);

  /// Returns once the client accepted the message (not once acknowledged).
  void send(const IndigoMessage& message);
  /// Returns once nothing is pending; throws the first delivery failure
  /// recorded since waiters were last released.
  void acknowledged(std::stop_token cancel = {});
  /// Drops the client; later sends fail with clientDisposed.
  void dispose();
  int pendingAcknowledgements() const;

 private:
  void settle(const std::optional<std::string>& failure);
  void releaseWaiters();

  QZControlCore::QueuePtr queue_;
  IndigoAllocator allocate_;
  // on queue_ only
  std::shared_ptr<SimDeviceLegacyHIDClientMessaging> client_;
  int pendingAcknowledgements_ = 0;
  std::optional<std::string> firstDeliveryFailure_;
  std::vector<std::shared_ptr<QZControlCore::AsyncEvent<void>>> acknowledgementWaiters_;
};

/// A delivery failure an acknowledgement reported.
class SimulatorIndigoDeliveryError : public SimulatorControlError {
 public:
  using SimulatorControlError::SimulatorControlError;
};

}  // namespace QZSimulatorControl

// SimulatorDigitizerHIDTransport: HID primitives as DTUHID messages to the
// simulator's digitizer service. Touches become digitizer events normalised
// to the unrotated panel, hardware buttons consumer-page button events, keys
// and remote buttons keyboard events; each send waits for an XPC barrier
// after its message. Trackpad steps are not part of it.
#pragma once

#include <memory>

#include "QZSimulatorControl/hid/SimulatorDTUHIDConnection.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDPrimitives.hpp"

namespace QZSimulatorControl {

/// Whether a contact of one kind is down.
struct DigitizerContactTracker {
  bool active = false;
  /// The event type of a step in `direction`, updating the state.
  DigitizerEventType advance(SimulatorHIDDirection direction);
};

class SimulatorDigitizerHIDTransport final : public SimulatorScreenHIDTransport {
 public:
  static constexpr const char* serviceName = "com.apple.coredevice.feature.remote.hid.digitizer";

  static std::shared_ptr<SimulatorDigitizerHIDTransport> connect(const Simulator& simulator,
                                                                 std::stop_token cancel = {});
  SimulatorDigitizerHIDTransport(std::shared_ptr<SimulatorDTUHIDConnection> connection, SimulatorSize mainScreenSize,
                                 float mainScreenScale, QZControlCore::ProductFamily productFamily)
      : SimulatorScreenHIDTransport(mainScreenSize, mainScreenScale, productFamily),
        connection_(std::move(connection)) {}

  void sendTouch(SimulatorHIDDirection direction, double x, double y, SimulatorHIDEdge edge,
                 const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token cancel) override;
  void sendTwoFingerTouch(SimulatorHIDDirection direction, SimulatorHIDPoint finger1, SimulatorHIDPoint finger2,
                          const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token cancel) override;
  void sendButton(SimulatorHIDDirection direction, SimulatorHIDButton button, std::stop_token cancel) override;
  void sendKeyboard(SimulatorHIDDirection direction, std::uint32_t keyCode, std::stop_token cancel) override;

  const std::shared_ptr<SimulatorDTUHIDConnection>& connection() const { return connection_; }

 private:
  void sendDigitizer(const IndigoDigitizerEvent& event);
  template <class Payload>
  void writeAndWait(const Payload& payload) {
    connection_->write(Payload::messageType, payload);
    connection_->channel()->sendBarrier();
  }

  std::shared_ptr<SimulatorDTUHIDConnection> connection_;
  DigitizerContactTracker contact_, twoFingerContact_;
};

}  // namespace QZSimulatorControl

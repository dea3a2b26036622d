// SimulatorIndigoHIDTransport: HID primitives as Indigo messages through
// SimulatorKit's legacy client. The negotiated transport below CoreSimulator
// 1155.4, the requested one, and on Apple TV the companion that carries
// trackpad steps. Made on 1155.4 or later it refuses touches, buttons and
// keys (legacy input is unreliable there) and only carries trackpad steps.
#pragma once

#include <memory>

#include "QZSimulatorControl/hid/SimulatorHIDPrimitives.hpp"
#include "QZSimulatorControl/hid/SimulatorIndigoHID.hpp"

namespace QZSimulatorControl {

class SimulatorIndigoHIDTransport final : public SimulatorScreenHIDTransport {
 public:
  /// Throws the errors of the SimulatorKit client and builders.
  static std::shared_ptr<SimulatorIndigoHIDTransport> make(const Simulator& simulator);
  SimulatorIndigoHIDTransport(std::shared_ptr<SimulatorIndigoHIDClient> client,
                              std::shared_ptr<SimulatorIndigoHID> indigo, SimulatorSize mainScreenSize,
                              float mainScreenScale, bool legacyInputSuppressed,
                              QZControlCore::ProductFamily productFamily)
      : SimulatorScreenHIDTransport(mainScreenSize, mainScreenScale, productFamily),
        client_(std::move(client)),
        indigo_(std::move(indigo)),
        legacyInputSuppressed_(legacyInputSuppressed) {}

  void sendTouch(SimulatorHIDDirection direction, double x, double y, SimulatorHIDEdge edge,
                 const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token cancel) override;
  void sendTwoFingerTouch(SimulatorHIDDirection direction, SimulatorHIDPoint finger1, SimulatorHIDPoint finger2,
                          const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token cancel) override;
  void sendButton(SimulatorHIDDirection direction, SimulatorHIDButton button, std::stop_token cancel) override;
  void sendKeyboard(SimulatorHIDDirection direction, std::uint32_t keyCode, std::stop_token cancel) override;
  void sendTrackpad(SimulatorTrackpadPoint point, SimulatorTrackpadPhase phase, std::stop_token cancel);
  void acknowledged(std::stop_token cancel) { client_->acknowledged(cancel); }

  const std::shared_ptr<SimulatorIndigoHIDClient>& client() const { return client_; }
  bool legacyInputSuppressed() const { return legacyInputSuppressed_; }

 private:
  SimulatorHIDPoint normalise(SimulatorHIDPoint point, const std::optional<SimulatorHIDRoutedDisplay>& display) const;
  void checkTouch() const;

  std::shared_ptr<SimulatorIndigoHIDClient> client_;
  std::shared_ptr<SimulatorIndigoHID> indigo_;
  bool legacyInputSuppressed_;
};

}  // namespace QZSimulatorControl

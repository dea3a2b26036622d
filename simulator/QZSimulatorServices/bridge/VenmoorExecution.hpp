// Carrying out bridge commands in a simulator: by the command's route, over
// the shared persistent guest or a one-shot guest staged as an application;
// as text output; and the guest's own command line run once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"
#include "QZSimulatorServices/bridge/AXBridgeTransport.hpp"
#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"

namespace QZSimulatorServices {

/// One guest per request, in "rpc" mode.
class VenmoorOneshotTransport {
 public:
  /// The longest request text a one-shot guest takes as its argument (the
  /// system's limit on one argument, terminating zero included).
  static constexpr std::size_t maximumArgumentBytes = 128 * 1024 - 1;

  explicit VenmoorOneshotTransport(std::shared_ptr<BridgeGuestLauncher> launcher) : launcher_(std::move(launcher)) {}
  std::pair<QZSimulatorBridgeProtocol::BridgeResult, std::int64_t> exchange(
      const QZSimulatorBridgeProtocol::BridgeRequest& request);

 private:
  std::shared_ptr<BridgeGuestLauncher> launcher_;
};

/// The accessibility transport that starts one guest per request.
class AXBridgeOneshotTransport final : public AXBridgeTransport {
 public:
  using AXBridgeTransport::send;
  explicit AXBridgeOneshotTransport(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator);
  explicit AXBridgeOneshotTransport(VenmoorOneshotTransport transport) : transport_(std::move(transport)) {}
  AXBridgeReply send(const QZSimulatorBridgeProtocol::BridgeAXRequest& request) override;

 private:
  VenmoorOneshotTransport transport_;
};

/// The command's result, whatever its exit code.
QZSimulatorBridgeProtocol::BridgeResult venmoor(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                                const QZSimulatorBridgeProtocol::BridgeCommand& command);
/// The command's reported output; a non-zero exit code is an error.
std::string runVenmoor(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                       const QZSimulatorBridgeProtocol::BridgeCommand& command);
/// "<service> <action> [arguments]" run once; its standard output.
std::string runVenmoor(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, const std::string& service,
                       const std::string& action, const std::vector<std::string>& arguments);

}  // namespace QZSimulatorServices

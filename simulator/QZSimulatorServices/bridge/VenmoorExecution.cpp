/*
 * Turns bridge commands into guest runs and puts their failures into one vocabulary. venmoor()
 * wraps a command in a request with a fresh UUID, lets route() choose the guest, and rewrites
 * AXBridgeError as VenmoorError; the first runVenmoor() builds on it and throws on a non-zero exit
 * code. The one-shot path passes the request as a command-line argument and reads the response
 * from standard output. The second runVenmoor() uses no envelope and runs the guest with plain
 * words.
 */
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorServices/bridge/VenmoorError.hpp"
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"

namespace QZSimulatorServices {

using namespace QZSimulatorBridgeProtocol;

std::pair<BridgeResult, std::int64_t> VenmoorOneshotTransport::exchange(const BridgeRequest& request) {
  // arguments[1] holds the encoded request. With the limit at 131071 bytes, a request of exactly
  // that size passes and one of 131072 is refused, because the terminating zero needs the last
  // byte.
  auto arguments = request.arguments();
  // Refused here rather than failing inside exec: the kernel takes no
  // single argument longer than this.
  if (arguments[1].size() > maximumArgumentBytes)
    throw AXBridgeError::guestFailure("the request is " + std::to_string(arguments[1].size()) + " bytes, over the " +
                                      std::to_string(maximumArgumentBytes) +
                                      "-byte limit of a one-shot guest's command line");
  auto output = launcher_->launch(arguments);
  std::string standardOutput(QZSimulatorControl::bytesView(output.standardOutput));
  std::string standardError(QZSimulatorControl::bytesView(output.standardError));
  // Without output there is no response to decode, so the exit code and standard error are all
  // that can be reported: exit code 1 with nothing on standard error gives "exit 1; no output".
  if (standardOutput.empty())
    throw AXBridgeError::guestFailure("exit " + std::to_string(output.exitCode) + "; " +
                                      VenmoorError::failureDetails(standardError, standardOutput));
  auto response = BridgeResponse::decode(standardOutput, request);
  // The response carries its own exit code, and the two must agree. A guest that reports 0 and
  // then dies with another code is treated as failed, although its response decoded.
  if (output.exitCode != response.result.exitCode)
    throw AXBridgeError::guestFailure("process exited with " + std::to_string(output.exitCode) + " after reporting " +
                                      std::to_string(response.result.exitCode));
  return {std::move(response.result), static_cast<std::int64_t>(standardOutput.size())};
}

AXBridgeOneshotTransport::AXBridgeOneshotTransport(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator)
    : transport_(std::make_shared<SimulatorBridgeGuestLauncher>(simulator, std::nullopt)) {}

// Works as VenmoorPersistentTransport::reply() does, but without a retry. The launcher reports a
// missing guest as VenmoorError, which is turned into AXBridgeError here so that accessibility
// callers see the same error from both transports.
AXBridgeReply AXBridgeOneshotTransport::send(const BridgeAXRequest& request) {
  auto envelope = BridgeRequest::make(command(request), makeBridgeUUID());
  try {
    auto [result, frameBytes] = transport_.exchange(envelope);
    return AXBridgeReply{accessibilityAnswer(result), frameBytes};
  } catch (const BridgeDecodingError& e) {
    throw AXBridgeReply::unparseable(e, request);
  } catch (const VenmoorError& e) {
    if (e.kind() == VenmoorError::Kind::binaryMissing) throw AXBridgeError::bridgeUnavailable();
    throw;
  }
}

// A non-zero exit code inside the result is returned, not thrown. The VenmoorError that the
// one-shot launcher throws for a missing guest is not an AXBridgeError, so it passes the handler
// below unchanged.
BridgeResult venmoor(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, const BridgeCommand& command) {
  auto request = BridgeRequest::make(command, makeBridgeUUID());
  auto where = route(command);
  try {
    if (where.oneShotBundleIdentity) {
      VenmoorOneshotTransport transport(
          std::make_shared<SimulatorBridgeGuestLauncher>(simulator, where.oneShotBundleIdentity));
      return transport.exchange(request).first;
    }
    return venmoorTransport(simulator, BridgeServiceScope::shared)->exchange(request, std::nullopt).first;
  } catch (const AXBridgeError& e) {
    // A guest failure contributes its bare detail, since transportFailed() adds the command's name
    // and its own wording; other kinds give their full description.
    if (e.kind() == AXBridgeError::Kind::guestFailure)
      throw VenmoorError::transportFailed(serviceAndAction(command), e.detail());
    if (e.kind() == AXBridgeError::Kind::bridgeUnavailable) throw VenmoorError::binaryMissing();
    throw VenmoorError::transportFailed(serviceAndAction(command), e.description());
  }
}

std::string runVenmoor(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, const BridgeCommand& command) {
  auto result = venmoor(simulator, command);
  auto text = result.reportedOutput();
  if (result.exitCode != 0) throw VenmoorError::commandFailed(serviceAndAction(command), result.exitCode, text);
  return text;
}

std::string runVenmoor(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, const std::string& service,
                       const std::string& action, const std::vector<std::string>& arguments) {
  auto guest = venmoorPath(*simulator);
  if (!guest) throw VenmoorError::binaryMissing();
  std::vector<std::string> all{service, action};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto output = SimulatorRuntimeToolCommands(simulator).run(*guest, all, {});
  std::string out(QZSimulatorControl::bytesView(output.standardOutput));
  // Standard output was converted before this test because a failure message may need both
  // streams.
  if (output.exitCode != 0)
    throw VenmoorError::commandFailed(
        service + " " + action, output.exitCode,
        VenmoorError::failureDetails(std::string(QZSimulatorControl::bytesView(output.standardError)), out));
  if (auto logger = simulator->logger()) logger->log("Venmoor " + service + " " + action + " completed successfully");
  // Output that is not valid UTF-8 becomes an empty string, so an empty return does not prove that
  // the guest printed nothing.
  return VenmoorError::isUTF8(out) ? out : std::string();
}

}  // namespace QZSimulatorServices

// BridgeServices: runs one bridge command against the service that owns it
// (Services.hpp, AccessibilityService.hpp) and returns its BridgeResult, or
// starts the stream of results of a streaming accessibility request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"
#include "QZSimulatorBridgeProtocol/BridgeResult.hpp"
#include "Venmoor/Support/BridgeAXRequestError.hpp"

namespace VenmoorSupport {

/// Results handed out one by one; `emit` returns false to stop.
class BridgeResultStream {
 public:
  virtual ~BridgeResultStream() = default;
  virtual void run(const std::function<bool(const QZSimulatorBridgeProtocol::BridgeResult&)>& emit) = 0;
  /// Callable from another thread while run blocks.
  virtual void cancel() = 0;
};

/// A started stream, or the finished result of one that failed to start.
struct BridgeStreamStart {
  std::variant<std::shared_ptr<BridgeResultStream>, QZSimulatorBridgeProtocol::BridgeResult> value;
};

namespace BridgeServices {

QZSimulatorBridgeProtocol::BridgeResult execute(const QZSimulatorBridgeProtocol::BridgeCommand& command);
/// Nothing for every command that does not stream.
std::optional<BridgeStreamStart> stream(const QZSimulatorBridgeProtocol::BridgeCommand& command);
/// Exit code 1 for a failure answer, else 0; the answer alone.
QZSimulatorBridgeProtocol::BridgeResult accessibilityResult(QZSimulatorBridgeProtocol::BridgeAXAnswer answer);
/// The result for a request error: its failure answer.
QZSimulatorBridgeProtocol::BridgeResult undecodedAccessibility(const BridgeAXRequestError& error);

}  // namespace BridgeServices

/// For request bytes that did not decode: the error of their accessibility
/// action, when they carry one ({"command":{"accessibility":{"action":…}}})
/// that does not decode or breaks a check.
std::optional<BridgeAXRequestError> accessibilityRequestError(std::string_view data);

}  // namespace VenmoorSupport

// AccessibilityService: the guest's single entry for accessibility work,
// as the bridge (BridgeServices), the socket server and the command line
// call it. Its implementation and everything below it (request parameters,
// the runtime and its client, tree reads, hit tests, writes, quiescence,
// device settings) live beside this header and in Venmoor/Runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "Venmoor/Support/BridgeAXRequestError.hpp"

namespace VenmoorSupport {

/// A stream of accessibility answers ("quiet", "settings-observe").
class AccessibilityAnswerStream {
 public:
  virtual ~AccessibilityAnswerStream() = default;
  /// The stream produced a failure answer.
  virtual bool failed() const = 0;
  /// Runs on the calling thread, handing each answer to `emit` until the
  /// stream ends, is cancelled, or `emit` returns false.
  virtual void run(const std::function<bool(const QZSimulatorBridgeProtocol::BridgeAXAnswer&)>& emit) = 0;
  /// Stops a running stream; callable from any thread.
  virtual void cancel() = 0;
};

/// A started stream, or the failure that kept it from starting.
struct AccessibilityStreamStart {
  std::variant<std::shared_ptr<AccessibilityAnswerStream>, QZSimulatorBridgeProtocol::BridgeAXFailure> value;
};

/// Writes one encoded answer (the writer adds the line end); false when the
/// write failed.
using AccessibilityResponseWriter = std::function<bool(std::string_view bytes)>;

namespace AccessibilityService {

/// The one answer to a request; never throws.
QZSimulatorBridgeProtocol::BridgeAXAnswer handleRequest(const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
/// The failure for a request that did not decode or broke a check.
QZSimulatorBridgeProtocol::BridgeAXFailure failure(const BridgeAXRequestError& error);
/// A stream for "quiet" and "settings-observe"; nothing for one-shot requests.
std::optional<AccessibilityStreamStart> stream(const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
/// The command line's "accessibility <verb> [flags]": prints one line per
/// answer through `writeResponse`; returns the exit status.
std::int32_t handleAction(const std::string& verb, const std::vector<std::string>& arguments,
                          const AccessibilityResponseWriter& writeResponse);
/// Loads the accessibility runtime ahead of the first request (the socket
/// server calls it before it serves).
void prepareRuntime();

}  // namespace AccessibilityService

}  // namespace VenmoorSupport

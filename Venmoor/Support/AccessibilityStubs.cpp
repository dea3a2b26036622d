// Stand-ins for AccessibilityService until the accessibility runtime is in:
// every request fails with a clear "not available" text.
#include "Venmoor/Support/AccessibilityService.hpp"

#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport::AccessibilityService {

using namespace QZSimulatorBridgeProtocol;

namespace {
// Defines the same five functions in the same namespace as the working service, so a program links
// one source or the other, not both.
constexpr const char* unavailable = "accessibility is not available in this guest";

BridgeAXFailure unavailableFailure() {
  BridgeAXFailure failure;
  failure.message = unavailable;
  failure.kind = BridgeAXWire::ErrorKind::capabilityUnavailable;
  return failure;
}
}  // namespace

BridgeAXAnswer handleRequest(const BridgeAXRequest&) { return BridgeAXAnswer{unavailableFailure()}; }

BridgeAXFailure failure(const BridgeAXRequestError&) {
  BridgeAXFailure failure;
  failure.message = "the request does not decode";
  failure.kind = BridgeAXWire::ErrorKind::badRequest;
  return failure;
}

std::optional<AccessibilityStreamStart> stream(const BridgeAXRequest& request) {
  // Keeps the contract of stream(): a one-shot request still gets nothing, and the caller moves on
  // to handleRequest, which gives the same failure.
  if (!request.isStreaming()) return std::nullopt;
  return AccessibilityStreamStart{unavailableFailure()};
}

std::int32_t handleAction(const std::string&, const std::vector<std::string>&, const AccessibilityResponseWriter&) {
  // The response writer is not called; the command line gets only a log entry and the failing
  // status.
  VenmoorPlatform::systemLog(std::string("[AccessibilityService] ") + unavailable);
  return 1;
}

void prepareRuntime() {}

}  // namespace VenmoorSupport::AccessibilityService

// The documents of the bridge between plaxon-sim and the guest: envelopes,
// commands, results and the accessibility requests, nodes and answers. A
// document either fails with the bridge's own error or decodes to a value
// whose encoding decodes to a value with the same encoding; a result's
// printed lines either come out or fail with the bridge's error.
#include <cstdint>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXNode.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"
#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"
#include "QZSimulatorBridgeProtocol/BridgeError.hpp"
#include "QZSimulatorBridgeProtocol/BridgeResult.hpp"
#include "QZSimulatorBridgeProtocol/CodingText.hpp"

namespace {

using namespace QZSimulatorBridgeProtocol;
using plaxon::fuzz::check;

template <class T>
void round_trip(std::string_view text, const char* what) {
  std::string once;
  try {
    once = toJSONText(fromJSONText<T>(text));
  } catch (const BridgeError&) {
    return;
  }
  try {
    check(toJSONText(fromJSONText<T>(once)) == once, what);
  } catch (const BridgeError& e) {
    std::fprintf(stderr, "%s\n", e.description().c_str());
    check(false, what);
  }
}

void envelopes(std::string_view text) {
  try {
    const auto request = BridgeRequest::decode(text);
    const auto again = BridgeRequest::decode(request.encoded());
    check(again == request, "request envelope round trip");
    try {
      const auto response = BridgeResponse::decode(text, request);
      check(BridgeResponse::decode(response.encoded(), request) == response, "response envelope round trip");
    } catch (const BridgeError&) {}
  } catch (const BridgeError&) {
    (void)BridgeRequest::identity(text);
  }
  const auto probe = BridgeRequest::make(BridgeCommand{}, "00000000-0000-0000-0000-000000000000");
  try {
    const auto response = BridgeResponse::decode(text, probe);
    check(BridgeResponse::decode(response.encoded(), probe) == response, "response round trip");
  } catch (const BridgeError&) {}
}

/// A result is printed as plaxon-sim prints it: its answers' lines, the
/// property lists of network configurations decoded on the way.
void printed(std::string_view text) {
  try {
    (void)fromJSONText<BridgeResult>(text).jsonLines();
  } catch (const BridgeError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = plaxon::fuzz::text(data, size);
  envelopes(text);
  round_trip<BridgeCommand>(text, "command round trip");
  round_trip<BridgeResult>(text, "result round trip");
  printed(text);
  round_trip<BridgeAXRequest>(text, "accessibility request round trip");
  round_trip<BridgeAXNode>(text, "accessibility node round trip");
  round_trip<BridgeAXAnswer>(text, "accessibility answer round trip");
  return 0;
}

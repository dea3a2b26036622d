/*
 * Gives the header's unwrapping templates a type name for their mismatch text and an AXBridgeError
 * for a failure payload. The name comes from the payload's position in the variant, the error from
 * the failure's kind, pid and message. failure() only returns the error; decode throws it.
 */
#include "QZSimulatorServices/bridge/AXBridgeResponse.hpp"

#include <array>

namespace QZSimulatorServices {

using namespace QZSimulatorBridgeProtocol;

std::string AXBridgeResponse::payloadTypeName(std::size_t index) {
  // The order must follow the alternatives of the answer's variant, since the index is all that
  // links them; at() throws std::out_of_range for an index past the last name.
  static constexpr std::array<std::string_view, 8> names = {
      "BridgeAXTreeResponse",     "BridgeAXHitTestResponse", "BridgeAXWriteResponse",   "BridgeAXSettingResponse",
      "BridgeAXDisplayInventory", "BridgeAXSettingSnapshot", "BridgeAXQuiescenceEvent", "BridgeAXFailure"};
  return std::string(names.at(index));
}

std::string AXBridgeResponse::payloadTypeName(const BridgeAXAnswer& answer) {
  return payloadTypeName(answer.value.index());
}

AXBridgeError AXBridgeResponse::failure(const BridgeAXFailure& failure, std::optional<std::int32_t> pid,
                                        std::optional<BridgeAXFrontmostMethod> method) {
  std::string message = failure.message ? *failure.message : "the guest reported a failure with no message";
  using Kind = BridgeAXWire::ErrorKind;
  // The pid the guest reports wins over the one the caller asked about.
  auto owner = failure.pid ? failure.pid : pid;
  if (failure.kind) {
    switch (*failure.kind) {
      case Kind::applicationUnavailable:
        return AXBridgeError::applicationUnavailable(owner);
      case Kind::applicationNotResponding:
        return AXBridgeError::applicationNotResponding(owner);
      case Kind::frontmostUnresolved:
        // This error needs a method, so a caller that passed none gets a guestFailure with the
        // same message.
        if (method) return AXBridgeError::frontmostUnresolved(*method, message);
        return AXBridgeError::guestFailure(message);
      case Kind::readerUnavailable:
        return AXBridgeError::readerUnavailable(message);
      case Kind::assertionFailed:
        return AXBridgeError::assertionFailed(message);
      default:
        break;
    }
  }
  // Reached with no kind or one not listed above; a caller's pid of 41 puts "pid 41: " before the
  // message.
  if (pid) return AXBridgeError::guestFailure("pid " + std::to_string(*pid) + ": " + message);
  return AXBridgeError::guestFailure(message);
}

AXDeviceSettingResponse AXDeviceSettingResponse::from(const BridgeAXAnswer& answer) {
  return {AXBridgeResponse::decode<BridgeAXSettingResponse>(answer, "device setting").enabled};
}

}  // namespace QZSimulatorServices

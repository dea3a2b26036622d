// Unwrapping a guest's accessibility answer into the one payload a caller
// expects: a failure answer becomes the AXBridgeError its kind names, a
// payload of another type a guestFailure naming both types. Also the state
// of a device accessibility setting read through the guest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "QZSimulatorServices/bridge/AXBridgeError.hpp"

namespace QZSimulatorServices::AXBridgeResponse {

/// The bare type name of the answer's payload ("BridgeAXTreeResponse", …).
std::string payloadTypeName(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer);
/// The bare type name of the payload case with this index.
std::string payloadTypeName(std::size_t index);

template <class T>
constexpr std::size_t payloadIndex() {
  using Case = QZSimulatorBridgeProtocol::BridgeAXAnswer::Case;
  return Case(std::in_place_type<T>).index();
}

/// The payload, or the failure; a payload of another type throws
/// guestFailure "<context>: the guest answered with X where T was expected".
template <class T>
std::variant<T, QZSimulatorBridgeProtocol::BridgeAXFailure> outcome(
    const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer, std::string_view context) {
  if (auto failure = std::get_if<QZSimulatorBridgeProtocol::BridgeAXFailure>(&answer.value)) return *failure;
  if (auto payload = std::get_if<T>(&answer.value)) return *payload;
  throw AXBridgeError::guestFailure(std::string(context) + ": the guest answered with " + payloadTypeName(answer) +
                                    " where " + payloadTypeName(payloadIndex<T>()) + " was expected");
}

/// The error for a guest-reported failure of a request about `pid` that
/// used `method`.
AXBridgeError failure(const QZSimulatorBridgeProtocol::BridgeAXFailure& failure, std::optional<std::int32_t> pid,
                      std::optional<QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod> method);

/// The payload; a failure answer throws failure(_, pid, method).
template <class T>
T decode(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer, std::string_view context,
         std::optional<std::int32_t> pid = std::nullopt,
         std::optional<QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod> method = std::nullopt) {
  auto result = outcome<T>(answer, context);
  if (auto payload = std::get_if<T>(&result)) return std::move(*payload);
  throw failure(std::get<QZSimulatorBridgeProtocol::BridgeAXFailure>(result), pid, method);
}

}  // namespace QZSimulatorServices::AXBridgeResponse

namespace QZSimulatorServices {

struct AXDeviceSettingResponse {
  bool enabled = false;
  /// Reads a setting answer (context "device setting"); failures map with
  /// neither pid nor method.
  static AXDeviceSettingResponse from(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer);
};

}  // namespace QZSimulatorServices

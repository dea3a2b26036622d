// Accessibility requests as named parameters: the command line's flags turn
// into a parameter dictionary (AXBridgeArguments), and a dictionary (or JSON
// bytes) turns into a BridgeAXRequest (AccessibilityParameters), applying the
// defaults, bounds and request errors of every parameter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "Venmoor/Support/BridgeAXRequestError.hpp"

namespace VenmoorSupport {

/// Parameter name → JSON value.
using AccessibilityParameterDictionary = nlohmann::json;

namespace AXBridgeArguments {
/// {"verb": action} plus one entry per known flag pair, converted by kind.
AccessibilityParameterDictionary request(const std::string& action, const std::vector<std::string>& arguments);
}  // namespace AXBridgeArguments

namespace AccessibilityParameters {
/// Throws BridgeAXRequestError at the first parameter that breaks a rule.
QZSimulatorBridgeProtocol::BridgeAXRequest request(const AccessibilityParameterDictionary& parameters);
/// Bytes that are not a JSON object throw unsupportedVerb with nothing found.
QZSimulatorBridgeProtocol::BridgeAXRequest request(std::string_view json);
/// How a parameter value is seen by the rules.
Found found(const nlohmann::json& value);
}  // namespace AccessibilityParameters

}  // namespace VenmoorSupport

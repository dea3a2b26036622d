// The two streaming accessibility requests: quiescence ("quiet") and device
// setting changes ("settings-observe"). Each start is absent for any other
// request.
#pragma once

#include <optional>

#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "Venmoor/Support/AccessibilityService.hpp"

namespace VenmoorSupport::AccessibilityService {

std::optional<AccessibilityStreamStart> quiescence(const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
std::optional<AccessibilityStreamStart> settings(const QZSimulatorBridgeProtocol::BridgeAXRequest& request);

}  // namespace VenmoorSupport::AccessibilityService

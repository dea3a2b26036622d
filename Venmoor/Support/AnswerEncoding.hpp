// One accessibility answer as the guest prints it outside a bridge
// response (the command line's accessibility output).
#pragma once

#include <string>

#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"

namespace VenmoorSupport {

/// The answer's compact JSON; when it cannot be encoded, logged and replaced
/// by the failure {"failure":{"reason":{"error":"response serialization failed"}}}.
std::string encoded(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer);

}  // namespace VenmoorSupport

/*
 * Turns an accessibility answer into JSON text, falling back to a fixed failure answer when
 * encoding throws.
 */
#include "Venmoor/Support/AnswerEncoding.hpp"

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

std::string encoded(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer) {
  try {
    return QZSimulatorBridgeProtocol::dumpJSON(QZSimulatorBridgeProtocol::encode(answer));
  } catch (const std::exception& error) {
    VenmoorPlatform::systemLog(
        std::string("[AccessibilityService] could not encode an answer, sending a failure instead: ") + error.what());
    // A ready-made literal, so the fallback needs no encoding that could throw again.
    return R"({"failure":{"reason":{"error":"response serialization failed"}}})";
  }
}

}  // namespace VenmoorSupport

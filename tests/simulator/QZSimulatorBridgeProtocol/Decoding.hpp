// Reads a value from JSON text and returns either its re-encoded text or
// the error's text, so tables can state both outcomes in one column.
#pragma once

#include <string>

#include "QZSimulatorBridgeProtocol/CodingText.hpp"

namespace QZSimulatorBridgeProtocol {

template <class T>
std::string readOutcome(const std::string& text) {
  try {
    return toJSONText(fromJSONText<T>(text));
  } catch (const BridgeError& e) {
    return "error: " + e.description();
  }
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace QZSimulatorBridgeProtocol

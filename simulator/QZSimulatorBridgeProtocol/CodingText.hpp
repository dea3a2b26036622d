// The definitions of toJSONText and fromJSONText, for the module's sources
// and tests (they need the full JSON library).
#pragma once

#include "QZSimulatorBridgeProtocol/Coding.hpp"
#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"

namespace QZSimulatorBridgeProtocol {

template <class T>
std::string toJSONText(const T& value) {
  return dumpJSON(encode(value));
}

template <class T>
T fromJSONText(std::string_view text) {
  Json document = parseJSON(text);
  T value{};
  decode(Reader(document, ""), value);
  return value;
}

}  // namespace QZSimulatorBridgeProtocol

// Declarations shared by the public headers of the module: every bridge
// type T has `Json encode(const T&)` and `void decode(const Reader&, T&)`
// (defined beside the type), and the text forms below build on them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace QZSimulatorBridgeProtocol {

using Json = nlohmann::json;
class Reader;

/// The value as compact JSON text with sorted keys.
template <class T>
std::string toJSONText(const T& value);
/// The value read from JSON text; BridgeDecodingError when it does not read.
template <class T>
T fromJSONText(std::string_view text);

}  // namespace QZSimulatorBridgeProtocol

// The socket server ("serve"): one client at a time on a Unix stream socket,
// one frame after another, streams until the client speaks or leaves; exits
// when nobody comes in time, when an exclusive client leaves, or on a
// "shutdown" request. BridgeServeOptions reads its options.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Venmoor/Support/BridgeRPC.hpp"

namespace VenmoorSupport {

namespace BridgeServeOptions {
/// The value after the first pair (scanned from position 0 in steps of 2)
/// whose first element is `flag`.
std::optional<std::string> firstValue(const std::string& flag, const std::vector<std::string>& options);
/// A whole decimal number above 0; a missing flag gives `fallback`, an
/// unusable value is logged and gives `fallback`.
std::optional<int> timeout(const std::vector<std::string>& options, const std::string& flag,
                           std::optional<int> fallback);
int idleTimeout(const std::vector<std::string>& options, int fallback);
std::optional<int> startupTimeout(const std::vector<std::string>& options);
bool exitOnDisconnect(const std::vector<std::string>& options);
}  // namespace BridgeServeOptions

namespace BridgeServer {

inline constexpr int defaultIdleTimeoutSeconds = 300;
inline constexpr int serveBacklog = 16;

int pollTimeoutMilliseconds(long long seconds);

std::int32_t serve(const std::string& socketPath, int idleTimeoutSeconds,
                   std::optional<int> initialClientTimeoutSeconds, bool exitOnDisconnect,
                   const std::function<void()>& prepareRuntime,
                   const std::function<BridgeSocketResponse(std::string_view)>& handleRequest);

/// The "serve" branch of the mode switch: the whole argument vector.
std::int32_t serveCommand(const std::vector<std::string>& arguments);

}  // namespace BridgeServer

}  // namespace VenmoorSupport

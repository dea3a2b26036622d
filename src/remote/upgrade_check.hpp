// The daemon's own tests on a WebSocket upgrade request, in their order:
// path, browser origin, presence of a pairing token, the token offered as a
// Sec-WebSocket-Protocol entry. Pure functions over header texts; the HTTP
// and WebSocket layer that reads the request and answers it lives in
// src/remote_relay. A refusal tells the peer only its status code; the text is
// for the daemon's log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote/origin.hpp"

namespace plaxon::remote {

/// The token entry is "plaxond." followed by the token.
inline constexpr std::string_view kTokenProtocolPrefix = "plaxond.";

/// What the check sees of a request: the target (path and query) and the
/// first value of each header it tests, none when missing or not printable.
struct UpgradeRequest {
  std::string target;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::optional<std::string> protocol;  ///< Sec-WebSocket-Protocol
};

/// Accept, echoing `protocol` as Sec-WebSocket-Protocol.
struct UpgradeAccept {
  std::string protocol;
};

/// Refuse with a bare status; `reason` goes to the log only.
struct UpgradeRefusal {
  unsigned status = 0;
  std::string reason;
};

using UpgradeVerdict = std::variant<UpgradeAccept, UpgradeRefusal>;

/// A header value as the checks take it: none when a byte is neither tab
/// nor 0x20-0x7E.
std::optional<std::string> printable_header(std::string_view value);

/// `origins` absent: a connection forwarded from the tailnet helper (Host
/// must not be loopback and must name the Origin's host; ports ignored).
/// Empty: the same-origin check against Host (port 80 when Host names none).
/// Otherwise the Origin must be one of `origins`.
bool origin_allowed(const std::vector<Origin>* origins, const std::optional<std::string>& origin,
                    const std::optional<std::string>& host);

/// The first entry of the comma-separated `header` equal to "plaxond." and
/// `token` (trimmed); the token bytes are compared in constant time.
std::optional<std::string> match_token_protocol(const std::optional<std::string>& header, std::string_view token);

/// The tests in order; the first that fails decides: 404 "no such path", 403
/// "origin not allowed", 401 "no pair.token on this host", 401 "bad or
/// missing pairing token", 400 "bad subprotocol".
UpgradeVerdict check_upgrade_request(const UpgradeRequest& request, const std::optional<std::string>& token,
                                     const std::vector<Origin>* origins);

}  // namespace plaxon::remote

// Browser origins allowed on the WebSocket listener: parsing an origin
// ("scheme://host[:port]", no path), its text form (port always written) and
// comma-separated lists of them. Also the host-and-port splitting and the
// loopback-host test that the upgrade checks share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "remote/text.hpp"

namespace plaxon::remote {

struct Origin {
  std::string scheme;  ///< "http", "https", "ws" or "wss"
  std::string host;    ///< ASCII letters lower-cased; IPv6 without brackets
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct HostPort {
  std::string host;  ///< ASCII letters lower-cased; may be empty
  std::optional<std::uint16_t> port;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

/// "host", "host:port", "[v6]" or "[v6]:port" (the caller trims). Errors
/// name the whole text: "{}: unterminated IPv6 literal", "{}: trailing junk
/// after the IPv6 literal", "{}: a bracket inside the host", "{}: invalid
/// port".
Result<HostPort> parse_host_port(std::string_view text);

/// A port: decimal digits, optionally after one "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

/// "localhost", an IPv4 address in 127.0.0.0/8, or ::1 in any IPv6 form.
bool is_loopback_host(std::string_view host);

/// One origin; the default port is 80 for http and ws, 443 for https and
/// wss. The error message is what the command line shows for --wss-origin.
Result<Origin> parse_origin(std::string_view text);

/// "{scheme}://{host}:{port}".
std::string format_origin(const Origin& origin);
std::vector<std::string> format_origins(const std::vector<Origin>& origins);

/// Splits at ",", trims, skips empty pieces; a piece that does not parse is
/// logged as "plaxond: ignoring origin from {source}: {message}" and left out.
std::vector<Origin> parse_origin_list(std::string_view text, std::string_view source, const LogSink& log);

}  // namespace plaxon::remote

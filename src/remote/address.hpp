// The WebSocket listen address: one IPv4 or IPv6 socket address, loopback
// only (127.0.0.0/8 or exactly ::1), default port 8790. parse_wss_addr is the
// value parser of --wss and the parser of PLAXOND_WSS and "wss.bind"; it never
// binds or connects, it only resolves host names.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace plaxon::remote {

inline constexpr std::uint16_t kDefaultWssPort = 8790;

struct WssAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  ///< network order; IPv4 uses the first 4
  std::uint16_t port = kDefaultWssPort;

  static WssAddress from_v4(in_addr addr, std::uint16_t port);
  static WssAddress from_v6(const in6_addr& addr, std::uint16_t port);

  /// "127.0.0.1" or "::1".
  std::string ip_text() const;
  /// "127.0.0.1:8790" or "[::1]:8790", as "wss.bind" holds it.
  std::string to_string() const;
  bool is_loopback() const;
  /// The address as a sockaddr for bind(); returns its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  friend bool operator==(const WssAddress&, const WssAddress&) = default;
};

/// Resolves "host:port" (split at the last ":") into socket addresses; the
/// error's message is the resolver's.
using Resolver = std::function<Result<std::vector<WssAddress>>(std::string_view host_port)>;

/// The system resolver (getaddrinfo).
Result<std::vector<WssAddress>> system_resolve(std::string_view host_port);

/// Errors: "expected an address like 127.0.0.1:8790", "cannot resolve {}: {}",
/// "{} resolves to no address", "{} is not loopback ({} is reachable from the
/// network). plaxond binds 127.0.0.0/8 or ::1 only; terminate TLS in front of
/// it with Tailscale Serve or Caddy."
Result<WssAddress> parse_wss_addr(std::string_view text, const Resolver& resolve = system_resolve);

}  // namespace plaxon::remote

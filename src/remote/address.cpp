/*
 * Turns listen-address text into a WssAddress, and a WssAddress back into text or a sockaddr.
 * parse_wss_addr tries a literal address with port, then a bare IP with the default port, then the
 * resolver it was given. Whichever reading succeeds, its addresses pass the same loopback check
 * before one is returned. IP bytes stay in network order throughout; the port is in host order
 * until to_sockaddr.
 */
#include "remote/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "remote/origin.hpp"
#include "remote/text.hpp"

namespace plaxon::remote {
namespace {

std::optional<WssAddress> literal_ip(const std::string& text, std::uint16_t port) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return WssAddress::from_v4(v4, port);
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return WssAddress::from_v6(v6, port);
  return std::nullopt;
}

// Only plain decimal digits, as a literal socket address writes its port.
std::optional<std::uint16_t> literal_port(std::string_view text) {
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  return parse_port(text);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<WssAddress> literal_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto port = literal_port(text.substr(close + 2));
    in6_addr v6;
    // For "[::1]:8790" close is 4: three characters from index 1 give "::1", and the port text
    // starts at index 6.
    const std::string ip(text.substr(1, close - 1));
    if (!port || inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
    return WssAddress::from_v6(v6, *port);
  }
  // A bare "::1" splits into ":" and "1" here and fails as IPv4, which leaves it to literal_ip.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = literal_port(text.substr(colon + 1));
  in_addr v4;
  const std::string ip(text.substr(0, colon));
  if (!port || inet_pton(AF_INET, ip.c_str(), &v4) != 1) return std::nullopt;
  return WssAddress::from_v4(v4, *port);
}

}  // namespace

WssAddress WssAddress::from_v4(in_addr addr, std::uint16_t port) {
  WssAddress out;
  // Network order puts the first octet in ip[0], which is_loopback tests. The other 12 bytes stay
  // zero, so equal addresses compare equal.
  std::memcpy(out.ip.data(), &addr, 4);
  out.port = port;
  return out;
}

WssAddress WssAddress::from_v6(const in6_addr& addr, std::uint16_t port) {
  WssAddress out;
  out.v6 = true;
  std::memcpy(out.ip.data(), &addr, 16);
  out.port = port;
  return out;
}

std::string WssAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string WssAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip_text(), port) : fmt::format("{}:{}", ip_text(), port);
}

bool WssAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  return std::memcmp(ip.data(), &in6addr_loopback, 16) == 0;
}

socklen_t WssAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, ip.data(), 4);
  return sizeof *sa;
}

Result<std::vector<WssAddress>> system_resolve(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const auto port = parse_port(host_port.substr(colon + 1));
  if (!port) return fail("invalid port value");
  const std::string host(host_port.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM says only that the cause is in errno, which must be read before another call
    // changes it.
    if (rc == EAI_SYSTEM) return fail(Error::errno_error(errno));
    return fail("{}", gai_strerror(rc));
  }
  std::vector<WssAddress> out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    // Other families are skipped, so the list can be empty even on success; parse_wss_addr turns
    // that into an error.
    if (ai->ai_family == AF_INET)
      out.push_back(WssAddress::from_v4(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, *port));
    else if (ai->ai_family == AF_INET6)
      out.push_back(WssAddress::from_v6(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, *port));
  }
  freeaddrinfo(list);
  return out;
}

Result<WssAddress> parse_wss_addr(std::string_view text, const Resolver& resolve) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return fail("expected an address like 127.0.0.1:8790");

  std::vector<WssAddress> candidates;
  if (auto literal = literal_socket_address(t)) {
    candidates.push_back(*literal);
  } else {
    std::string_view bare = t;
    if (bare.starts_with('[')) bare.remove_prefix(1);
    if (bare.ends_with(']')) bare.remove_suffix(1);
    if (auto ip = literal_ip(std::string(bare), kDefaultWssPort)) {
      candidates.push_back(*ip);
    } else {
      const auto colon = t.rfind(':');
      const bool one_colon = colon != std::string_view::npos && t.find(':') == colon;
      // "localhost:9000" goes through unchanged and "localhost" becomes "localhost:8790". The
      // default port is also appended when the part after the colon is no port or there are
      // several colons.
      const std::string host_port =
          one_colon && parse_port(t.substr(colon + 1)) ? std::string(t) : fmt::format("{}:{}", t, kDefaultWssPort);
      auto resolved = resolve(host_port);
      if (!resolved) return fail("cannot resolve {}: {}", t, resolved.error().to_string());
      candidates = std::move(*resolved);
      if (candidates.empty()) return fail("{} resolves to no address", t);
    }
  }
  for (const auto& c : candidates)
    if (!c.is_loopback())
      return fail(
          "{} is not loopback ({} is reachable from the network). plaxond binds 127.0.0.0/8 or ::1 only; "
          "terminate TLS in front of it with Tailscale Serve or Caddy.",
          t, c.ip_text());
  return candidates.front();
}

}  // namespace plaxon::remote

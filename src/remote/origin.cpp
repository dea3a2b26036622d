/*
 * Reads origins from text and writes them back in one normal form, so that equal origins compare
 * equal as plain structs. A list is cut at its commas, and each piece passes through parse_origin,
 * which checks the scheme, hands the remainder to parse_host_port and fills in a port if none was
 * written. parse_port and the loopback test stand alone and keep no state.
 */
#include "remote/origin.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "base/text.hpp"

namespace plaxon::remote {
namespace {

// Bytes outside A-Z are left as they are, whatever the locale, so UTF-8 sequences survive.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 655359 or less, so a long run of digits cannot
    // overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<HostPort> parse_host_port(std::string_view text) {
  std::string_view host, port_text;
  // Tells "host" from "host:": the second has a port that is empty, which is refused as invalid
  // rather than taken as no port.
  bool has_port = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("{}: unterminated IPv6 literal", text);
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return fail("{}: trailing junk after the IPv6 literal", text);
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      host = text;
    } else {
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  // A bracket belongs only around an IPv6 literal: "[[::1]" would read back
  // as another host once written.
  if (host.find_first_of("[]") != std::string_view::npos) return fail("{}: a bracket inside the host", text);
  HostPort out{lower_ascii(host), std::nullopt};
  if (has_port) {
    out.port = parse_port(port_text);
    if (!out.port) return fail("{}: invalid port", text);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  // An exact comparison: the host must already be lower-cased, as parse_host_port leaves it.
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

Result<Origin> parse_origin(std::string_view text) {
  // Trailing "/" go, but never into the "://" itself: "http://" keeps it and
  // is refused for its missing host.
  std::string_view t = trim_unicode(text);
  const auto sep = t.find("://");
  while (t.ends_with('/') && (sep == std::string_view::npos || t.size() > sep + 3)) t.remove_suffix(1);
  if (sep == std::string_view::npos) return fail("{} is not an origin (expected scheme://host)", t);
  Origin origin;
  origin.scheme = lower_ascii(t.substr(0, sep));
  std::uint16_t default_port;
  if (origin.scheme == "http" || origin.scheme == "ws")
    default_port = 80;
  else if (origin.scheme == "https" || origin.scheme == "wss")
    default_port = 443;
  else
    return fail("{}: only http, https, ws and wss origins are allowed", t);
  const auto rest = t.substr(sep + 3);
  if (rest.find('/') != std::string_view::npos) return fail("{}: an origin has no path", t);
  PLAXON_TRY_ASSIGN(auto host_port, parse_host_port(rest));
  if (host_port.host.empty()) return fail("{}: missing host", t);
  origin.host = std::move(host_port.host);
  origin.port = host_port.port.value_or(default_port);
  return origin;
}

std::string format_origin(const Origin& origin) {
  return fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port);
}

std::vector<std::string> format_origins(const std::vector<Origin>& origins) {
  std::vector<std::string> out;
  out.reserve(origins.size());
  for (const auto& o : origins) out.push_back(format_origin(o));
  return out;
}

std::vector<Origin> parse_origin_list(std::string_view text, std::string_view source, const LogSink& log) {
  std::vector<Origin> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const auto piece =
        trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      auto origin = parse_origin(piece);
      // A bad piece costs only itself; if all are bad, the caller gets an empty list, not an
      // error.
      if (origin)
        out.push_back(std::move(*origin));
      else if (log)
        log(fmt::format("plaxond: ignoring origin from {}: {}", source, origin.error().to_string()));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace plaxon::remote

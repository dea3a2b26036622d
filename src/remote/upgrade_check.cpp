/*
 * Decides on a WebSocket upgrade from header texts alone, keeping no state between calls. The
 * helpers turn an absent or unparsable Origin or Host into no value, and origin_allowed refuses
 * when a value it needs is missing. check_upgrade_request runs the tests in sequence, returns at
 * the first failure, and on success hands on the matched subprotocol entry to be echoed.
 */
#include "remote/upgrade_check.hpp"

#include "base/text.hpp"
#include "remote/text.hpp"

namespace plaxon::remote {
namespace {

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Every byte is visited whatever the earlier ones were; only the length
// (not secret) is decided early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::optional<Origin> offered_origin(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  const auto text = trim_unicode(*header);
  // "null" in any letter case counts as no origin, so it cannot reach the comparison with the
  // allowed list.
  if (text.empty() || ascii_iequals(text, "null")) return std::nullopt;
  auto origin = parse_origin(text);
  if (!origin) return std::nullopt;
  return *origin;
}

std::optional<HostPort> host_header(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  auto parsed = parse_host_port(trim_unicode(*header));
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool path_allowed(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target. "/ws?a=1" passes as "/ws",
  // while "/ws/" is refused.
  const auto path = target.substr(0, target.find('?'));
  return path == "/ws" || path == "/plaxon/ws";
}

}  // namespace

std::optional<std::string> printable_header(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(value);
}

bool origin_allowed(const std::vector<Origin>* origins, const std::optional<std::string>& origin,
                    const std::optional<std::string>& host) {
  const auto offered = offered_origin(origin);
  if (!offered) return false;
  if (origins && !origins->empty()) {
    // With a filled list the Host header is not consulted at all.
    for (const auto& allowed : *origins)
      if (allowed == *offered) return true;
    return false;
  }
  const auto parsed_host = host_header(host);
  if (!parsed_host) return false;
  const bool host_loopback = is_loopback_host(parsed_host->host);
  if (!origins) return !host_loopback && parsed_host->host == offered->host;
  if (host_loopback && !is_loopback_host(offered->host)) return false;
  // Host "box" fits an origin on box with port 80; "box:8080" needs port 8080.
  return parsed_host->host == offered->host && parsed_host->port.value_or(80) == offered->port;
}

std::optional<std::string> match_token_protocol(const std::optional<std::string>& header, std::string_view token) {
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    const auto comma = rest.find(',');
    const auto piece = trim_unicode(rest.substr(0, comma));
    // The prefix test comes first: it guarantees that substr starts within the piece and does not
    // throw.
    if (piece.starts_with(kTokenProtocolPrefix) &&
        constant_time_equal(piece.substr(kTokenProtocolPrefix.size()), token))
      return std::string(piece);
    if (comma == std::string_view::npos) return std::nullopt;
    // After a trailing comma the rest is empty, so one more round sees an empty piece and ends the
    // loop.
    rest.remove_prefix(comma + 1);
  }
}

UpgradeVerdict check_upgrade_request(const UpgradeRequest& request, const std::optional<std::string>& token,
                                     const std::vector<Origin>* origins) {
  if (!path_allowed(request.target)) return UpgradeRefusal{404, "no such path"};
  if (!origin_allowed(origins, request.origin, request.host)) return UpgradeRefusal{403, "origin not allowed"};
  if (!token) return UpgradeRefusal{401, "no pair.token on this host"};
  auto entry = match_token_protocol(request.protocol, *token);
  if (!entry) return UpgradeRefusal{401, "bad or missing pairing token"};
  // The entry goes back in a response header, so control bytes such as line ends must be refused
  // before it is accepted.
  if (!printable_header(*entry)) return UpgradeRefusal{400, "bad subprotocol"};
  return UpgradeAccept{std::move(*entry)};
}

}  // namespace plaxon::remote

// `plaxon pair`: the pairing token in "pair.token" (minted once, replaced by
// --rotate), the URL at which this machine's daemon is reachable, and the
// invite link that carries both with the host id. The QR rendering of the
// link is qr.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "remote/origin.hpp"

namespace plaxon::client {

/// 32 base64url characters from 24 bytes of /dev/urandom.
Result<std::string> new_pair_token();

/// The current token; "pair.token" is created first when missing. Several
/// minters racing publish one token through a hard link; every loser
/// returns the winner's.
Result<std::string> mint_pair_token();

/// Unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other byte
/// becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

/// "plaxon://device?url=…&token=…&host_id=…&proto=1".
std::string pair_link(std::string_view url, std::string_view token, std::string_view host_id);

/// "{scheme}://{host}/" with the scheme's default port, else with the port;
/// an IPv6 host in brackets.
std::string origin_url(const remote::Origin& origin);

/// `--url`, else the first origin of PLAXOND_WSS_ORIGIN, else the first of
/// "wss.origin", else the tailnet address of a running link in
/// "tailscale-status.json"; none when nothing gives one.
Result<std::optional<std::string>> reachable_url(const std::optional<std::string>& url);

Status pair_command(const PairArgs& args);

}  // namespace plaxon::client

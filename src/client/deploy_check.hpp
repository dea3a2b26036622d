// The daemon check of a deploy: does a daemon answer the session protocol on
// the target, and which build is it. On this machine through its socket
// (starting the daemon when none runs); on a remote host through the
// daemon's `stdio` subcommand over ssh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/deploy_target.hpp"
#include "paths/environment.hpp"

namespace plaxon::client {

struct DaemonAnswer {
  std::optional<std::string> version;
  std::uint32_t proto = 0;
  std::string host_id;
};

/// "<daemon> stdio" when the client sits beside the remote daemon, else
/// "PLAXOND_BIN=<daemon> <daemon> stdio".
std::string remote_check_command(const paths::Environment& env = paths::Environment::current());

/// Hello within 5 seconds on this machine's daemon, started when needed.
boost::asio::awaitable<Result<DaemonAnswer>> local_daemon_check();

/// Hello within 10 seconds through ssh; a failure carries the last line ssh
/// wrote to its standard error in parentheses.
boost::asio::awaitable<Result<DaemonAnswer>> remote_daemon_check(const std::string& host);

boost::asio::awaitable<Result<DaemonAnswer>> daemon_check(const DeployTarget& target);

}  // namespace plaxon::client

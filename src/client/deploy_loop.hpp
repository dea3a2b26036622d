// The deploy loop: find out what the target has, install this build where
// the target is behind (remote hosts only), have the running daemon hand
// over to the new binary (or stop), check that a daemon of at least this
// build answers, and put the previous binary back when none does. Every run
// starts from what the machine reports, so running it again recovers from
// any outcome. Progress lines go to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "client/deploy_report.hpp"
#include "client/deploy_target.hpp"
#include "client/reporting.hpp"

namespace plaxon::client {

struct DeployOptions {
  bool force = false;
  bool stage_only = false;
  bool handoff_only = false;
  std::optional<std::filesystem::path> bin;
  std::optional<std::string> target;
};

boost::asio::awaitable<Result<DeployReport>> deploy_daemon(const DeployTarget& target, std::string desired,
                                                           DeployOptions options);

/// The message of a `server handoff --json` answer, else its last line.
std::string handoff_message(std::string_view out);

/// `server deploy`: the pair check of --bin, the loop on this machine or on
/// `host`, the report printed; its status is the report's.
boost::asio::awaitable<Exit> run_server_deploy(const std::optional<std::string>& host, const ServerDeploy& args);

}  // namespace plaxon::client

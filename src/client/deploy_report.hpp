// The report a deploy ends in: where the node was left, printed as one text
// message or as JSON, and the exit status that follows from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "lifecycle/node_status.hpp"

namespace plaxon::client {

struct DeployCurrent {
  std::string version;  ///< announced in the hello; empty when none
  std::string host_id;
  std::optional<std::uint32_t> proto;
  bool newer = false;
  std::optional<std::string> client;
  bool client_failed = false;
};
struct DeployStaged {
  std::string version;
  std::optional<std::string> daemon;  ///< the version still running
  std::vector<lifecycle::SessionSummary> busy;
  std::optional<std::string> client;
};
struct DeployUnhealthy {
  std::string message;
  bool rolled_back = false;
};
struct DeployUnreachable {
  std::string message;
};
struct DeployFailed {
  std::string message;
};

using DeployState = std::variant<DeployCurrent, DeployStaged, DeployUnhealthy, DeployUnreachable, DeployFailed>;

struct DeployReport {
  std::string node;
  std::string desired;
  DeployState state;
};

/// Unreachable with the ssh line for an unreachable error, else failed with
/// the error and its causes.
DeployReport report_from_error(std::string node, std::string desired, const Error& error);

/// Two-space indented JSON and a line end.
std::string deploy_report_json(const DeployReport& report);
/// The one message and a line end.
std::string deploy_report_text(const DeployReport& report);
/// 0 current, 1 current with a failed client, 3 staged, 1 otherwise.
int deploy_exit_status(const DeployReport& report);

}  // namespace plaxon::client

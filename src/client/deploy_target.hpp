// The machine a deploy works on: this machine or a remote host over ssh.
// Each operation the deploy loop needs (running a shell line, the status
// probe, the words that run the client and the daemon there, the previous
// daemon binary) has one form per kind of machine; the install step for
// remote hosts lives in deploy_install.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "client/ssh.hpp"
#include "lifecycle/node_status.hpp"
#include "paths/environment.hpp"

namespace plaxon::client {

struct DeployTarget {
  std::optional<std::string> host;  ///< none: this machine

  bool is_local() const { return !host.has_value(); }
  /// "this machine" or the host text.
  std::string label() const;
};

struct NotInstalled {};
struct Unsupported {};
using StatusProbe = std::variant<NotInstalled, Unsupported, lifecycle::NodeStatus>;

/// Runs "sh -c <script>" with standard input closed and both outputs
/// captured. A non-zero exit code is not an error. Error: "running sh".
Result<SshOutput> run_sh(const std::string& script);

/// run_sh on this machine, run_ssh on a remote host.
Result<SshOutput> run_on(const DeployTarget& target, const std::string& script);

/// This executable quoted for the shell (or "plaxon"), preceded by
/// "PLAXON_SESSION_CHANNEL=<channel> " when `PLAXON_CHANNEL` is set.
std::string local_client_command(const paths::Environment& env = paths::Environment::current());
/// The located daemon binary quoted for the shell, or "plaxond".
std::string local_daemon_command();

std::string client_command(const DeployTarget& target);
std::string daemon_command(const DeployTarget& target);
/// The daemon binary that a rollback puts back.
std::string previous_binary(const DeployTarget& target);

/// Judges the answer of the probe script (see probe_status).
Result<StatusProbe> classify_probe(std::string_view label, const SshOutput& answer);

/// "<client> server status --json 2>/dev/null || <daemon> status --json" run
/// on the target and judged by classify_probe.
Result<StatusProbe> probe_status(const DeployTarget& target);

}  // namespace plaxon::client

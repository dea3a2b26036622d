// The daemon's systemd user unit as the client sees it: its name, where it
// lies, whether it supervises the daemon this client would reach, and the
// quoting that ties a unit to a socket override. The installer of the unit
// uses the same names and quoting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::client {

/// The channel name for the unit (the channel suffix without its '-'); none
/// on the default channel.
std::optional<std::string> systemd_unit_suffix(const paths::Environment& env = paths::Environment::current());
/// "plaxond.service", or "plaxond-<channel>.service".
std::string systemd_unit_name(const paths::Environment& env = paths::Environment::current());
/// `XDG_CONFIG_HOME` (or `HOME`/.config) / systemd / user. Error: "HOME is
/// not set, so the user's service directory can't be found".
Result<std::filesystem::path> systemd_user_dir(const paths::Environment& env = paths::Environment::current());
Result<std::filesystem::path> systemd_unit_path(const paths::Environment& env = paths::Environment::current());

/// The text in double quotes with newline, '"' and '\' escaped by a
/// backslash (newline as \n) and '$' and '%' doubled.
std::string systemd_quote(std::string_view text);
/// "Environment=" and systemd_quote of "name=value".
std::string systemd_environment_line(std::string_view name, std::string_view value);

struct SystemctlRun {
  int status = -1;
  std::string out;
  std::string err;
};
/// Runs `systemctl` with `args`. Error when it cannot be started: "running
/// systemctl — is this user session managed by systemd?" with the cause.
Result<SystemctlRun> run_systemctl(const std::vector<std::string>& args);
/// `systemctl --user --quiet <verb> <unit>` exited 0.
bool systemctl_succeeds(std::string_view verb, std::string_view unit);

/// The unit file exists, names the same `PLAXOND_SOCK` override as this
/// process (or neither has one), and systemctl reports it enabled or active.
bool systemd_supervises_daemon(const paths::Environment& env = paths::Environment::current());

}  // namespace plaxon::client

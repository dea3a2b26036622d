// The daemon's systemd user unit: its name and place, whether it supervises
// the daemon of this socket, and running systemctl. The probe reports only a
// bool: every problem means "not supervised". Usable by the daemon and the
// client alike; systemctl is looked up in the PATH of the given environment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::lifecycle {

/// "plaxond.service", or "plaxond-{channel}.service" off the default channel.
std::string systemd_unit_name(const paths::Environment& env = paths::Environment::current());

/// `XDG_CONFIG_HOME` (when not empty) or `HOME`/.config, then systemd/user.
/// Error: "HOME is not set, so the user's service directory can't be found".
Result<std::filesystem::path> systemd_unit_dir(const paths::Environment& env = paths::Environment::current());
Result<std::filesystem::path> systemd_unit_path(const paths::Environment& env = paths::Environment::current());

/// The text in double quotes, newline, '"' and '\' backslash-escaped (newline
/// as \n), '$' and '%' doubled.
std::string systemd_quote(std::string_view text);

/// "Environment=" and systemd_quote of "NAME=value": the line that binds a
/// unit to a socket override (the unit writer writes the same form).
std::string systemd_environment_line(std::string_view name, std::string_view value);

struct SystemctlRun {
  int status = -1;  ///< exit code; 128 + signal; -1 when unknown
  std::string out;
  std::string err;
};

/// Runs `systemctl` with `args`. Error when it cannot be started: "running
/// systemctl — is this user session managed by systemd?" with the cause.
Result<SystemctlRun> run_systemctl(const std::vector<std::string>& args,
                                   const paths::Environment& env = paths::Environment::current());

/// `systemctl --user {verb} --quiet {unit}` exited 0.
bool systemctl_succeeds(std::string_view verb, std::string_view unit,
                        const paths::Environment& env = paths::Environment::current());

/// The unit file exists, carries the socket line of `PLAXOND_SOCK` when that
/// is set (or no "PLAXOND_SOCK=" at all when it is not), and systemctl says
/// it is enabled or, failing that, active. Blocking (up to two systemctl runs).
bool systemd_supervises_daemon(const paths::Environment& env = paths::Environment::current());

}  // namespace plaxon::lifecycle

// The daemon's launchd agent (macOS rules): its label and target, and the
// read-only probe of whether it is loaded. The desktop app defines and loads
// the agent; the daemon never writes, loads, starts or stops it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "lifecycle/node_status.hpp"
#include "paths/environment.hpp"

namespace plaxon::lifecycle {

inline constexpr const char* kLaunchdBaseLabel = "dev.plaxon.plaxond";

/// The base label, or the base label, "." and the channel name off the
/// default channel.
std::string launchd_label(const paths::Environment& env = paths::Environment::current());

/// "gui/{uid}/{label}".
std::string launchd_target(const paths::Environment& env = paths::Environment::current(), uid_t uid = ::getuid());

/// `launchctl print {target}` (launchctl looked up in PATH) exited 0.
bool launchd_agent_loaded(const paths::Environment& env = paths::Environment::current());

/// Who keeps the daemon running under the daemon's platform rules: launchd
/// or none on macOS, the systemd user unit or none on Linux. Blocking.
Supervisor probe_supervisor(const paths::Environment& env = paths::Environment::current());

/// "macos" or "linux", after the daemon's platform rules.
const char* platform_os_word();

}  // namespace plaxon::lifecycle

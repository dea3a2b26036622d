/*
 * Names the per-channel agent and reports whether launchd has it loaded; probe_supervisor picks
 * this probe on macOS and the systemd one elsewhere.
 */
#include "lifecycle/launchd.hpp"

#include <fmt/core.h>

#include "lifecycle/systemd.hpp"
#include "paths/paths.hpp"
#include "platform/flavour.hpp"
#include "proc/run_capture.hpp"

namespace plaxon::lifecycle {

std::string launchd_label(const paths::Environment& env) {
  const auto suffix = paths::channel_suffix(env);
  // The suffix's leading "-" becomes a dot: "-beta" gives "dev.plaxon.plaxond.beta".
  if (suffix.starts_with('-')) return fmt::format("{}.{}", kLaunchdBaseLabel, suffix.substr(1));
  return kLaunchdBaseLabel;
}

std::string launchd_target(const paths::Environment& env, uid_t uid) {
  return fmt::format("gui/{}/{}", uid, launchd_label(env));
}

bool launchd_agent_loaded(const paths::Environment& env) {
  auto run = proc::run_capture({"launchctl", "print", launchd_target(env)}, env);
  // A launchctl that can't be run counts as not loaded, so the caller sees Supervisor::none, not
  // an error.
  return run && run->status && run->status->code == 0;
}

Supervisor probe_supervisor(const paths::Environment& env) {
  if (platform::macos()) return launchd_agent_loaded(env) ? Supervisor::launchd : Supervisor::none;
  return systemd_supervises_daemon(env) ? Supervisor::systemd_user : Supervisor::none;
}

const char* platform_os_word() { return platform::macos() ? "macos" : "linux"; }

}  // namespace plaxon::lifecycle

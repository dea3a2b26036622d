/*
 * Decides whether a busy session gets a new idle-sleep lease and starts it through the shell.
 * evaluate_busy runs the caller's actions in order: power source, spacing, start. The time of the
 * last attempt and the warning flag persist between calls in the caller's LeaseState.
 */
#include "keep_awake/lease.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "proc/run_capture.hpp"
#include "proc/spawn.hpp"

namespace plaxon::keep_awake {

bool session_is_busy(const protocol::SessionInfo& info) {
  return info.alive && (info.foreground_job || info.status == "working" || info.status == "needs_you");
}

bool on_battery_text(std::string_view pmset_output) {
  return utf8::lossy(pmset_output).find("Battery Power") != std::string::npos;
}

Result<bool> on_battery_power(const Tools& tools, const paths::Environment& env) {
  PLAXON_TRY_ASSIGN(auto run, proc::run_capture({tools.pmset, "-g", "batt"}, env));
  return on_battery_text(run.out);
}

bool start_keep_awake_lease(const Tools& tools, const paths::Environment& env) {
  proc::SpawnOptions options;
  options.program = tools.shell;
  // The trailing "&" lets the shell exit at once, so the wait below is short and the status is the
  // shell's, not caffeinate's.
  options.argv = {tools.shell, "-c", fmt::format("{} -i -t {} >/dev/null 2>&1 &", tools.caffeinate, kLeaseSeconds)};
  options.env = proc::environment_entries(env);
  auto child = proc::spawn(options);
  if (!child) return false;
  auto ended = proc::wait_blocking(child->pid);
  return ended && ended->code == 0;
}

void evaluate_busy(LeaseState& state, const LeaseActions& actions) {
  if (auto battery = actions.on_battery(); !battery) {
    actions.log(fmt::format("plaxond: keep-awake could not read the power source, assuming AC: {}\n",
                            battery.error().to_string()));
  } else if (*battery) {
    return;
  }
  const auto now = actions.now();
  if (state.last_lease && (now < *state.last_lease || now - *state.last_lease < kLeaseSpacing)) return;
  // Set before the attempt, so a failed start also waits out the 60 seconds.
  state.last_lease = now;
  if (actions.start_lease()) {
    // A success rearms the warning, so a later failure is logged again.
    state.warned = false;
  } else if (!state.warned) {
    actions.log("plaxond: keep-awake lease did not start; will keep retrying\n");
    state.warned = true;
  }
}

}  // namespace plaxon::keep_awake

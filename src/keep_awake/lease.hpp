// The keep-awake lease (macOS rules): while a session is busy and the
// machine is on AC power, start a 120-second idle-sleep assertion at most
// once every 60 seconds, so consecutive ones overlap. Nothing is stopped:
// when no session is busy, the last assertion lapses on its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::keep_awake {

using Clock = std::chrono::steady_clock;
inline constexpr auto kLeaseSpacing = std::chrono::seconds(60);
inline constexpr int kLeaseSeconds = 120;

/// Where the power-source and assertion programs are. On a Mac the system's;
/// elsewhere stand-ins found through PATH.
struct Tools {
#if defined(__APPLE__)
  std::string pmset = "/usr/bin/pmset";
  std::string caffeinate = "/usr/bin/caffeinate";
#else
  std::string pmset = "pmset";
  std::string caffeinate = "caffeinate";
#endif
  std::string shell = "/bin/sh";
};

/// Alive, and a foreground job runs or the status is "working" or "needs_you".
bool session_is_busy(const protocol::SessionInfo& info);

/// True when `pmset -g batt` output says the machine runs on battery.
bool on_battery_text(std::string_view pmset_output);

/// `pmset -g batt`: true on battery. Error when it cannot run.
Result<bool> on_battery_power(const Tools& tools, const paths::Environment& env);

/// `sh -c "caffeinate -i -t 120 >/dev/null 2>&1 &"`, all streams on the null
/// device; true when the shell ran and exited with status 0.
bool start_keep_awake_lease(const Tools& tools, const paths::Environment& env);

struct LeaseState {
  std::optional<Clock::time_point> last_lease;
  bool warned = false;
};

/// The steps of one evaluation of a busy daemon, so they can be replaced.
struct LeaseActions {
  std::function<Result<bool>()> on_battery;
  std::function<bool()> start_lease;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::string_view)> log;
};

/// One evaluation with at least one busy session: power query, spacing,
/// lease, and the warn-once message.
void evaluate_busy(LeaseState& state, const LeaseActions& actions);

}  // namespace plaxon::keep_awake

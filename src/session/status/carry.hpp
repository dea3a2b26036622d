// The status state at a session's start and across a handoff: built from
// the session record's status word and the carried clocks, and turned back
// into carried clocks when the session is handed to a new daemon image.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/handoff_records.hpp"
#include "session/status/state.hpp"

namespace plaxon::session::status {

/// The starting state: "working" (with activity now), "needs_you", "done"
/// and "idle" give their codes; "unknown" or "" keep the default; any other
/// word is shown as a custom word. Carried clocks set the quiet clock, the
/// blocking flag and the stall tracker (under a new generation, without
/// baseline; its probe runs again).
StatusState restore_status_state(std::string_view word, const std::optional<protocol::CarriedClocks>& clocks,
                                 TimePoint now);

/// The clocks to carry: seconds since the last sign of work while working,
/// the blocking flag and the tracker's ages and counters.
protocol::CarriedClocks carry_status_clocks(const StatusState& state, TimePoint now);

}  // namespace plaxon::session::status

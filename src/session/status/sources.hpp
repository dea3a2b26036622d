// The six sources of a session's agent status and the "status" events they
// publish: hook reports, OSC 7501 program reports, the title, OSC 9;4
// progress, the screen tick (matchers and the streak heuristic) and the quiet
// timer. Each function applies one input to the state and returns the event
// the session task must publish (to the broadcast and the attachments, after
// storing its `status` in the session's info); none means nothing changed.
// While a program status is set, only program reports change the status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/control_requests.hpp"
#include "protocol/event.hpp"
#include "session/status/state.hpp"

namespace plaxon::session::status {

/// Aggregated program status of the terminal model: 0 idle, 1 working,
/// 2 done, 3 blocked, 4 error, 255 none.
inline constexpr std::uint8_t kNoProgramStatus = 255;

/// The screen tick of the terminal model.
struct Tick {
  std::optional<std::string> text;  ///< present when the profile has a screen matcher
  std::uint64_t bytes = 0;          ///< output bytes fed since the previous tick
  bool changed = false;
};

/// The "status" event of a change, with the state's word and blocking flag.
protocol::event::Status status_event(const StatusState& state, const StatusChange& change, std::string_view session_id,
                                     const std::optional<std::string>& title);

/// A hook report ("set_status"). Its title and transcript path, when given,
/// replace the session's. The event is returned whether or not the status
/// changed, with source "hook" and the report's optional fields; the command's
/// reply follows its publication.
protocol::event::Status on_hook_report(StatusState& state, const protocol::control::SetStatus& report, TimePoint now,
                                       std::string_view session_id, std::optional<std::string>& title,
                                       std::optional<std::string>& transcript_path);

/// A new aggregate of the programs' OSC 7501 reports.
std::optional<protocol::event::Status> on_program_status(StatusState& state, std::uint8_t aggregate, TimePoint now,
                                                         std::string_view session_id,
                                                         const std::optional<std::string>& title);

/// A title item (OSC 0 or 2): the text becomes the session's title, then the
/// profile's title matcher, if any, is applied.
std::optional<protocol::event::Status> on_title(StatusState& state, const AgentProfile* profile, std::string text,
                                                TimePoint now, std::string_view session_id,
                                                std::optional<std::string>& title);

/// A progress item; ignored unless the profile says progress counts.
std::optional<protocol::event::Status> on_progress(StatusState& state, const AgentProfile* profile, Progress value,
                                                   TimePoint now, std::string_view session_id,
                                                   const std::optional<std::string>& title);

/// A screen tick: feeds the stall tracker's byte count, then the activity,
/// streak and screen-matcher rules.
std::optional<protocol::event::Status> on_tick(StatusState& state, const AgentProfile* profile, const Tick& tick,
                                               TimePoint now, std::string_view session_id,
                                               const std::optional<std::string>& title);

/// The quiet check of the status timer: working with no sign of work for
/// more than 12 seconds becomes idle (source "streak", turn ended).
std::optional<protocol::event::Status> on_quiet_timer(StatusState& state, TimePoint now, std::string_view session_id,
                                                      const std::optional<std::string>& title);

}  // namespace plaxon::session::status

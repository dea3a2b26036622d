// The agent-status state of one session and the few operations every status
// change goes through. Owned by the session task; nothing here reads a clock:
// callers pass the time. The sources that drive these operations live in
// sources.hpp, the stall rule in stall.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/manifest/status_matchers.hpp"

namespace plaxon::session::status {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// The status code; the enumerators' values are the codes.
enum class StatusCode : std::uint8_t { working = 0, needs_you = 1, idle = 2, done = 3 };

/// What reported a status; the word goes into the event's `source`.
enum class Source : std::uint8_t { hook, program, title, progress, screen, streak };
std::string_view source_word(Source source);

/// The word of a code: "working", "needs_you", "idle", "done".
std::string_view status_word(StatusCode code);

/// The agent profile of a session: its id, title and screen matchers and
/// whether progress reports count. A session without one passes nullptr.
using AgentProfile = agent::StatusMatcherSet;

/// A progress report of OSC 9;4; the values are the report's.
enum class Progress : std::uint8_t { active = 0, cleared = 2 };

/// What the first stall probe saw; later probes compare against it.
struct StallSample {
  std::string git_digest;
  std::string directory;
  std::optional<std::string> transcript_path;
  std::uint64_t transcript_lines = 0;
  std::uint64_t transcript_size = 0;
  bool operator==(const StallSample&) const = default;
};

struct StallTracker {
  TimePoint working_since;
  TimePoint window_start;
  std::optional<TimePoint> last_probe;
  std::uint64_t streamed_bytes = 0;  // saturating
  std::uint64_t generation = 0;
  bool probe_in_flight = false;
  bool alerted = false;
  std::optional<StallSample> baseline;
};

struct StatusState {
  StatusCode code = StatusCode::idle;
  /// A word none of the four; while set it is the status word and `code` is idle.
  std::optional<std::string> custom_word;
  /// True from the moment the status becomes needs_you until it changes.
  bool blocking = false;
  /// The aggregated OSC 7501 status (0 idle … 4 error); while set only
  /// program reports change the status.
  std::optional<std::uint8_t> program_status;
  std::optional<agent::TextStatus> last_title_result;
  std::optional<Progress> last_progress;
  std::optional<agent::TextStatus> last_screen_result;
  std::optional<TimePoint> activity_at;    // last sign of work; none when idle
  std::optional<TimePoint> last_hook_at;   // last recognised hook report
  std::optional<TimePoint> last_input_at;  // last writer input; only moves forward
  TimePoint started_at;                    // creation or adoption; never changes
  std::uint32_t streak = 0;                // consecutive changed-screen ticks while idle
  std::optional<StallTracker> stall;
  std::uint64_t stall_generation = 0;
};

/// A change of the status that must be published. The word and the
/// blocking flag are read from the state when the event is built.
struct StatusChange {
  Source source = Source::hook;
  bool turn_ended = false;
  bool operator==(const StatusChange&) const = default;
};

/// A fresh state created at `now`.
StatusState new_status_state(TimePoint now);

/// Clears the custom word. A repeated working or needs_you is no change;
/// otherwise stores the code (clearing `blocking` unless needs_you) and
/// reports a change that ends the turn exactly when the code is idle or
/// done and the source is title, progress, screen or streak.
std::optional<StatusChange> set_status(StatusState& state, StatusCode code, Source source);

/// set_status(needs_you), then `blocking` is set.
std::optional<StatusChange> set_needs_you(StatusState& state, Source source);

/// Stops the tracker and shows `word` (code idle); always a change, never a
/// turn end.
StatusChange set_custom_word(StatusState& state, std::string word, Source source);

/// Starts a tracker at `now` under the next generation, unless one runs.
void start_tracker(StatusState& state, TimePoint now);
void stop_tracker(StatusState& state);

/// The session's status word: the custom word, else the code's word.
std::string status_word(const StatusState& state);

/// Writer input at `time`; the clock never goes back.
void note_input_time(StatusState& state, TimePoint time);

/// The common step of every source that sees the agent stop: no activity,
/// no streak, no tracker.
void clear_activity(StatusState& state);

}  // namespace plaxon::session::status

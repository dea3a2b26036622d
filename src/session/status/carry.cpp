/*
 * Converts between the live status state, which holds points in time, and a portable record, which
 * holds ages in whole seconds. carry_status_clocks measures the ages against its `now`, and
 * restore_status_state subtracts them from its own `now` to rebuild the time points. The record
 * holds no status code, so the status word has to travel beside it.
 */
#include "session/status/carry.hpp"

#include <string>

namespace plaxon::session::status {
namespace {

// `now` less some whole seconds; `now` itself when that would go before the
// clock's epoch.
TimePoint seconds_before(TimePoint now, std::uint64_t seconds) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // The sign test comes first because casting a negative count to unsigned would give a huge
  // bound. At 60 s after the epoch, an age of 100 s gives back `now`.
  if (since_epoch.count() < 0 || seconds > static_cast<std::uint64_t>(since_epoch.count())) return now;
  return now - std::chrono::seconds(seconds);
}

// Drops the fraction, so 2.9 s is carried as 2, and a time point ahead of `now` gives age 0.
std::uint64_t whole_seconds(Clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

StatusState restore_status_state(std::string_view word, const std::optional<protocol::CarriedClocks>& clocks,
                                 TimePoint now) {
  StatusState state = new_status_state(now);
  if (word == "working") {
    state.code = StatusCode::working;
    state.activity_at = now;
  } else if (word == "needs_you") {
    state.code = StatusCode::needs_you;
  } else if (word == "done") {
    state.code = StatusCode::done;
  } else if (word == "idle" || word == "unknown" || word.empty()) {
    state.code = StatusCode::idle;
  } else {
    state.code = StatusCode::idle;
    state.custom_word = std::string(word);
  }
  if (!clocks) return state;
  // Must follow the word's branch: a carried quiet age replaces the activity time of `now` set for
  // "working".
  if (clocks->working_quiet_seconds) state.activity_at = seconds_before(now, *clocks->working_quiet_seconds);
  state.blocking = clocks->blocking_attention;
  if (clocks->stall) {
    StallTracker tracker;
    // Raises the state's counter and the tracker's together; on_stall_probe_result drops a result
    // whose generation differs.
    tracker.generation = ++state.stall_generation;
    tracker.working_since = seconds_before(now, clocks->stall->working_for_seconds);
    tracker.window_start = seconds_before(now, clocks->stall->window_for_seconds);
    tracker.streamed_bytes = clocks->stall->streamed_bytes;
    tracker.alerted = clocks->stall->alerted;
    state.stall = tracker;
  }
  return state;
}

protocol::CarriedClocks carry_status_clocks(const StatusState& state, TimePoint now) {
  protocol::CarriedClocks clocks;
  if (state.code == StatusCode::working && state.activity_at)
    clocks.working_quiet_seconds = whole_seconds(now - *state.activity_at);
  clocks.blocking_attention = state.blocking;
  if (state.stall) {
    protocol::CarriedStall stall;
    stall.working_for_seconds = whole_seconds(now - state.stall->working_since);
    stall.window_for_seconds = whole_seconds(now - state.stall->window_start);
    stall.streamed_bytes = state.stall->streamed_bytes;
    stall.alerted = state.stall->alerted;
    clocks.stall = stall;
  }
  return clocks;
}

}  // namespace plaxon::session::status

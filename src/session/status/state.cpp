/*
 * Keeps one session's status as a code, an optional custom word that overrides it, a blocking flag
 * and an optional stall tracker. Status changes run through set_status, which set_needs_you wraps,
 * or through set_custom_word; each hands back a StatusChange for the caller to publish. Tracker
 * and input-time helpers edit the same StatusState and publish nothing.
 */
#include "session/status/state.hpp"

#include <array>
#include <utility>

namespace plaxon::session::status {

// The enumerator's value is the array index, so the words must stay in the order of the Source
// enumerators.
std::string_view source_word(Source source) {
  static constexpr std::array<std::string_view, 6> words = {"hook", "program", "title", "progress", "screen", "streak"};
  return words[static_cast<std::size_t>(source)];
}

std::string_view status_word(StatusCode code) {
  static constexpr std::array<std::string_view, 4> words = {"working", "needs_you", "idle", "done"};
  return words[static_cast<std::size_t>(code)];
}

StatusState new_status_state(TimePoint now) {
  StatusState state;
  state.started_at = now;
  return state;
}

std::optional<StatusChange> set_status(StatusState& state, StatusCode code, Source source) {
  state.custom_word.reset();
  const bool sticky = code == StatusCode::working || code == StatusCode::needs_you;
  // Only working and needs_you are swallowed when repeated; a second idle or done is reported
  // again. A custom word leaves the code at idle, so the change that replaces it is never
  // swallowed here.
  if (sticky && code == state.code) return std::nullopt;
  state.code = code;
  if (code != StatusCode::needs_you) state.blocking = false;
  const bool stops = code == StatusCode::idle || code == StatusCode::done;
  const bool reader = source != Source::hook && source != Source::program;
  return StatusChange{source, stops && reader};
}

std::optional<StatusChange> set_needs_you(StatusState& state, Source source) {
  auto change = set_status(state, StatusCode::needs_you, source);
  state.blocking = true;
  return change;
}

StatusChange set_custom_word(StatusState& state, std::string word, Source source) {
  stop_tracker(state);
  state.custom_word = std::move(word);
  state.code = StatusCode::idle;
  state.blocking = false;
  return StatusChange{source, false};
}

void start_tracker(StatusState& state, TimePoint now) {
  if (state.stall) return;
  StallTracker tracker;
  // The counter lives outside the tracker and so survives stop_tracker: the first tracker gets 1,
  // the next 2, and a late result for generation 1 can be told from the running one.
  tracker.generation = ++state.stall_generation;
  tracker.working_since = now;
  tracker.window_start = now;
  state.stall = std::move(tracker);
}

void stop_tracker(StatusState& state) { state.stall.reset(); }

std::string status_word(const StatusState& state) {
  if (state.custom_word) return *state.custom_word;
  return std::string(status_word(state.code));
}

void note_input_time(StatusState& state, TimePoint time) {
  if (!state.last_input_at || *state.last_input_at < time) state.last_input_at = time;
}

void clear_activity(StatusState& state) {
  state.activity_at.reset();
  state.streak = 0;
  stop_tracker(state);
}

}  // namespace plaxon::session::status

// Rationale for the thresholds: a tick with more than 511 new bytes or a
// changed screen counts as work; an idle agent whose screen changes on two
// consecutive ticks is taken as working, but not within 10 s of the session's
// start, 3 s of the user's typing or 15 s of a hook report, so redraws after
// start-up, echoes and hook-driven sessions do not flip the status.
#include "session/status/sources.hpp"

#include <limits>
#include <utility>

namespace plaxon::session::status {
namespace {

using namespace std::chrono_literals;
using agent::TextStatus;

// Compared strictly in on_quiet_timer: at exactly 12 s the session still counts as working.
constexpr auto kQuietAfter = 12s;
constexpr std::uint64_t kBusyTickBytes = 511;
constexpr auto kStreakAfterStart = 10s;
constexpr auto kStreakAfterInput = 3s;
constexpr auto kStreakAfterHook = 15s;
constexpr std::uint32_t kStreakTicks = 2;

using Event = std::optional<protocol::event::Status>;

Event publish(const StatusState& state, const std::optional<StatusChange>& change, std::string_view session_id,
              const std::optional<std::string>& title) {
  if (!change) return std::nullopt;
  return status_event(state, *change, session_id, title);
}

// The stall tracker needs no call here, since stall_check stops it when it finds a code other than
// working.
std::optional<StatusChange> stop_working(StatusState& state, StatusCode code, Source source) {
  clear_activity(state);
  return set_status(state, code, source);
}

// Does not touch activity_at. Callers set it themselves, because a repeated sign of work must
// refresh the quiet clock even when no new start follows.
std::optional<StatusChange> start_working(StatusState& state, TimePoint now, Source source) {
  start_tracker(state, now);
  return set_status(state, StatusCode::working, source);
}

std::optional<StatusChange> needs_you(StatusState& state, Source source) {
  stop_tracker(state);
  return set_needs_you(state, source);
}

// An event that never happened counts as long enough ago, and a gap of exactly the limit passes.
bool at_least_since(const std::optional<TimePoint>& then, TimePoint now, Clock::duration gap) {
  return !then || now - *then >= gap;
}

// The streak is a fallback for an agent whose profile has no screen matcher; without a profile it
// stays off. The custom word is tested apart from the code because a custom word can go with code
// idle, as restore_status_state leaves it.
bool streak_allowed(const StatusState& state, const AgentProfile* profile, TimePoint now) {
  return state.code == StatusCode::idle && !state.custom_word && !state.program_status && profile && !profile->screen &&
         now - state.started_at >= kStreakAfterStart && at_least_since(state.last_input_at, now, kStreakAfterInput) &&
         at_least_since(state.last_hook_at, now, kStreakAfterHook);
}

// The title and screen matchers share this rule, except that a title only
// ends work it started itself (handled by the caller).
std::optional<StatusChange> matcher_result(StatusState& state, TextStatus result, TimePoint now, Source source) {
  switch (result) {
    case TextStatus::idle:
      return stop_working(state, StatusCode::idle, source);
    case TextStatus::needs_you:
      return needs_you(state, source);
    case TextStatus::working:
      return start_working(state, now, source);
  }
  return std::nullopt;
}

}  // namespace

// Reads the word and the blocking flag from the state, so the change must already have been
// applied when this is called.
protocol::event::Status status_event(const StatusState& state, const StatusChange& change, std::string_view session_id,
                                     const std::optional<std::string>& title) {
  protocol::event::Status event;
  event.session = std::string(session_id);
  event.status = status_word(state);
  event.source = std::string(source_word(change.source));
  event.turn_ended = change.turn_ended;
  event.blocking = state.blocking;
  event.title = title;
  return event;
}

protocol::event::Status on_hook_report(StatusState& state, const protocol::control::SetStatus& report, TimePoint now,
                                       std::string_view session_id, std::optional<std::string>& title,
                                       std::optional<std::string>& transcript_path) {
  // Replaced before the event is built below, so the event carries the new title.
  if (report.title) title = report.title;
  if (report.transcript_path) transcript_path = report.transcript_path;
  const std::string& word = report.status;
  // "failed" counts as known, so it updates last_hook_at, yet it has no branch of its own below
  // and is set as a custom word.
  const bool known = word == "working" || word == "idle" || word == "needs_you" || word == "done" || word == "failed";
  // Noted even while a program status is set. Words outside the list leave the time alone and so
  // do not hold back the streak.
  if (known) state.last_hook_at = now;
  if (!state.program_status) {
    if (word == "working") {
      state.activity_at = now;
      start_working(state, now, Source::hook);
    } else if (word == "needs_you") {
      needs_you(state, Source::hook);
    } else if (word == "done" || word == "idle") {
      stop_working(state, word == "done" ? StatusCode::done : StatusCode::idle, Source::hook);
    } else {
      set_custom_word(state, word, Source::hook);
    }
  }
  // Hook reports never end a turn, so the event is the same changed or not.
  auto event = status_event(state, StatusChange{Source::hook, false}, session_id, title);
  event.transcript_path = report.transcript_path;
  event.conversation_id = report.conversation_id;
  event.tool = report.tool;
  event.prompt_title = report.prompt_title;
  return event;
}

Event on_program_status(StatusState& state, std::uint8_t aggregate, TimePoint now, std::string_view session_id,
                        const std::optional<std::string>& title) {
  // Read before the overwrite below: the error and default cases depend on what the programs
  // reported before.
  const auto previous = state.program_status;
  std::optional<std::uint8_t> next;
  // 255 is stored as an empty optional, which is what lets the other sources change the status
  // again.
  if (aggregate != kNoProgramStatus) next = aggregate;
  if (!previous && !next) return std::nullopt;
  state.program_status = next;
  std::optional<StatusChange> change;
  switch (aggregate) {
    case 1:
      state.activity_at = now;
      change = start_working(state, now, Source::program);
      break;
    case 2:
      change = stop_working(state, StatusCode::done, Source::program);
      break;
    case 3:
      change = needs_you(state, Source::program);
      break;
    case 4:
      // A repeated error is not set again; error after any other state, or after none, is.
      if (previous != 4) change = set_custom_word(state, "failed", Source::program);
      break;
    default: {
      // Idle, none, or a value no aggregate yields: a working program that
      // goes idle has finished.
      const auto code = previous == 1 ? StatusCode::done : StatusCode::idle;
      // Going from 1 to 0, or from 1 to 255, gives done; going from 3 to 0 gives idle.
      change = stop_working(state, code, Source::program);
    }
  }
  return publish(state, change, session_id, title);
}

Event on_title(StatusState& state, const AgentProfile* profile, std::string text, TimePoint now,
               std::string_view session_id, std::optional<std::string>& title) {
  // Stored before any early return, so the session's title changes even when no event comes back.
  title = std::move(text);
  if (!profile || !profile->title) return std::nullopt;
  const TextStatus result = agent::match_status_text(*profile->title, *title);
  // Comes before the duplicate test so that a title that keeps matching as working holds off the
  // quiet timer, though it publishes nothing.
  if (result == TextStatus::working) state.activity_at = now;
  const auto previous = state.last_title_result;
  if (previous == result) return std::nullopt;
  // Recorded even while a program status is set. When that status ends, the same result seen again
  // is then no news and starts nothing.
  state.last_title_result = result;
  if (state.program_status) return std::nullopt;
  std::optional<StatusChange> change;
  switch (result) {
    case TextStatus::idle:
      // An idle title ends work only if the previous title result was working. With a first title
      // that matches idle, work started by a hook goes on.
      if (previous == TextStatus::working && state.code == StatusCode::working)
        change = stop_working(state, StatusCode::idle, Source::title);
      break;
    case TextStatus::needs_you:
      change = needs_you(state, Source::title);
      break;
    case TextStatus::working:
      // A working title does not lift needs_you; a new working result from the screen matcher in
      // on_tick does.
      if (state.code != StatusCode::needs_you) change = start_working(state, now, Source::title);
      break;
  }
  return publish(state, change, session_id, title);
}

Event on_progress(StatusState& state, const AgentProfile* profile, Progress value, TimePoint now,
                  std::string_view session_id, const std::optional<std::string>& title) {
  if (!profile || !profile->progress_status) return std::nullopt;
  // As with titles, a repeated active value refreshes the quiet clock before the duplicate test
  // drops it.
  if (value == Progress::active) state.activity_at = now;
  const auto previous = state.last_progress;
  if (previous == value) return std::nullopt;
  state.last_progress = value;
  if (state.program_status) return std::nullopt;
  std::optional<StatusChange> change;
  if (value == Progress::active) {
    if (state.code != StatusCode::needs_you) change = start_working(state, now, Source::progress);
  } else if (previous == Progress::active && state.code == StatusCode::working) {
    // Reached when progress goes from active to cleared while working. A cleared value with no
    // active one before it ends nothing.
    change = stop_working(state, StatusCode::idle, Source::progress);
  }
  return publish(state, change, session_id, title);
}

Event on_tick(StatusState& state, const AgentProfile* profile, const Tick& tick, TimePoint now,
              std::string_view session_id, const std::optional<std::string>& title) {
  if (state.stall) {
    auto& bytes = state.stall->streamed_bytes;
    // Saturates at the maximum instead of wrapping, since a wrapped count would look like almost
    // no output to stall_check.
    bytes = tick.bytes > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                           : bytes + tick.bytes;
  }
  std::optional<StatusChange> change;
  if (state.code == StatusCode::working) {
    state.streak = 0;
    // Either sign is enough: 600 bytes on an unchanged screen, or a single byte that changes it.
    if (tick.bytes > kBusyTickBytes || tick.changed) state.activity_at = now;
  } else if (!tick.changed) {
    state.streak = 0;  // the streak counts consecutive changed ticks only
  } else if (streak_allowed(state, profile, now) && ++state.streak >= kStreakTicks) {
    // The first changed tick raises the streak to 1 and starts nothing; the second reaches 2 and
    // starts work. Resetting makes a later streak count from the beginning.
    state.streak = 0;
    state.activity_at = now;
    change = start_working(state, now, Source::streak);
  }
  // Cannot overwrite a change made by the streak, because streak_allowed demands a profile without
  // a screen matcher.
  if (tick.text && profile && profile->screen) {
    const TextStatus result = agent::match_status_text(*profile->screen, *tick.text);
    if (result == TextStatus::working) state.activity_at = now;
    // Acts on a new result only, so a screen that stays idle does not keep undoing a status set by
    // another source.
    if (state.last_screen_result != result) {
      state.last_screen_result = result;
      if (!state.program_status) change = matcher_result(state, result, now, Source::screen);
    }
  }
  return publish(state, change, session_id, title);
}

Event on_quiet_timer(StatusState& state, TimePoint now, std::string_view session_id,
                     const std::optional<std::string>& title) {
  // A program that reports working is believed however long it stays silent, and its activity time
  // is kept.
  if (state.program_status == 1) return std::nullopt;
  if (!state.activity_at || now - *state.activity_at <= kQuietAfter) return std::nullopt;
  // Also runs when the code is not working: a title or progress report can refresh the activity
  // time during needs_you, and that time ends here without an event.
  clear_activity(state);
  if (state.code != StatusCode::working || state.program_status) return std::nullopt;
  // set_status runs while the arguments are evaluated, and publish takes the state by reference,
  // so the event already shows the new status.
  return publish(state, set_status(state, StatusCode::idle, Source::streak), session_id, title);
}

}  // namespace plaxon::session::status

/*
 * Checks the basic moves on StatusState: setting a status or a custom word, starting and stopping
 * the stall tracker, and noting input times. The setters change the state in place and return a
 * StatusChange only when there is something to report, so the tests look at both the return value
 * and the state left behind.
 */
#include <gtest/gtest.h>

#include "session/status/state.hpp"

namespace plaxon::session::status {
namespace {

using namespace std::chrono_literals;
const TimePoint t0 = TimePoint{} + 1h;

// One move from a status to another; turn_ended is compared only where a change is expected.
struct SetStatusCase {
  const char* name;
  StatusCode from;
  StatusCode to;
  Source source;
  bool changed;
  bool turn_ended;
};

// Repeating working or needs_you reports nothing, while repeating idle or done is reported again.
// In these cases a turn ends when idle or done comes from the title, progress, screen or streak,
// but not when it comes from a hook or the program.
TEST(SetStatus, ChangesAndTurnEndsFollowTheCodeAndSource) {
  const SetStatusCase cases[] = {
      {"repeated working", StatusCode::working, StatusCode::working, Source::title, false, false},
      {"repeated needs_you", StatusCode::needs_you, StatusCode::needs_you, Source::hook, false, false},
      {"repeated idle", StatusCode::idle, StatusCode::idle, Source::screen, true, true},
      {"repeated done", StatusCode::done, StatusCode::done, Source::hook, true, false},
      {"idle by hook", StatusCode::working, StatusCode::idle, Source::hook, true, false},
      {"done by program", StatusCode::working, StatusCode::done, Source::program, true, false},
      {"idle by title", StatusCode::working, StatusCode::idle, Source::title, true, true},
      {"idle by progress", StatusCode::working, StatusCode::idle, Source::progress, true, true},
      {"done by streak", StatusCode::working, StatusCode::done, Source::streak, true, true},
      {"working by screen", StatusCode::idle, StatusCode::working, Source::screen, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusState state = new_status_state(t0);
    // Written directly, so that the starting status does not itself pass through set_status.
    state.code = c.from;
    const auto change = set_status(state, c.to, c.source);
    EXPECT_EQ(change.has_value(), c.changed);
    if (change) {
      EXPECT_EQ(*change, (StatusChange{c.source, c.turn_ended}));
    }
    // Holds for the unreported repeats too.
    EXPECT_EQ(state.code, c.to);
  }
}

TEST(SetStatus, BlockingLastsFromNeedsYouUntilAnotherStatus) {
  StatusState state = new_status_state(t0);
  ASSERT_TRUE(set_needs_you(state, Source::title));
  EXPECT_TRUE(state.blocking);
  EXPECT_EQ(status_word(state), "needs_you");
  // The second call reports no change, yet it must not clear the blocking flag set by the first.
  EXPECT_FALSE(set_needs_you(state, Source::hook));
  EXPECT_TRUE(state.blocking);
  ASSERT_TRUE(set_status(state, StatusCode::working, Source::hook));
  EXPECT_FALSE(state.blocking);
}

TEST(SetCustomWord, ShowsTheWordStopsTheTrackerAndNeverEndsATurn) {
  StatusState state = new_status_state(t0);
  start_tracker(state, t0);
  set_needs_you(state, Source::hook);
  const auto change = set_custom_word(state, "failed", Source::hook);
  // The code moves to idle underneath the word, but the change still says that no turn ended.
  EXPECT_EQ(change, (StatusChange{Source::hook, false}));
  EXPECT_EQ(status_word(state), "failed");
  EXPECT_EQ(state.code, StatusCode::idle);
  EXPECT_FALSE(state.stall);
  EXPECT_FALSE(state.blocking);
  // Any word set afterwards replaces it, even the unchanged working.
  state.code = StatusCode::working;
  // No change is returned because the code already was working, but the custom word has to go all
  // the same; otherwise "failed" would stay on show.
  EXPECT_FALSE(set_status(state, StatusCode::working, Source::hook));
  EXPECT_EQ(status_word(state), "working");
}

TEST(Tracker, StartsOnceAndTakesANewGenerationAfterAStop) {
  StatusState state = new_status_state(t0);
  start_tracker(state, t0);
  // A start while a tracker exists is ignored, so the times stay at t0 and not at t0 + 5s.
  start_tracker(state, t0 + 5s);
  ASSERT_TRUE(state.stall);
  EXPECT_EQ(state.stall->generation, 1u);
  EXPECT_EQ(state.stall->working_since, t0);
  EXPECT_EQ(state.stall->window_start, t0);
  stop_tracker(state);
  start_tracker(state, t0 + 9s);
  // The count goes on across the stop, which lets a result for generation 1 be told from one for
  // generation 2.
  EXPECT_EQ(state.stall->generation, 2u);
  EXPECT_EQ(state.stall->working_since, t0 + 9s);
}

TEST(NoteInputTime, NeverMovesBack) {
  StatusState state = new_status_state(t0);
  note_input_time(state, t0 + 5s);
  note_input_time(state, t0 + 2s);
  EXPECT_EQ(state.last_input_at, t0 + 5s);
}

}  // namespace
}  // namespace plaxon::session::status

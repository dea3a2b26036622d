/*
 * Checks that a session's status can be written down and picked up again later.
 * carry_status_clocks turns the time points of a live state into ages in seconds, and
 * restore_status_state subtracts those ages from its own now. Carrying ages means the two sides
 * need not share a clock reading.
 */
#include <gtest/gtest.h>

#include "session/status/carry.hpp"

namespace plaxon::session::status {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 10h;

TEST(RestoreStatusState, StartsFromTheRecordedWord) {
  struct Case {
    const char* word;
    StatusCode code;
    const char* shown;
  };
  // "failed" has no code of its own: the code is idle, and the word is kept beside it so that
  // status_word still shows it. "unknown" falls back to plain idle.
  const Case cases[] = {{"working", StatusCode::working, "working"}, {"needs_you", StatusCode::needs_you, "needs_you"},
                        {"done", StatusCode::done, "done"},          {"idle", StatusCode::idle, "idle"},
                        {"unknown", StatusCode::idle, "idle"},       {"", StatusCode::idle, "idle"},
                        {"failed", StatusCode::idle, "failed"}};
  for (const auto& c : cases) {
    const auto state = restore_status_state(c.word, std::nullopt, t0);
    EXPECT_EQ(state.code, c.code) << c.word;
    EXPECT_EQ(status_word(state), c.shown) << c.word;
    // Only a working session gets an activity time, and without carried clocks even that one
    // starts with no stall tracker.
    EXPECT_EQ(state.activity_at.has_value(), c.code == StatusCode::working) << c.word;
    EXPECT_EQ(state.started_at, t0);
    EXPECT_FALSE(state.stall);
  }
}

TEST(CarryStatusClocks, SurvivesAHandoff) {
  StatusState state = restore_status_state("working", std::nullopt, t0);
  start_tracker(state, t0);
  state.stall->streamed_bytes = 4000;
  state.stall->alerted = true;
  state.stall->window_start = t0 + 100s;
  state.activity_at = t0 + 290s;
  // Ages at t0 + 300s: last activity at 290 gives 10, work begun at 0 gives 300, a window opened
  // at 100 gives 200.
  const auto clocks = carry_status_clocks(state, t0 + 300s);
  EXPECT_EQ(clocks.working_quiet_seconds, 10u);
  ASSERT_TRUE(clocks.stall);
  EXPECT_EQ(clocks.stall->working_for_seconds, 300u);
  EXPECT_EQ(clocks.stall->window_for_seconds, 200u);

  const TimePoint later = t0 + 1000s;
  const auto adopted = restore_status_state("working", clocks, later);
  EXPECT_EQ(adopted.activity_at, later - 10s);
  ASSERT_TRUE(adopted.stall);
  EXPECT_EQ(adopted.stall->working_since, later - 300s);
  EXPECT_EQ(adopted.stall->window_start, later - 200s);
  EXPECT_EQ(adopted.stall->streamed_bytes, 4000u);
  EXPECT_TRUE(adopted.stall->alerted);
  // The byte count and the alert flag cross over unchanged, but the baseline does not, and the
  // generation must match the one of the new state.
  EXPECT_FALSE(adopted.stall->baseline);
  EXPECT_EQ(adopted.stall->generation, adopted.stall_generation);
}

TEST(CarryStatusClocks, AnAgeBeyondTheClockGivesNow) {
  protocol::CarriedClocks clocks;
  // Such an age cannot be subtracted from a time point, so the activity time becomes now instead
  // of wrapping. It is set here although the word is not working, because the clocks carry it.
  clocks.working_quiet_seconds = UINT64_MAX;
  clocks.blocking_attention = true;
  const auto state = restore_status_state("needs_you", clocks, t0);
  EXPECT_EQ(state.activity_at, t0);
  EXPECT_TRUE(state.blocking);
}

}  // namespace
}  // namespace plaxon::session::status

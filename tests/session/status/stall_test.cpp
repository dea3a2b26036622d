/*
 * Exercises the rule that decides when a working session has stalled, from reading its settings
 * out of the environment to announcing the stall. The fixture plays the status timer: a check may
 * hand out a probe request, the test answers it with a made-up sample, and the result stores a
 * baseline, restarts the window or announces a stall. StatusState carries all of this from call to
 * call, so the order and the times of the calls matter. Times are passed in as offsets from t0.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "session/status/sources.hpp"
#include "session/status/stall.hpp"

namespace plaxon::session::status {
namespace {

using namespace std::chrono_literals;

// An hour past the clock's epoch, so that t0 differs from a default-constructed TimePoint.
const TimePoint t0 = TimePoint{} + 1h;

TEST(StallSettings, BadValuesGiveTheDefaults) {
  struct Case {
    const char* value;
    double window;
  };
  // Text is taken only if all of it is a plain positive number: a leading space or a hex form
  // gives the default, and so does 1e30, which is finite but too large.
  const Case cases[] = {{"0", 1200},   {"-5", 1200},   {"abc", 1200},  {" 60", 1200}, {"inf", 1200},
                        {"nan", 1200}, {"1e30", 1200}, {"0x10", 1200}, {"90.5", 90.5}};
  for (const auto& c : cases) {
    const auto settings = stall_settings(paths::Environment{{std::string(kStallWindowVar), c.value}});
    EXPECT_DOUBLE_EQ(settings.window.count(), c.window) << c.value;
  }
  const auto defaults = stall_settings(paths::Environment{});
  EXPECT_DOUBLE_EQ(defaults.window.count(), 1200);
  EXPECT_EQ(defaults.transcript_lines, 5u);
  EXPECT_DOUBLE_EQ(defaults.stream_bytes_per_second, 4096);
  // The line count is read as a real number and cut down, so 7.9 gives 7. A value of 0.5 is
  // positive and therefore accepted, and ends up as 0 instead of the default 5.
  const auto set = stall_settings(
      paths::Environment{{std::string(kStallTranscriptLinesVar), "7.9"}, {std::string(kStallStreamRateVar), "1e3"}});
  EXPECT_EQ(set.transcript_lines, 7u);
  EXPECT_DOUBLE_EQ(set.stream_bytes_per_second, 1000);
  EXPECT_EQ(stall_settings(paths::Environment{{std::string(kStallTranscriptLinesVar), "0.5"}}).transcript_lines, 0u);
}

// Without an environment given, each call reads the process's own.
TEST(StallSettings, ReadFromTheProcessEnvironmentOnEachCall) {
  const std::string name(kStallWindowVar);
  ::setenv(name.c_str(), "30", 1);
  EXPECT_DOUBLE_EQ(stall_settings().window.count(), 30);
  ::setenv(name.c_str(), "45", 1);
  EXPECT_DOUBLE_EQ(stall_settings().window.count(), 45);
  ::unsetenv(name.c_str());
  EXPECT_DOUBLE_EQ(stall_settings().window.count(), 1200);
}

// Ties the byte size to the line count, 100 bytes a line, so samples with different counts also
// differ in size.
StallSample sample(std::string digest, std::uint64_t lines) {
  return StallSample{std::move(digest), "/repo", "/t.jsonl", lines, lines * 100};
}

// A session working from t0, driven through the status timer every 2 s.
class StallRule : public testing::Test {
 protected:
  void SetUp() override {
    protocol::control::SetStatus report;
    report.status = "working";
    std::optional<std::string> title;
    on_hook_report(state, report, t0, "s1", title, transcript);
  }
  std::optional<StallProbeRequest> check(TimePoint at) { return stall_check(state, at, settings, "/repo", transcript); }
  // Answers with the generation of the request itself, so a test can deliver a late result by
  // keeping an old request.
  std::optional<protocol::event::Stalled> result(const StallProbeRequest& request, StallSample s, TimePoint at) {
    return on_stall_probe_result(state, StallProbeResult{request.generation, std::move(s)}, at, settings, "s1");
  }
  // Takes the baseline at t0 and streams `bytes` during the first window.
  void first_window(std::uint64_t bytes) {
    // The first request has no baseline to compare with, so its result is only stored. A failed
    // ASSERT here leaves just this helper, not the test that called it.
    auto baseline = check(t0);
    ASSERT_TRUE(baseline);
    EXPECT_FALSE(baseline->baseline);
    EXPECT_FALSE(check(t0 + 2s));  // in flight
    EXPECT_FALSE(result(*baseline, sample("abc", 10), t0 + 2s));
    state.stall->streamed_bytes = bytes;
    EXPECT_FALSE(check(t0 + 1198s));
  }

  StatusState state = new_status_state(t0);
  StallSettings settings;  // 1200 s, 4096 B/s, 5 lines
  std::optional<std::string> transcript = "/t.jsonl";
};

// The window needs 1200 s * 4096 B/s = 4,915,200 bytes; 5,000,000 is enough, while the 1,000,000
// of the next test is not.
TEST_F(StallRule, EnoughOutputRestartsTheWindowWithoutAProbe) {
  first_window(5'000'000);
  EXPECT_FALSE(check(t0 + 1200s));
  EXPECT_EQ(state.stall->window_start, t0 + 1200s);
  EXPECT_EQ(state.stall->streamed_bytes, 0u);
  EXPECT_FALSE(state.stall->baseline);
  const auto next = check(t0 + 1202s);  // a fresh baseline at once
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->baseline);
}

TEST_F(StallRule, AWindowWithoutProgressIsAnnouncedOnce) {
  first_window(1'000'000);
  const auto probe = check(t0 + 1200s);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->baseline);
  EXPECT_EQ(probe->baseline->git_digest, "abc");
  // The digest is unchanged and the transcript grew by 13 - 10 = 3 lines, under the 5 that count
  // as progress.
  const auto stalled = result(*probe, sample("abc", 13), t0 + 1201s);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->session, "s1");
  EXPECT_EQ(stalled->working_seconds, 1201u);
  EXPECT_EQ(stalled->transcript_lines_grown, 3u);
  // Probes are spaced by W/40 = 30 s, and the window is announced only once.
  EXPECT_FALSE(check(t0 + 1220s));
  const auto again = check(t0 + 1230s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(result(*again, sample("abc", 14), t0 + 1231s));
  // Progress in git resets the window and allows a new announcement.
  const auto moved = check(t0 + 1262s);
  ASSERT_TRUE(moved);
  // The window restarts at the time of the result, 1263 s, not at that of the check, and this
  // sample becomes the new baseline.
  EXPECT_FALSE(result(*moved, sample("def", 14), t0 + 1263s));
  EXPECT_FALSE(state.stall->alerted);
  EXPECT_EQ(state.stall->window_start, t0 + 1263s);
  EXPECT_EQ(state.stall->baseline, sample("def", 14));
}

// Growth of 15 - 10 = 5 lines just reaches the limit, so the same digest and no streamed bytes
// still make no stall.
TEST_F(StallRule, TranscriptGrowthCountsAsProgress) {
  first_window(0);
  const auto probe = check(t0 + 1200s);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(result(*probe, sample("abc", 15), t0 + 1201s));
  EXPECT_EQ(state.stall->window_start, t0 + 1201s);
}

// The restart takes a new generation, so the old probe's result no longer matches and must leave
// the new tracker untouched.
TEST_F(StallRule, ResultsOfAnotherTrackerAreDropped) {
  const auto probe = check(t0);
  ASSERT_TRUE(probe);
  stop_tracker(state);
  start_tracker(state, t0 + 4s);
  EXPECT_FALSE(result(*probe, sample("abc", 1), t0 + 5s));
  EXPECT_FALSE(state.stall->baseline);
  EXPECT_FALSE(state.stall->probe_in_flight);
}

TEST_F(StallRule, LeavingWorkingDropsTheTracker) {
  set_status(state, StatusCode::idle, Source::hook);
  EXPECT_FALSE(check(t0 + 2s));
  EXPECT_FALSE(state.stall);
}

TEST(ProbeDirectory, PrefersTheChildThenTheProjectThenTheSession) {
  EXPECT_EQ(probe_directory("/child", "/project", "/cwd"), "/child");
  EXPECT_EQ(probe_directory(std::nullopt, "/project", "/cwd"), "/project");
  EXPECT_EQ(probe_directory(std::nullopt, std::nullopt, "/cwd"), "/cwd");
}

}  // namespace
}  // namespace plaxon::session::status

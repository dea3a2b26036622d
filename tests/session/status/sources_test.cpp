/*
 * Drives one StatusState through its inputs: hook reports, program reports, titles, progress
 * reports, screen ticks and the quiet timer. Each handler updates the shared state and gives back
 * the event to publish, if there is one, with the source that caused it. A program status outranks
 * the others, which then only leave their traces in the state. Time is passed in as now, so a test
 * moves its own clock and no step waits. The order of steps matters, since many results depend on
 * the status before them.
 */
#include <gtest/gtest.h>

#include "session/status/sources.hpp"

namespace plaxon::session::status {
namespace {

using namespace std::chrono_literals;
using protocol::event::Status;

const TimePoint t0 = TimePoint{} + 1h;

// Builds a profile with just the rules a test needs. A matcher left out stays unset, which the
// handlers treat differently from one that finds no match.
AgentProfile profile_with(std::optional<agent::StatusPatterns> title, std::optional<agent::StatusPatterns> screen,
                          bool progress) {
  AgentProfile profile;
  profile.agent_id = "test";
  auto ignore = [](std::string_view) {};
  if (title) profile.title = agent::compile_status_matchers(*title, "test", ignore);
  if (screen) profile.screen = agent::compile_status_matchers(*screen, "test", ignore);
  profile.progress_status = progress;
  return profile;
}

// One session's status with a clock the test moves.
class StatusSources : public testing::Test {
 protected:
  // on_hook_report gives an event every time; the optional only lets this helper be used like the
  // others.
  std::optional<Status> hook(std::string word) {
    protocol::control::SetStatus report;
    report.id = "s1";
    report.status = std::move(word);
    return on_hook_report(state, report, now, "s1", title, transcript);
  }
  std::optional<Status> program(std::uint8_t value) { return on_program_status(state, value, now, "s1", title); }
  // Passes a null profile on as it is, unlike tick, which puts the plain profile in its place.
  std::optional<Status> show_title(std::string text, const AgentProfile* p) {
    return on_title(state, p, std::move(text), now, "s1", title);
  }
  std::optional<Status> tick(bool changed, std::uint64_t bytes = 0, std::optional<std::string> text = std::nullopt,
                             const AgentProfile* p = nullptr) {
    return on_tick(state, p ? p : &plain, Tick{std::move(text), bytes, changed}, now, "s1", title);
  }
  std::optional<Status> quiet() { return on_quiet_timer(state, now, "s1", title); }

  TimePoint now = t0;
  StatusState state = new_status_state(t0);
  std::optional<std::string> title, transcript;
  AgentProfile plain = profile_with(std::nullopt, std::nullopt, false);
  // The first list of patterns means working, the second needs_you. Text that matches neither
  // counts as idle.
  AgentProfile titled = profile_with(agent::StatusPatterns{{"^W "}, {"Action Required"}}, std::nullopt, false);
  AgentProfile screened = profile_with(std::nullopt, agent::StatusPatterns{{"Thinking"}, {"Allow"}}, false);
  AgentProfile progressive = profile_with(std::nullopt, std::nullopt, true);
};

TEST_F(StatusSources, HookReportsAreAlwaysPublishedWithTheirFields) {
  protocol::control::SetStatus report;
  report.status = "working";
  report.title = "Fix the build";
  report.transcript_path = "/tmp/t.jsonl";
  report.tool = "Bash";
  const Status event = on_hook_report(state, report, now, "s1", title, transcript);
  EXPECT_EQ(event.status, "working");
  EXPECT_EQ(event.source, "hook");
  EXPECT_EQ(event.title, "Fix the build");
  EXPECT_EQ(event.transcript_path, "/tmp/t.jsonl");
  EXPECT_EQ(event.tool, "Bash");
  // The handler also stores the path in the session's own transcript variable, beyond the event.
  EXPECT_EQ(transcript, "/tmp/t.jsonl");
  EXPECT_TRUE(state.stall);
  // Unchanged, still published.
  EXPECT_EQ(hook("working")->status, "working");
  EXPECT_EQ(hook("failed")->status, "failed");
  // needs_you from a hook is marked as blocking, while done from a hook does not set turn_ended.
  EXPECT_EQ(hook("needs_you")->blocking, true);
  const auto done = hook("done");
  EXPECT_EQ(done->status, "done");
  EXPECT_FALSE(done->turn_ended);
}

TEST_F(StatusSources, AHookCannotOverrideAProgramStatus) {
  // Program state 3 is blocked, which shows as needs_you.
  program(3);
  ASSERT_EQ(status_word(state), "needs_you");
  const auto event = hook("working");
  // The hook still gets its event, but the event carries the word that is in force. The time of
  // the hook is recorded, and no stall tracker starts because the session does not count as
  // working.
  EXPECT_EQ(event->status, "needs_you");
  EXPECT_EQ(event->source, "hook");
  EXPECT_EQ(state.last_hook_at, now);
  EXPECT_FALSE(state.stall);
}

TEST_F(StatusSources, ProgramReportsTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> values;
    std::vector<const char*> words;  // "" for no event
  };
  // Idle or no program after working reads as done, since work has just finished. Idle with
  // nothing before it stays idle, and 255 when no program had reported changes nothing.
  const Case cases[] = {
      {"working then idle is done", {1, 0}, {"working", "done"}},
      {"idle first is idle", {0}, {"idle"}},
      {"working then none is done", {1, 255}, {"working", "done"}},
      {"none after none", {255}, {""}},
      {"blocked", {3}, {"needs_you"}},
      {"error", {4, 2}, {"failed", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = new_status_state(t0);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const auto event = program(c.values[i]);
      if (std::string_view(c.words[i]).empty()) {
        EXPECT_FALSE(event);
        continue;
      }
      ASSERT_TRUE(event);
      EXPECT_EQ(event->status, c.words[i]);
      EXPECT_EQ(event->source, "program");
      // Program reports leave turn_ended unset, even when they go from working to done.
      EXPECT_FALSE(event->turn_ended);
    }
  }
}

TEST_F(StatusSources, WhileAProgramStatusIsSetOtherSourcesOnlyRecord) {
  // Even an idle program holds the status: the title below matches the working pattern but causes
  // no event.
  program(0);
  EXPECT_FALSE(show_title("W busy", &titled));
  EXPECT_EQ(title, "W busy");
  // The match is remembered although it has no effect yet.
  EXPECT_EQ(state.last_title_result, agent::TextStatus::working);
  EXPECT_EQ(status_word(state), "idle");
  program(255);  // no program reports any more: the title rules act again
  EXPECT_EQ(state.program_status, std::nullopt);
}

TEST_F(StatusSources, TitleTransitions) {
  struct Step {
    const char* title;
    const char* word;  // "" for no event
    bool turn_ended;
  };
  // The steps share one state, so each result depends on those before it. An event comes only when
  // the status changes, and turn_ended is set only on the fall from working to idle.
  const Step steps[] = {
      {"plain", "", false},  // idle after nothing: not a fall from working
      {"W thinking", "working", false},
      {"W still", "", false},
      {"done here", "idle", true},
      {"Action Required", "needs_you", false},
      {"W again", "", false},  // working is ignored while needs_you
      {"plain", "", false},    // the code is not working
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.title);
    const auto event = show_title(step.title, &titled);
    // The title is stored on every step, also when no event follows.
    EXPECT_EQ(title, step.title);
    if (std::string_view(step.word).empty()) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, step.word);
    EXPECT_EQ(event->source, "title");
    EXPECT_EQ(event->title, step.title);
    EXPECT_EQ(event->turn_ended, step.turn_ended);
  }
  // Without a profile there are no rules to apply, so the title is recorded and nothing else
  // happens.
  EXPECT_FALSE(show_title("W no profile", nullptr));
  EXPECT_EQ(title, "W no profile");
}

TEST_F(StatusSources, ProgressCountsOnlyWhenTheProfileSaysSo) {
  auto progress = [&](Progress value, const AgentProfile* p) { return on_progress(state, p, value, now, "s1", title); };
  // Under a profile without progress_status an active report leaves the session idle, so the clear
  // that follows has nothing to end.
  EXPECT_FALSE(progress(Progress::active, &plain));
  EXPECT_FALSE(progress(Progress::cleared, &progressive));  // not after active
  const auto working = progress(Progress::active, &progressive);
  ASSERT_TRUE(working);
  EXPECT_EQ(working->status, "working");
  EXPECT_EQ(working->source, "progress");
  EXPECT_FALSE(progress(Progress::active, &progressive));
  const auto idle = progress(Progress::cleared, &progressive);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, "idle");
  EXPECT_TRUE(idle->turn_ended);
  // The stall tracker lives only as long as the work it watches.
  EXPECT_FALSE(state.stall);
}

TEST_F(StatusSources, TwoConsecutiveChangedTicksWhileIdleMeanWorking) {
  // Well past the first ten seconds of a session, in which changed ticks do not count.
  now = t0 + 30s;
  EXPECT_FALSE(tick(true));
  EXPECT_FALSE(tick(false));  // the streak is broken
  EXPECT_FALSE(tick(true));
  const auto event = tick(true);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, "working");
  EXPECT_EQ(event->source, "streak");
  EXPECT_EQ(state.activity_at, now);
  EXPECT_TRUE(state.stall);
}

TEST_F(StatusSources, TheStreakWaitsForStartInputAndHooks) {
  struct Case {
    const char* name;
    Clock::duration since_start;
    std::optional<Clock::duration> since_input, since_hook;
    bool counts;
  };
  // Each pair of rows straddles one limit, and the limit itself already counts: 10s after the
  // start, 3s after input, 15s after a hook. The later rows start at 60s so that only the input or
  // the hook can hold the streak back.
  const Case cases[] = {
      {"too early", 9s, std::nullopt, std::nullopt, false},
      {"after start", 10s, std::nullopt, std::nullopt, true},
      {"typing", 60s, 2s, std::nullopt, false},
      {"typed a while ago", 60s, 3s, std::nullopt, true},
      {"recent hook", 60s, std::nullopt, 14s, false},
      {"old hook", 60s, std::nullopt, 15s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = new_status_state(t0);
    now = t0 + c.since_start;
    if (c.since_input) state.last_input_at = now - *c.since_input;
    if (c.since_hook) state.last_hook_at = now - *c.since_hook;
    // The first changed tick never suffices, so only the result of the second is compared.
    tick(true);
    EXPECT_EQ(tick(true).has_value(), c.counts);
  }
  state = new_status_state(t0);
  now = t0 + 60s;
  tick(true, 0, std::nullopt, &screened);
  EXPECT_FALSE(tick(true, 0, std::nullopt, &screened));  // a screen matcher decides instead
}

TEST_F(StatusSources, ScreenMatcherTransitions) {
  struct Step {
    const char* text;
    const char* word;
    bool turn_ended;
  };
  // Going from needs_you to a screen that matches nothing gives idle and ends the turn. Titles
  // differ here: after needs_you, a title without a match gives no event.
  const Step steps[] = {
      {"Thinking...", "working", false},
      {"Thinking... more", "", false},
      {"Allow for Session", "needs_you", false},
      {"$ ", "idle", true},
      {"$ ls", "", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    // Every tick is marked as changed, yet the source stays "screen": with a matcher the streak
    // rule takes no part.
    const auto event = tick(true, 0, step.text, &screened);
    if (std::string_view(step.word).empty()) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, step.word);
    EXPECT_EQ(event->source, "screen");
    EXPECT_EQ(event->turn_ended, step.turn_ended);
  }
}

TEST_F(StatusSources, TicksFeedTheTrackerAndKeepWorkAlive) {
  hook("working");
  now = t0 + 10s;
  tick(false, 100);
  EXPECT_EQ(state.activity_at, t0);  // 100 bytes and no change: no sign of work
  EXPECT_EQ(state.stall->streamed_bytes, 100u);
  // A tick with 512 bytes counts as activity even when the screen did not change; the 100 bytes
  // above were too few.
  tick(false, 512);
  EXPECT_EQ(state.activity_at, now);
  // The byte count stops at the maximum. Plain addition would wrap round to 8 and make a busy
  // session look almost silent.
  state.stall->streamed_bytes = UINT64_MAX - 1;
  tick(false, 10);
  EXPECT_EQ(state.stall->streamed_bytes, UINT64_MAX);
}

TEST_F(StatusSources, AQuietWorkingSessionBecomesIdleAndEndsTheTurn) {
  hook("working");
  // The hook set the last activity at t0. Twelve seconds of silence are still tolerated, fourteen
  // are not.
  now = t0 + 12s;
  EXPECT_FALSE(quiet());
  now = t0 + 14s;
  const auto event = quiet();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, "idle");
  EXPECT_EQ(event->source, "streak");
  EXPECT_TRUE(event->turn_ended);
  EXPECT_FALSE(state.stall);
  // With the activity time cleared the timer has nothing left to measure, so a later call does not
  // end the turn twice.
  EXPECT_FALSE(state.activity_at);
  now = t0 + 30s;
  EXPECT_FALSE(quiet());
}

TEST_F(StatusSources, AWorkingProgramIsNeverQuiet) {
  // A program that reports working is taken at its word: a minute of silence, far beyond the limit
  // for hooks, neither changes the status nor clears the activity time.
  program(1);
  now = t0 + 60s;
  EXPECT_FALSE(quiet());
  EXPECT_EQ(status_word(state), "working");
  EXPECT_TRUE(state.activity_at);
}

}  // namespace
}  // namespace plaxon::session::status

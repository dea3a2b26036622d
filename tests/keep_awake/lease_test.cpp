// The keep-awake evaluation: which sessions are busy, the power source, the
// 60-second spacing of leases and the warn-once message.
#include "keep_awake/lease.hpp"

#include <gtest/gtest.h>

namespace plaxon::keep_awake {
namespace {
using namespace std::chrono_literals;

TEST(KeepAwake, BusySessions) {
  // A dead session is not busy whatever its job or status. A live one is busy with a foreground
  // job or with the exact status "working" or "needs_you"; the last row shows that case counts.
  struct Case {
    bool alive, job;
    std::string status;
    bool busy;
  };
  for (const auto& c : std::vector<Case>{{true, false, "working", true},
                                         {true, false, "needs_you", true},
                                         {true, true, "idle", true},
                                         {true, false, "idle", false},
                                         {false, false, "working", false},
                                         {false, true, "needs_you", false},
                                         {true, false, "Working", false}}) {
    protocol::SessionInfo info;
    info.alive = c.alive;
    info.foreground_job = c.job;
    info.status = c.status;
    EXPECT_EQ(session_is_busy(info), c.busy) << c.status;
  }
  EXPECT_TRUE(on_battery_text("Now drawing from 'Battery Power'\n"));
  EXPECT_FALSE(on_battery_text("Now drawing from 'AC Power'\n"));
}

// A fake clock and fake programs, recording leases and messages.
struct Fake {
  Clock::time_point now{};
  // False stands for AC, true for battery power and an error for a source that could not be read.
  // Tests change it between evaluations.
  Result<bool> battery = false;
  bool lease_ok = true;
  int leases = 0, queries = 0;
  std::vector<std::string> log;
  LeaseState state;

  // `at` is the offset from the clock's zero, not a step from the previous call. `state` outlives
  // the call, so spacing and warnings carry over within one Fake.
  void evaluate_at(Clock::duration at) {
    now = Clock::time_point{} + at;
    evaluate_busy(state, LeaseActions{
                             .on_battery =
                                 [this] {
                                   ++queries;
                                   return battery;
                                 },
                             .start_lease =
                                 [this] {
                                   ++leases;
                                   return lease_ok;
                                 },
                             .now = [this] { return now; },
                             .log = [this](std::string_view line) { log.emplace_back(line); },
                         });
  }
};

TEST(KeepAwake, LeasesAreSpacedSixtySecondsApart) {
  Fake f;
  // The first evaluation takes a lease at once. At 159 s only 59 s have passed and none is due; at
  // 160 s it is exactly 60, which is enough.
  f.evaluate_at(100s);
  f.evaluate_at(110s);  // a status change 10 s later: query, no lease
  f.evaluate_at(159s);
  EXPECT_EQ(f.leases, 1);
  EXPECT_EQ(f.queries, 3);
  f.evaluate_at(160s);
  EXPECT_EQ(f.leases, 2);
  f.evaluate_at(50s);  // earlier than the last lease: no time passed
  EXPECT_EQ(f.leases, 2);
  EXPECT_TRUE(f.log.empty());
}

TEST(KeepAwake, BatteryTakesNoLeaseAndKeepsTheLastOne) {
  Fake f;
  f.evaluate_at(0s);
  f.battery = true;
  f.evaluate_at(70s);
  EXPECT_EQ(f.leases, 1);
  f.battery = false;
  // The evaluation on battery at 70 s must not move the time of the last lease. It stays at 0 s,
  // so 75 s counts as due; counted from 70 s, the next lease would have to wait until 130 s.
  f.evaluate_at(75s);  // back on AC, 75 s after the last lease: at once
  EXPECT_EQ(f.leases, 2);
}

TEST(KeepAwake, UnreadablePowerSourceCountsAsAc) {
  Fake f;
  f.battery = fail("no such program");
  f.evaluate_at(0s);
  // No lease is due after one second, yet the power source is read and the failure logged again:
  // the query comes before the spacing check, and this message has no warn-once rule.
  f.evaluate_at(1s);
  EXPECT_EQ(f.leases, 1);
  ASSERT_EQ(f.log.size(), 2u);  // once per evaluation that needed it
  EXPECT_EQ(f.log[0], "plaxond: keep-awake could not read the power source, assuming AC: no such program\n");
}

TEST(KeepAwake, FailedLeaseWarnsOnceUntilASuccess) {
  Fake f;
  f.lease_ok = false;
  // Steps of 60 s make each evaluation due, at 0, 60, 120, 180 and 240 s, so there are five
  // attempts but a single message.
  for (int i = 0; i < 5; ++i) f.evaluate_at(std::chrono::seconds(60 * i));
  EXPECT_EQ(f.leases, 5);
  EXPECT_EQ(f.log, std::vector<std::string>{"plaxond: keep-awake lease did not start; will keep retrying\n"});
  f.lease_ok = true;
  // The successful lease re-arms the warning, so the failure at 360 s adds the second log line.
  f.evaluate_at(300s);
  f.lease_ok = false;
  f.evaluate_at(360s);
  EXPECT_EQ(f.log.size(), 2u);
}

}  // namespace
}  // namespace plaxon::keep_awake

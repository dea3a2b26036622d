// The stall diagnostics: the probe's switch, names and report line, the
// readings of a process and the ranking of its threads, and the watch's
// pacing driven by hand through its environment.
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <regex>

#include <gtest/gtest.h>

#include "QZSimulatorAX/stall/AXStallProbe.hpp"
#include "QZSimulatorAX/stall/AXStallReadings.hpp"
#include "QZSimulatorAX/stall/AXStallWatch.hpp"

namespace QZSimulatorAX {
namespace {

// An unset variable and unknown words leave the probe on. The off words match in any letter case,
// as FALSE and No show, but the text is not trimmed: " off" with its leading space still reads as
// on.
TEST(StallProbe, TheSwitchIsOffOnlyForItsFourWords) {
  struct Case {
    std::optional<std::string_view> value;
    bool enabled;
  };
  std::vector<Case> cases{{std::nullopt, true}, {"", true},       {"1", true},   {"yes", true}, {" off", true},
                          {"0", false},         {"FALSE", false}, {"No", false}, {"off", false}};
  for (const auto& c : cases)
    EXPECT_EQ(AXStallProbe::isEnabled(c.value), c.enabled) << (c.value ? std::string(*c.value) : "unset");
}

// One number is looked up in two separate tables, so each pair holds the process status and the
// thread run state for the same n. A number outside the tables, here 9, is appended to a generic
// word instead of being dropped.
TEST(StallProbe, NamesStatusesAndRunStates) {
  std::vector<std::pair<std::string, std::string>> names;
  for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 9u})
    names.emplace_back(AXStallProbe::statusName(n), AXStallProbe::runState(static_cast<std::int32_t>(n)));
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"idle", "running"},
                                                                     {"runnable", "stopped"},
                                                                     {"sleeping", "waiting"},
                                                                     {"stopped", "uninterruptible"},
                                                                     {"zombie", "halted"},
                                                                     {"status9", "state9"}}));
}

// A minimal answered observation whose counters, threads, load and memory are left unset, so a row
// in the line comes from what a case adds to it.
AccessibilityStallObservation observation() {
  AccessibilityStallObservation o;
  o.requestKind = "hit_test";
  o.pid = 7;
  o.duration = 1.5;
  o.outcome = AccessibilityStallOutcome::answered;
  o.host = {"h", "m", "c", 2, 4};
  o.processStatus = "sleeping";
  return o;
}

// A fragment that runs from outcome to ax_host also proves what is absent: an unexpected row
// between the two would break the substring match.
TEST(StallProbe, TheLineShowsEachRowOnlyUnderItsCondition) {
  struct Case {
    std::string name;
    std::function<void(AccessibilityStallObservation&)> change;
    std::string fragment;
  };
  std::vector<Case> cases{
      {"counters without cpu",
       [](auto& o) {
         o.contextSwitches = 1, o.syscalls = 2, o.pageins = 3;
         o.runningThreads = 1, o.threads = 2;
       },
       "outcome=answered context_switches=1 syscalls=2 pageins=3 running_threads=1 threads=2 ax_host=h"},
      {"replaced",
       [](auto& o) {
         // Being replaced wins over having been probed before: with both set the line says
         // replaced, and the thread counts of the new process still follow.
         o.targetReplaced = true, o.probedBefore = true;
         o.runningThreads = 1, o.threads = 2;
       },
       "outcome=answered process=replaced running_threads=1 threads=2 ax_host=h"},
      {"gone",
       [](auto& o) {
         // With no thread count the earlier probe turns into process=gone. The lone runningThreads
         // value is not printed, since that row needs threads as well.
         o.probedBefore = true;
         o.runningThreads = 1;
       },
       "outcome=answered process=gone ax_host=h"},
      {"thread names",
       [](auto& o) {
         // The values after the name are CPU milliseconds, run state and rank. In names the comma,
         // spaces and brackets become underscores, because they would otherwise be confused with
         // the list's own separators. An empty name prints as main when the id is the main
         // thread's, 0x10 here, and as a dash otherwise.
         o.busiestThreads =
             std::vector<AXThreadUse>{{0x2a, "worker, queue [2]", 5, 3, 1}, {0x10, "", 2, 1, 2}, {0x11, "", 1, 1, 3}};
         o.mainThread = AXThreadUse{0x10, "", 2, 1, 2};
       },
       "busy_threads=[worker__queue__2_|0x2a:5, main|0x10:2, -|0x11:1] main_thread_cpu_ms=2 main_thread_rank=2 "
       "main_thread_state=running ax_host=h"},
      {"no busy thread", [](auto& o) { o.busiestThreads = std::vector<AXThreadUse>{}; },
       "outcome=answered busy_threads=[] ax_host=h"},
      {"load and memory",
       [](auto& o) {
         // The load is cut to one decimal, 2.349 to 2.3. The footprint of 10 adds no row between
         // outcome and probe_us, and neither does the memory value left as nullopt.
         o.hostLoad = 2.349;
         o.footprintMegabytes = 10;
         o.memory = {AXMemoryState::pressureName(3), 40, std::nullopt};
       },
       "outcome=answered host_load=2.3 ax_host=h hw_model=m cpu=c ncpu=2 mem_gb=4 memory_pressure=level3 "
       "mem_free_pct=40 probe_us=0"},
  };
  for (const auto& c : cases) {
    auto o = observation();
    c.change(o);
    auto line = AXStallProbe::describe(o);
    EXPECT_NE(line.find(c.fragment), std::string::npos) << c.name << ": " << line;
  }
}

// CPU times are in nanoseconds and are truncated to whole milliseconds. Id 1 occurs twice in the
// earlier list and the first entry counts: 2,999,999 less 1,000,000 gives 1 ms, while the
// duplicate's 0 would have given 2 ms. The run state comes from the later list, so thread 1
// reports 1 and not 3.
TEST(StallReadings, ThreadsRankByCPUUsedInBetween) {
  std::vector<AXThreadCPU> before{{1, "main", 1'000'000, 3}, {2, "a", 5'000'000, 3}, {1, "dup", 0, 3}};
  std::vector<AXThreadCPU> after{
      {1, "main", 2'999'999, 1},  // 1,999,999 ns: 1 ms
      {2, "a", 4'000'000, 3},     // went down: the whole 4 ms
      {3, "new", 999'999, 3},     // only after: the whole time, 0 ms
      {4, "tie", 4'000'000, 3},   // ties with 2 and stays behind it
  };
  std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::int32_t>> got;
  for (const auto& t : AXThreadUse::ranked(before, after))
    got.emplace_back(t.id, t.cpuMilliseconds, t.rank, t.runState);
  EXPECT_EQ(got, (std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::int32_t>>{
                     {2, 4, 1, 3}, {4, 4, 2, 3}, {1, 1, 3, 1}, {3, 0, 4, 3}}));
  // Without both readings there is no interval to measure, so an empty list on either side gives
  // no ranking, not a ranking of total times.
  EXPECT_TRUE(AXThreadUse::ranked({}, after).empty());
  EXPECT_TRUE(AXThreadUse::ranked(before, {}).empty());
}

// Equal tick counts mean no time passed, so there is no share to give and no division by zero. In
// the wrapped case 4 less 0xFFFFFFFC is 8 in 32-bit arithmetic; the third counter's 6 joins only
// the total, which gives 8 of 14.
TEST(StallReadings, HostValuesAndTheirEdges) {
  EXPECT_EQ((AXHostCPUTicks{5, 5, 5, 5}.busyShare({5, 5, 5, 5})), std::nullopt);
  // A user counter that wrapped still counts its small forward step.
  EXPECT_EQ((AXHostCPUTicks{4, 0, 6, 0}.busyShare({0xFFFFFFFCu, 0, 0, 0})), 8.0 / 14.0);
  std::vector<std::string> pressures;
  for (int level : {1, 2, 3, 4}) pressures.push_back(AXMemoryState::pressureName(level));
  EXPECT_EQ(pressures, (std::vector<std::string>{"normal", "warn", "level3", "critical"}));
  EXPECT_EQ(roundedGigabytes(17'179'869'184ull), 16);
  // 3 << 29 bytes are 1.5 GiB, so a half rounds up to 2.
  EXPECT_EQ(roundedGigabytes(3ull << 29), 2);
  EXPECT_EQ(roundedGigabytes(0), 0);
}

TEST(StallReadings, ALiveProcessHasCountersAndAGoneOneHasNone) {
  auto self = AXProcessCounters::read(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GE(self->threads, 1);
  ASSERT_FALSE(self->threadCPU.empty());
  // On Linux the main thread's id equals the process id, which makes this comparison possible.
  EXPECT_EQ(self->threadCPU.front().id, static_cast<std::uint64_t>(::getpid())) << "the main thread leads";
  EXPECT_GE(self->runningThreads, 1) << "the reading thread runs";
  EXPECT_EQ(AXStallProbe::statusName(self->status), "runnable");
  // Two independent readers must agree on the start time to the microsecond.
  EXPECT_EQ(self->startMicroseconds, AXHostSnapshot::process(::getpid())->startMicroseconds);
  EXPECT_TRUE(AXResourceUsage::read(::getpid()));

  // The child leaves through _exit so that it runs neither the remaining tests nor the exit
  // handlers inherited from the parent.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Waiting reaps the child. Until then it would remain as a zombie with an entry in the process
  // table, and the reads below would not be looking at a process that is gone.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(AXProcessCounters::read(child), std::nullopt);
  EXPECT_TRUE(AXThreadCPU::read(child, 4).empty());
  EXPECT_EQ(AXProcessCounters::read(0), std::nullopt);
  // The end reading of a vanished process still carries the host's CPU ticks, as these do not
  // depend on the process.
  auto end = AXStallEndReading::read(child);
  EXPECT_FALSE(end.reading.counters);
  EXPECT_FALSE(end.usage);
  EXPECT_TRUE(end.reading.ticks);
}

/// A watch's environment run by hand: a clock the test moves and a list of
/// scheduled work the test runs.
struct HandDriven {
  struct Work {
    double delay;
    bool sweep;
    std::function<void()> run;
  };
  // Starts at one second, not zero, so that a start time taken from the clock can be told apart
  // from an unset one.
  std::uint64_t clock = 1'000'000'000;
  std::deque<Work> pending;
  int reads = 0, sweeps = 0;
  bool sweepsGiveNothing = false;
  // Called inside a sweep before shouldStop is asked, so a finish made here is noticed by that
  // same sweep.
  std::function<void()> duringSweep;

  // The callbacks capture this, so the object must stay in place and outlive every use of the
  // watch. The tests declare it before the watch for that reason.
  AXStallWatch::Environment environment() {
    AXStallWatch::Environment e;
    e.now = [this] { return clock; };
    e.read = [this](std::int32_t) {
      ++reads;
      AXStallReading reading;
      // The reading is stamped before the clock moves, so it carries its start time and the 5 ms
      // show up only as the cost of the read.
      reading.uptimeNanoseconds = clock;
      clock += 5'000'000;
      return reading;
    };
    // Both kinds of work share one queue, which keeps their relative order; the flag records which
    // scheduler was used.
    e.schedule = [this](double delay, std::function<void()> work) { pending.push_back({delay, false, work}); };
    e.scheduleSweep = [this](double delay, std::function<void()> work) { pending.push_back({delay, true, work}); };
    e.sweep = [this](const std::function<bool()>& shouldStop) -> std::optional<AXHostSnapshot> {
      // Counted before the early return, so sweeps also includes the ones that give nothing. Those
      // leave the clock alone and therefore cost no time.
      ++sweeps;
      if (duringSweep) duringSweep();
      if (sweepsGiveNothing || shouldStop()) return std::nullopt;
      AXHostSnapshot snapshot;
      snapshot.uptimeNanoseconds = clock;
      clock += 2'000'000;
      return snapshot;
    };
    e.udid = [](const AXHostProcess&) { return std::nullopt; };
    e.cpuCount = 4;
    return e;
  }
  /// Runs the oldest scheduled work after moving the clock by its delay.
  Work runNext() {
    // The queue must not be empty. The entry is copied and removed first, because running it may
    // append the next piece of work.
    auto work = pending.front();
    pending.pop_front();
    clock += static_cast<std::uint64_t>(work.delay * 1e9);
    work.run();
    return work;
  }
};

// The watch starts at 1 s and reads its baseline at 1.25 s. That read takes 5 ms, so the first
// sample, scheduled with no delay, falls at 1.255 s, which is the 255 ms start of the activity
// window.
TEST(StallWatch, ALongRequestGetsABaselineThenTenSamplesOneSecondApart) {
  HandDriven hand;
  auto watch = std::make_shared<AXStallWatch>(42, std::nullopt, hand.environment());
  watch->start();
  ASSERT_EQ(hand.pending.size(), 1u);
  auto baseline = hand.runNext();
  EXPECT_EQ(baseline.delay, 0.25);
  EXPECT_FALSE(baseline.sweep);
  EXPECT_EQ(hand.reads, 1);
  std::vector<double> delays;
  while (!hand.pending.empty()) {
    auto work = hand.runNext();
    EXPECT_TRUE(work.sweep);
    delays.push_back(work.delay);
    // Ends the test if sampling never stops; the loop would otherwise run forever.
    ASSERT_LE(delays.size(), 20u);
  }
  EXPECT_EQ(delays, (std::vector<double>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(hand.sweeps, 10);

  // Thirty idle seconds separate the two spans: the waited time runs to the finish, 39.275 s in
  // all, while the activity window stays at the last sample.
  hand.clock += 30'000'000'000;
  auto findings = watch->finish();
  EXPECT_EQ(findings.requestStart, 1'000'000'000u);
  ASSERT_TRUE(findings.baseline);
  EXPECT_EQ(findings.baseline->uptimeNanoseconds, 1'250'000'000u);
  EXPECT_EQ(findings.readNanoseconds, 5'000'000u);
  EXPECT_EQ(findings.sweepNanoseconds, 20'000'000u);
  ASSERT_TRUE(findings.activity);
  // From the first sample to the tenth: nine steps of a second plus the 2 ms each sample takes.
  EXPECT_EQ(findings.activity->windowMilliseconds, 9 * 1002);
  EXPECT_EQ(findings.activity->startMilliseconds, 255);
  EXPECT_DOUBLE_EQ(findings.waited, (hand.clock - 1'000'000'000) / 1e9);
}

TEST(StallWatch, AnEarlyFinishFindsNothingAndLaterWorkLapses) {
  HandDriven hand;
  auto watch = std::make_shared<AXStallWatch>(42, std::nullopt, hand.environment());
  watch->start();
  hand.clock += 100'000'000;
  auto findings = watch->finish();
  EXPECT_DOUBLE_EQ(findings.waited, 0.1);
  EXPECT_FALSE(findings.baseline);
  EXPECT_EQ(findings.readNanoseconds, 0u);
  EXPECT_FALSE(findings.activity);
  EXPECT_EQ(findings.sweepNanoseconds, 0u);
  // Finishing does not empty the queue. The baseline still runs, and it must notice the finish by
  // itself: no read and nothing new scheduled.
  hand.runNext();
  EXPECT_EQ(hand.reads, 0);
  EXPECT_TRUE(hand.pending.empty());

  // A released watch lets its pending baseline lapse.
  auto released = std::make_shared<AXStallWatch>(42, std::nullopt, hand.environment());
  released->start();
  // This drops the test's only reference. If the queued work owned the watch too, the baseline
  // would be read and the count would become 1.
  released.reset();
  hand.runNext();
  EXPECT_EQ(hand.reads, 0);
}

TEST(StallWatch, SamplingEndsOnAnEmptySampleOrAFinishDuringIt) {
  HandDriven hand;
  hand.sweepsGiveNothing = true;
  auto watch = std::make_shared<AXStallWatch>(42, std::nullopt, hand.environment());
  watch->start();
  hand.runNext();
  hand.runNext();
  EXPECT_EQ(hand.sweeps, 1);
  EXPECT_TRUE(hand.pending.empty()) << "an empty sample ends sampling";
  EXPECT_EQ(watch->finish().sweepNanoseconds, 0u);

  HandDriven stopped;
  auto other = std::make_shared<AXStallWatch>(42, std::nullopt, stopped.environment());
  // Finishes the watch from within its own sample, so finish has to work while a sweep is under
  // way. The lambda takes the watch by reference, and the later finish shows that a second call is
  // allowed.
  stopped.duringSweep = [&] { other->finish(); };
  other->start();
  stopped.runNext();
  stopped.runNext();
  EXPECT_TRUE(stopped.pending.empty());
  EXPECT_EQ(other->finish().sweepNanoseconds, 0u) << "a sample cut short by the finish is not stored";
}

TEST(StallWatch, AClockGoingBackwardsGivesZeroNotAWrappedTime) {
  HandDriven hand;
  auto environment = hand.environment();
  // The clock drops by 1,000 ns during the read. The times are unsigned, so a plain difference
  // would wrap to an enormous duration.
  environment.read = [&](std::int32_t) {
    hand.clock -= 1'000;
    return AXStallReading{};
  };
  auto watch = std::make_shared<AXStallWatch>(42, std::nullopt, environment);
  watch->start();
  hand.runNext();
  // Now the finish lies before the start at 1 s, which puts the waited time to the same test.
  hand.clock = 0;
  auto findings = watch->finish();
  EXPECT_EQ(findings.waited, 0.0);
  EXPECT_EQ(findings.readNanoseconds, 0u);
}

}  // namespace
}  // namespace QZSimulatorAX

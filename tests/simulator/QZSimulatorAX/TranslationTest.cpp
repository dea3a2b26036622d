// The host translation path against the scene stand-in: the attributes a
// read plan asks for, a frontmost read of the fixture, withheld answers
// (the request's kind in the silence, one abandoned request), a cancelled
// read; host activity grouped by simulator and the stall probe's line.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FixtureTree.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorAX/automation/UIAutomationFactory.hpp"
#include "QZSimulatorAX/element/AXNodeSerializer.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorAX/stall/AXHostSampler.hpp"
#include "QZSimulatorAX/stall/AXStallProbe.hpp"
#include "QZSimulatorAX/stall/AXStallReadings.hpp"
#include "QZSimulatorAX/translation/AXRawTranslationReader.hpp"
#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"
#include "QZSimulatorBridgeProtocol/CodingText.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using A = QZSimulatorBridgeProtocol::BridgeAXTranslatorAttribute;
using P = AXReadPlan::Attribute;
using QZControlCore::errorOf;

// The Translation fixture writes a fixture tree into a temporary directory, a scene transport
// answers AXRawTranslationReader from it, and a test silences chosen request kinds by calling
// withhold before the request. StalledTranslation takes the same path with this process's own pid
// in the tree, which gives the stall probe live counters to read, and gathers what the probe
// observes and logs. The remaining tests pass plain values to attribute selection, the automation
// factory, the host activity sums and the log line. Timeouts, cancellation, collector and stall
// hooks are fields of the reader, so a test sets them before the call they should affect.
TEST(TranslationAttributes, FollowThePlanInDeclarationOrderEachOnce) {
  struct Case {
    std::set<P> plan;
    bool children;
    std::vector<A> asked;
  };
  // The frame is asked for even by an empty plan, and children come last when wanted. A planned
  // role brings isRemoteElement along, and a role description brings role, subrole and
  // isRemoteElement, because it may have to be derived from them. When both are planned the shared
  // attributes still appear once, at their first place. Title and hidden add no attribute at all.
  // The last case lists placeholder first but isEnabled is asked for first, so the order of the
  // plan's enum counts, not the order written here.
  std::vector<Case> cases{
      {{}, false, {A::frame}},
      {{P::label, P::roleDescription},
       true,
       {A::frame, A::label, A::roleDescription, A::role, A::subrole, A::isRemoteElement, A::children}},
      {{P::role, P::roleDescription, P::title, P::hidden},
       false,
       {A::frame, A::role, A::isRemoteElement, A::roleDescription, A::subrole}},
      {{P::placeholder, P::focused, P::enabled},
       true,
       {A::frame, A::isEnabled, A::placeholderValue, A::isFocused, A::children}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AXRawTranslationReader::attributes({c.plan, std::nullopt}, c.children), c.asked);
}

// Gives each test its own directory, transport and reader. The transport is also kept outside the
// reader, so that a test can check its count of abandoned requests.
class Translation : public ::testing::Test {
 protected:
  std::string data = (fs::temp_directory_path() / ("translation-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                         .string();
  std::shared_ptr<AXSceneTranslationTransport> transport;
  AXRawTranslationReader reader;

  void SetUp() override {
    fs::create_directories(data);
    // The stream is a temporary that closes at the end of the statement, so the tree is complete
    // on disk before the transport is created.
    std::ofstream(data + "/fake-venmoor-tree.json") << QZSimulatorBridgeProtocol::toJSONText(fixture::response());
    transport = std::make_shared<AXSceneTranslationTransport>(data, AXTranslationTransportKind::coreSimulator);
    reader.transport = transport;
    reader.token = "token-1";
    reader.collector = std::make_shared<AccessibilityProfilingCollector>();
  }
  void TearDown() override { fs::remove_all(data); }
  // Names the request kind that gets no answer; "all" silences every kind. Each call overwrites
  // the file, so the last kind named replaces the one before.
  void withhold(const std::string& kind) { std::ofstream(data + "/translator-withhold") << kind << "\n"; }
};

// Resolving the root and reading its attributes are separate requests. The resolved object carries
// the reader's token, and the read then starts from that object.
TEST_F(Translation, AFrontmostReadGivesTheLabelsOfTheFixture) {
  auto root = reader.resolve({AXTranslationRoot::Frontmost{0}});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->pid(), fixture::pid);
  EXPECT_EQ(root->bridgeDelegateToken(), "token-1");
  auto snapshot = reader.read(root, AXReadPlan::forKeys({AXKeys::label, AXKeys::frame}, std::nullopt), {});
  std::vector<std::string> labels;
  // The outer optional holds a value because label was among the keys; value() would throw
  // otherwise. The inner one is empty for an element without a label, which is skipped, while an
  // empty label is kept and shows as the last expected entry.
  for (const auto& element : AXNodeSerializer::flatRecursiveDescription(*snapshot, {AXKeys::label}))
    if (element.label.value()) labels.push_back(*element.label.value());
  EXPECT_EQ(labels, (std::vector<std::string>{"Demo", "OK", "Book title", "Off", ""}));
  EXPECT_EQ(snapshot->frame, (AXRect{0, 0, 390, 844}));
  EXPECT_EQ(transport->abandonedRequests(), 0);
}

// Follows the count of abandoned requests across three calls on one transport: a read that times
// out, a resolve that is answered behind it, and a second read that times out as well.
TEST_F(Translation, AWithheldAnswerNamesTheRequestKindAndStaysAbandoned) {
  // Only attribute reads are silenced, so the frontmost resolve below still succeeds and supplies
  // a root to read from.
  withhold("multiple_attribute");
  reader.timeout = 0.2;
  auto root = reader.resolve({AXTranslationRoot::Frontmost{0}});
  ASSERT_TRUE(root);
  auto error = errorOf([&] { reader.read(root, AXReadPlan::forKeys({AXKeys::label}, std::nullopt), {}); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // message goes on after the comma with text that is not pinned down here.
  EXPECT_EQ(error.rfind("The simulator's accessibility service did not answer a multiple_attribute request within "
                        "0.2s, ",
                        0),
            0u)
      << error;
  EXPECT_EQ(transport->abandonedRequests(), 1);
  // The next request is sent behind the abandoned one, and its silence says so.
  reader.resolve({AXTranslationRoot::Frontmost{0}});
  // The resolve was answered, yet it is counted, because one abandoned request was outstanding
  // when it was sent.
  EXPECT_EQ(reader.collector->requestsBehindAbandoned(), 1);
  // The cancellation is never triggered. It is set so that the timeout is also checked for a read
  // that could be cancelled.
  reader.cancellation = std::make_shared<AXReadCancellation>();
  try {
    reader.read(root, AXReadPlan::forKeys({AXKeys::label}, std::nullopt), {});
    ADD_FAILURE() << "a withheld answer was answered";
  } catch (const AccessibilityError& error) {
    // Both counts include this read itself: the first read left one abandoned request, and this
    // one makes two.
    EXPECT_EQ(error.behindAbandoned(), 2);
    EXPECT_EQ(transport->abandonedRequests(), 2);
  }
}

/// Gives up at once without an answer.
class SilentTransport final : public AXTranslationTransport {
 public:
  AXTranslationTransportKind kind() const override { return AXTranslationTransportKind::coreSimulator; }
  // Returning nullopt without waiting separates the limit named in the message from the time that
  // really passed.
  std::optional<AXPTranslatorResponse> send(const AXPTranslatorRequest&, double) override { return std::nullopt; }
  std::int64_t abandonedRequests() const override { return 0; }
};

// Two limits apply to a request, its own timeout and what is left of the query's budget, and the
// error has to name the one that was to blame.
TEST_F(Translation, TheSilenceIsTheQuerysOnceTheBudgetIsSpentElseTheRequestsConfiguredLimit) {
  withhold("all");
  struct Case {
    std::string name;
    bool silent;
    double timeout, queryTimeout;
    std::string starts;
  };
  // In the first case the 0.4s budget ends before the 2s request limit, so the query is named. In
  // the second 10s of budget remain, so the message gives the request's limit of 2.0s although the
  // transport returned at once. In the third the budget is zero from the start, and the query is
  // named again.
  std::vector<Case> cases{
      {"the budget runs out while waiting", false, 2, 0.4,
       "The simulator's accessibility service did not answer within the query's 0.4s timeout"},
      {"the transport gives up early", true, 2, 10,
       "The simulator's accessibility service did not answer a application request within 2.0s"},
      {"the budget is spent before sending", true, 2, 0,
       "The simulator's accessibility service did not answer within the query's 0.0s timeout"},
  };
  for (const auto& c : cases) {
    reader.transport =
        c.silent ? std::shared_ptr<AXTranslationTransport>(std::make_shared<SilentTransport>()) : transport;
    reader.timeout = c.timeout;
    reader.queryTimeout = c.queryTimeout;
    reader.collector = std::make_shared<AccessibilityProfilingCollector>();
    auto started = std::chrono::steady_clock::now();
    auto error = errorOf([&] { reader.resolve({AXTranslationRoot::Application{fixture::pid}}); });
    EXPECT_TRUE(error.starts_with(c.starts)) << c.name << ": " << error;
    // The bound lies just under the 2s request timeout, so a case that waited for the full request
    // limit would fail even with the right message.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900)) << c.name;
  }
}

// Both limits are 60s, so only the cancellation can end the wait within the 30s checked below.
TEST_F(Translation, ACancelledReadReturnsPromptly) {
  withhold("all");
  reader.timeout = 60;
  reader.queryTimeout = 60;
  reader.cancellation = std::make_shared<AXReadCancellation>();
  auto started = std::chrono::steady_clock::now();
  // The delay gives the resolve time to be sent and to start waiting, so that the cancellation
  // meets a request in progress.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.cancellation->cancel();
  });
  // EXPECT_THROW also catches an exception of another type, so join is still reached; destroying a
  // thread that was not joined would end the whole test program.
  EXPECT_THROW(reader.resolve({AXTranslationRoot::Application{fixture::pid}}), QZControlCore::CancellationError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Once cancelled, nothing more is sent.
  EXPECT_THROW(reader.resolve({AXTranslationRoot::Application{fixture::pid}}), QZControlCore::CancellationError);
}

// Adds a record of what the stall probe reports in two ways: the observations passed to the
// observer and the lines written to the logger.
class StalledTranslation : public Translation {
 protected:
  std::vector<AccessibilityStallObservation> seen;
  std::shared_ptr<QZControlCore::RecordingLogger> logger = std::make_shared<QZControlCore::RecordingLogger>();

  void SetUp() override {
    Translation::SetUp();
    auto tree = fixture::response();
    // The probe reads counters of the process that the tree names, so it has to be one that is
    // alive, and the test's own process is certain to be. The rewritten file replaces the tree
    // from the base SetUp.
    tree.pid = ::getpid();
    std::ofstream(data + "/fake-venmoor-tree.json") << QZSimulatorBridgeProtocol::toJSONText(tree);
    reader.stallObserver = [this](const AccessibilityStallObservation& o) { seen.push_back(o); };
    reader.stallLogger = logger;
  }
  std::vector<std::string> logged() {
    // Lines are written on a queue of their own. An empty job run through that queue returns after
    // the jobs queued earlier, so the logger is read once their lines are in it.
    AXStallProbe::logQueue()->perform([] {});
    return logger->lines();
  }
};

// Also run with ZDX_AX_STALL_PROBE=off (see CMakeLists.txt).
TEST_F(StalledTranslation, AStalledReadIsLoggedOnceWithItsFieldsInOrderWhenTheProbeIsOn) {
  // The frontmost request is answered and only the attribute read stalls, which is why exactly one
  // observation and one line are expected.
  withhold("multiple_attribute");
  // Long enough for the baseline (at 0.25 s) on a loaded machine.
  reader.timeout = 2.5;
  auto root = reader.resolve({AXTranslationRoot::Frontmost{0}});
  ASSERT_TRUE(root);
  errorOf([&] { reader.read(root, AXReadPlan::forKeys({AXKeys::label}, std::nullopt), {}); });
  auto lines = logged();
  // With the probe switched off the read still fails, but nothing is observed, logged or timed.
  if (!AXStallProbe::isEnabled()) {
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(reader.collector->probeDuration());
    return;
  }
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  const auto& o = seen.front();
  EXPECT_EQ(o.outcome, AccessibilityStallOutcome::unanswered);
  EXPECT_EQ(o.pid, ::getpid());
  // The observed duration covers the whole wait, so it cannot be shorter than the reader's
  // timeout.
  EXPECT_GE(o.duration, 2.5);
  EXPECT_TRUE(o.probedBefore);
  ASSERT_TRUE(o.baselineMilliseconds);
  EXPECT_GE(*o.baselineMilliseconds, 250);
  EXPECT_TRUE(o.threads);
  EXPECT_TRUE(reader.collector->probeDuration()) << "the answered requests were watched too";

  const auto& line = lines.front();
  // The logged line and the observer's copy describe the same observation, so formatting that copy
  // again must give the identical text.
  EXPECT_EQ(line, AXStallProbe::describe(o));
  auto prefix = "ax_stall_probe kind=multiple_attribute pid=" + std::to_string(::getpid()) + " duration_ms=";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The full sequence of possible keys. A line may leave some out, since a reading can be
  // unavailable, but the keys it does have must follow this order.
  static const std::vector<std::string> order{"kind",
                                              "pid",
                                              "duration_ms",
                                              "outcome",
                                              "baseline_ms",
                                              "cpu_ms",
                                              "context_switches",
                                              "syscalls",
                                              "pageins",
                                              "process",
                                              "running_threads",
                                              "threads",
                                              "busy_threads",
                                              "main_thread_cpu_ms",
                                              "main_thread_rank",
                                              "main_thread_state",
                                              "footprint_mb",
                                              "resident_mb",
                                              "host_load",
                                              "ax_host",
                                              "hw_model",
                                              "cpu",
                                              "ncpu",
                                              "mem_gb",
                                              "memory_pressure",
                                              "mem_free_pct",
                                              "swap_used_mb",
                                              "probe_us",
                                              "probe_inline_us",
                                              "process_status",
                                              "host_busy_pct",
                                              "sweep_us",
                                              "host_window_start_ms",
                                              "host_window_ms",
                                              "host_window_busy_ms",
                                              "host_window_busy_pct",
                                              "user_cpu_ms",
                                              "user_procs",
                                              "sims",
                                              "active_sims",
                                              "own_sim_cpu_ms",
                                              "other_sims_cpu_ms",
                                              "sim_cpu",
                                              "host_top",
                                              "host_top_names"};
  // A key counts only at the start of the line or after whitespace, so the colons and brackets
  // inside a value such as sim_cpu do not yield keys. The second group is the bare name.
  static const std::regex key("(^|\\s)([a-z_]+)=");
  std::vector<std::string> keys;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), key); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[2]);
  // The search resumes one past the last match, so a repeated key fails just like a misplaced one.
  // After pid at index 1, for example, at is 2 and a second pid is no longer found.
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto found = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), k);
    ASSERT_NE(found, order.end()) << k << " out of order in " << line;
    at = static_cast<std::size_t>(found - order.begin()) + 1;
  }
  // These have to be in the line whatever the machine could read; the other keys are checked for
  // order only.
  for (const char* required : {"outcome", "baseline_ms", "threads", "ax_host", "mem_gb", "probe_us", "probe_inline_us",
                               "process_status", "host_busy_pct", "sweep_us"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), required), keys.end()) << required << " missing in " << line;
}

// Feeds the watch a made-up baseline and lets it take the end reading from the live process.
// Differences may be reported only when both readings belong to the same run of the process.
TEST_F(StalledTranslation, TheObservationComparesTheBaselineWithTheEndReading) {
  if (!AXStallProbe::isEnabled()) GTEST_SKIP() << "the stall probe is off";
  auto live = AXProcessCounters::read(::getpid());
  ASSERT_TRUE(live);
  struct Case {
    std::string name;
    std::optional<AXProcessCounters> baseline;
    bool replaced, compared;
  };
  auto wrapped = *live;
  // Six below 2^32, so a count that has since passed zero must come out as the present count plus
  // 6. With 50 switches now, the result is 56.
  wrapped.contextSwitches = 4'294'967'290u;
  wrapped.cpuNanoseconds = 0;
  auto restarted = *live;
  // The pid is the same but the start time differs, which marks another process under a reused
  // pid. Subtracting its counters would be meaningless, so the target is reported as replaced and
  // nothing is compared.
  restarted.startMicroseconds += 1;
  std::vector<Case> cases{
      {"same process", wrapped, false, true},
      {"restarted", restarted, true, false},
      {"unread", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t clock = 0;
    auto environment = AXStallWatch::Environment::standard();
    // Each reading of the clock is a second later: the request waits long
    // enough to be observed, and its baseline is taken at once.
    environment.now = [&clock] { return clock += 1'000'000'000; };
    // Runs the baseline reading within the call instead of on a timer, so the result does not
    // depend on thread timing.
    environment.schedule = [](double, std::function<void()> work) { work(); };
    // Drops the sweep, leaving the baseline as the only scheduled work that runs.
    environment.scheduleSweep = [](double, std::function<void()>) {};
    // Ignores the pid and returns the case's baseline. This lambda and the clock refer to locals
    // of the loop body, so the environment has to be replaced before the next iteration sends a
    // request, as the assignment below does.
    environment.read = [&c](std::int32_t) { return AXStallReading{1, c.baseline, AXHostCPUTicks::read()}; };
    reader.stallWatchEnvironment = environment;
    seen.clear();
    // A frontmost request has no subject: it is observed for the answer's process.
    ASSERT_TRUE(reader.resolve({AXTranslationRoot::Frontmost{0}}));
    ASSERT_EQ(seen.size(), 1u);
    const auto& o = seen.front();
    EXPECT_EQ(o.requestKind, "frontmost");
    EXPECT_EQ(o.pid, ::getpid());
    EXPECT_EQ(o.outcome, AccessibilityStallOutcome::answered);
    // A missing baseline is not a replaced process: the unread case expects both flags to be
    // false.
    EXPECT_EQ(o.probedBefore, c.baseline.has_value());
    EXPECT_EQ(o.targetReplaced, c.replaced);
    // Thread counts and process status need the end reading alone, so they are expected even where
    // nothing can be compared.
    EXPECT_TRUE(o.threads);
    EXPECT_TRUE(o.runningThreads);
    EXPECT_NE(o.processStatus, "unknown");
    EXPECT_EQ(o.contextSwitches.has_value(), c.compared);
    EXPECT_EQ(o.cpuMilliseconds.has_value(), c.compared);
    EXPECT_EQ(o.busiestThreads.has_value(), c.compared);
    EXPECT_EQ(o.mainThread.has_value(), c.compared);
    if (c.compared) {
      // The counter wrapped: the forward difference, not a huge one.
      EXPECT_LT(*o.contextSwitches, 1 << 20);
      // Together with the upper bound this pins the wrapped difference: at least the 6 steps to
      // zero, and far below what subtracting without the wrap would give.
      EXPECT_GE(*o.contextSwitches, 6);
      // On Linux the main thread's id equals the process id.
      EXPECT_EQ(o.mainThread->id, static_cast<std::uint64_t>(::getpid()));
      EXPECT_LE(o.busiestThreads->size(), 3u);
    }
  }
}

// Naming the main display counts as selecting one, so both translator backends refuse it, each
// with its own name in the message.
TEST(AutomationFactory, TranslatorBackendsOnlyTakeTheActiveDisplay) {
  struct Case {
    UIAutomationBackendName name;
    std::string error;
  };
  std::vector<Case> cases{
      {UIAutomationBackendName::ax,
       "Selecting a display other than the active one is not supported over the accessibility backend"},
      {UIAutomationBackendName::axCoreSimulator,
       "Selecting a display other than the active one is not supported over the ax-coresimulator backend"},
  };
  for (const auto& c : cases) {
    auto backend =
        UIAutomationBackend::resolved(c.name, QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod::windowServer, true);
    // The first argument can be null because the refusal is thrown without needing it.
    EXPECT_EQ(errorOf([&] { uiAutomation(nullptr, backend, QZControlCore::DisplaySelection::main()); }), c.error);
  }
}

// Two snapshots bracket a window of 1.5s. CPU time is the difference between them for a process
// found in both, the full amount for one started inside the window, and zero for one that started
// earlier but is missing from the first. Processes are grouped by following their parents up to
// one that the lookup ties to a simulator; the others count as outside.
TEST(HostActivity, GroupsProcessesUnderTheirSimulatorAndCountsTheWindow) {
  const std::string udid = "0A1B2C3D-0000-4000-8000-00000000AB12";
  AXHostSnapshot first, last;
  // The window runs from 2.0s to 3.5s of uptime, 1500 ms, and the reference time of 1.0s passed to
  // between puts its start at 1000 ms.
  first.uptimeNanoseconds = 2'000'000'000;
  first.wallMicroseconds = 1'000'000;
  last.uptimeNanoseconds = 3'500'000'000;
  auto add = [](AXHostSnapshot& s, std::int32_t pid, std::int32_t ppid, std::string name, std::uint64_t start,
                std::uint64_t cpuMs) {
    // The extra 0.9 ms shows where rounding happens. It cancels out in a difference but stays in
    // the full amount of a process started inside the window.
    s.processes[pid] = {pid, ppid, std::move(name), start, cpuMs * 1'000'000 + 900'000};
  };
  for (auto* s : {&first, &last}) add(*s, 10, 1, "launchd_sim", 5, 1);
  add(first, 11, 10, "burner app", 6, 100);
  add(last, 11, 10, "burner app", 6, 400);
  // Its parent is the app and not the launchd_sim process, so it joins the group only if parents
  // are followed over more than one step.
  add(last, 12, 11, "late child", 2'000'000, 50);  // started inside the window
  add(last, 13, 1, "reused", 7, 900);              // not in the first snapshot, started before it
  // Parent 99 is in neither snapshot, so the chain ends without a simulator and the process counts
  // as outside.
  add(last, 14, 99, "orphan", 2'000'000, 5);
  // Busy ticks grow by 50 + 50 and idle ticks by 100, so 100 of 200 ticks were busy, which is the
  // 50 percent expected below.
  first.ticks = AXHostCPUTicks{100, 100, 800, 0};
  last.ticks = AXHostCPUTicks{150, 150, 900, 0};
  // Only the launchd_sim process yields an identifier; its descendants take the simulator from it.
  auto lookup = [&](const AXHostProcess& p) -> std::optional<std::string> {
    if (p.pid == 10) return AXHostSnapshot::deviceUDID({"launchd_sim", "/w/Devices/" + udid + "/data", "--device"});
    return std::nullopt;
  };
  auto activity = AXHostActivities::between(first, last, 1'000'000'000, udid, 0, 0, lookup);
  ASSERT_EQ(activity.simulators.size(), 1u);
  const auto& group = activity.simulators[0];
  EXPECT_EQ(group.udid, udid);
  EXPECT_TRUE(group.isOwn);
  // 300 ms for the app plus 50.9 ms for the late child, cut to whole milliseconds after adding.
  EXPECT_EQ(group.cpuMilliseconds, 350);
  EXPECT_EQ(group.processes, 3);
  EXPECT_EQ(group.busiest[0].pid, 11);
  // The reused process is counted here although it adds no CPU time, so the 5 ms come from the
  // orphan alone.
  EXPECT_EQ(activity.outside.processes, 2);
  EXPECT_EQ(activity.outside.cpuMilliseconds, 5);
  auto fields = AXHostActivities::logFields(activity);
  // Totals are summed before they are cut: 300 + 50.9 + 5.9 is 356.8, hence user_cpu_ms=356, one
  // more than the 350 and 5 of the two parts.
  std::vector<std::string> expected{"host_window_start_ms=1000",
                                    "host_window_ms=1500",
                                    "host_window_busy_pct=50",
                                    "user_cpu_ms=356",
                                    "user_procs=5",
                                    "sims=1",
                                    "active_sims=1",
                                    "own_sim_cpu_ms=350",
                                    "other_sims_cpu_ms=0"};
  ASSERT_GE(fields.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + expected.size()), expected);
  // The asterisk marks the simulator whose identifier was passed as the own one. After it come the
  // milliseconds and the process count, then the processes that used CPU time, busiest first.
  // Spaces in names become underscores so that they do not split a field.
  EXPECT_EQ(fields[expected.size()],
            "sim_cpu=[*10/" + udid + ":350/3(burner_app:300,late_child:50); host:5/2(orphan:5)]");
  EXPECT_EQ(fields.back(), "host_top_names=[burner_app#1:300; late_child#1:50; orphan#1:5]");
}

// A UUID in a path is not enough; the next path part must be data. The first argument below has a
// UUID before other and is passed over, and the search goes on to the second argument.
TEST(HostActivity, DeviceUDIDIsTheUUIDPartFollowedByData) {
  const std::string id = "0A1B2C3D-0000-4000-8000-00000000AB12";
  EXPECT_EQ(AXHostSnapshot::deviceUDID({"/x/" + id + "/other", "/y/" + id + "/data/z"}), id);
  EXPECT_EQ(AXHostSnapshot::deviceUDID({"/x/" + id + "/other"}), std::nullopt);
  EXPECT_EQ(AXHostSnapshot::deviceUDID({"/x/not-a-uuid/data"}), std::nullopt);
}

// Pins the line's exact text for a hand-made observation, so neither the order nor the rounding
// can shift unnoticed. Fields left unset do not appear, while plain counters such as probe_us are
// printed even when zero.
TEST(StallProbe, TheLineKeepsItsFieldOrder) {
  AccessibilityStallObservation o;
  o.requestKind = "multiple_attribute";
  o.pid = 42;
  // Cut, not rounded: 1234.9 ms is printed as 1234.
  o.duration = 1.2349;
  o.outcome = AccessibilityStallOutcome::unanswered;
  o.baselineMilliseconds = 250;
  o.contextSwitches = 7;
  o.syscalls = 8;
  o.pageins = 0;
  o.runningThreads = 1;
  o.threads = 4;
  o.hostLoad = 2.345;
  // Spaces in the host name and the CPU name come out as underscores, which keeps each field free
  // of whitespace for readers that split the line there.
  o.host = {"build host", "linux", "Some CPU", 8, 24};
  o.processStatus = "running";
  o.hostBusyPercent = 73;
  o.sweepMicroseconds = 12;
  // An activity without simulators or processes still prints its sums and empty lists, but no busy
  // percentage, because none was measured.
  o.hostActivity = AXHostActivity{};
  o.hostActivity->startMilliseconds = 250;
  o.hostActivity->windowMilliseconds = 1000;
  EXPECT_EQ(AXStallProbe::describe(o),
            "ax_stall_probe kind=multiple_attribute pid=42 duration_ms=1234 outcome=unanswered baseline_ms=250 "
            "context_switches=7 syscalls=8 pageins=0 running_threads=1 threads=4 host_load=2.3 ax_host=build_host "
            "hw_model=linux cpu=Some_CPU ncpu=8 mem_gb=24 probe_us=0 probe_inline_us=0 process_status=running "
            "host_busy_pct=73 sweep_us=12 host_window_start_ms=250 host_window_ms=1000 user_cpu_ms=0 user_procs=0 "
            "sims=0 active_sims=0 sim_cpu=[host:0/0()] host_top=[] host_top_names=[]");
  // Clearing contextSwitches also drops syscalls and pageins from the line, and clearing threads
  // drops running_threads, although those values are still set in the observation.
  o.contextSwitches.reset();
  o.threads.reset();
  // A baseline was read but the end has no thread count, so the process is reported as gone in the
  // place where its counters would stand.
  o.probedBefore = true;
  auto line = AXStallProbe::describe(o);
  EXPECT_NE(line.find("baseline_ms=250 process=gone host_load=2.3"), std::string::npos) << line;
}

}  // namespace
}  // namespace QZSimulatorAX

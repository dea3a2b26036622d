// The bridge automation's actions and waits against an in-process guest:
// taps, values and scrolls written at the located element (with the
// re-read of a moved element and the unconfirmed writes), marker waits,
// the quiescence request and its consumers (state, wait, watch).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "FakeTransport.hpp"
#include "FixtureTree.hpp"
#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"

namespace QZSimulatorAX {
namespace {

using namespace QZSimulatorBridgeProtocol;
using QZControlCore::errorOf;
using QZSimulatorServices::AXBridgeError;
using Q = BridgeAXWire::Quiescence::State;
using S = BridgeAXWire::Quiescence::Signal;

// The guest's two answers to a write: this one says it was carried out, in the fixture's process;
// the one below says that there was no element at the point.
BridgeAXAnswer written() { return {BridgeAXWriteResponse{BridgeAXWriteResponse::Written{fixture::pid}}}; }
BridgeAXAnswer nothingThere() { return {BridgeAXWriteResponse{BridgeAXWriteResponse::Empty{}}}; }

/// Answers reads with the fixture and writes from a script.
struct WriteScript {
  // Functions and not ready answers, so that a script entry can also throw, as a silent or
  // vanished guest does.
  std::deque<std::function<BridgeAXAnswer()>> writes;
  BridgeAXAnswer operator()(const BridgeAXRequest& request) {
    // Reads are answered here without using up the script, so a test lists its writes and need not
    // know how many reads come between them.
    if (!std::holds_alternative<BridgeAXRequests::Write>(request.value)) return {fixture::response()};
    // The entry is copied before pop_front destroys it. front() on an empty deque is undefined, so
    // a script needs at least as many entries as the action makes writes.
    auto next = writes.front();
    writes.pop_front();
    return next();
  }
};

// The test and the automation hold the same transport, so a test can exchange the answers at any
// time and look at the requests afterwards.
class Automation : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<QZControlCore::RecordingLogger> logger = std::make_shared<QZControlCore::RecordingLogger>();
  AXBridgeUIAutomation automation{{transport,
                                   AXBridgePersistence::exclusive,
                                   BridgeAXFrontmostMethod::windowServer,
                                   true,
                                   {DisplayRouting::Unrouted{}},
                                   logger,
                                   {},
                                   std::nullopt,
                                   {}}};

  // Returns the writes in the order they were sent and leaves out the reads that located the
  // element.
  std::vector<BridgeAXWriteRequest> writes() const {
    std::vector<BridgeAXWriteRequest> out;
    for (const auto& r : transport->requests)
      if (auto w = std::get_if<BridgeAXRequests::Write>(&r.value)) out.push_back(w->request);
    return out;
  }
  // Replaces the previous script as a whole but leaves the recorded requests alone; a test that
  // counts per action clears those itself.
  void script(std::vector<std::function<BridgeAXAnswer()>> answers) {
    transport->answer = WriteScript{{answers.begin(), answers.end()}};
  }
};

TEST_F(Automation, TapByLabelPressesTheCentreOfTheElementWithItsOwnLabelAsserted) {
  script({written});
  automation.tap(AccessibilityElementQuery::marker("OK", AXSearchableKey::label));
  auto sent = writes();
  // Fatal on purpose, as the lines below index the first write.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, BridgeAXWriteRequest::Kind{BridgeAXWriteRequest::Perform{BridgeAXWire::Action::press}});
  EXPECT_EQ(sent[0].x, 60);
  EXPECT_EQ(sent[0].y, 122);
  EXPECT_EQ(sent[0].pid, fixture::pid);
  // Checks the optional before the next line dereferences it. The expected value is the element's
  // label, which goes along with the coordinates and the pid.
  ASSERT_TRUE(sent[0].assertion);
  EXPECT_EQ(sent[0].assertion->value, "OK");
}

// Runs every kind of failed action against one automation. Besides the text, each case states how
// many writes may go out, which tells an action refused beforehand (0) from one that was sent (1)
// or sent again after a re-read (2).
TEST_F(Automation, WritesReportWhatTheGuestDidAndWhetherARetryIsSafe) {
  struct Case {
    std::string name;
    std::function<void(UIAutomation&)> action;
    std::vector<std::function<BridgeAXAnswer()>> answers;
    std::string error;
    std::size_t writes;
  };
  auto marker = AccessibilityElementQuery::marker("OK", AXSearchableKey::label);
  // The 10 given here has to match the Query{10} in the expected error of the silent case, as the
  // duration is carried over into the message.
  auto silent = []() -> BridgeAXAnswer { throw AXBridgeError::guestNotAnswering(10); };
  auto gone = []() -> BridgeAXAnswer { throw AXBridgeError::bridgeUnavailable(); };
  // A point answered empty is final after one write, since there is nothing to locate anew. A
  // marker can be searched again, so it gets a second write, and only when that is also empty does
  // the action give up.
  std::vector<Case> cases{
      {"point answered empty",
       [](UIAutomation& a) { a.tap(AccessibilityElementQuery::point(5, 7)); },
       {nothingThere},
       "The axbridge backend found no element at (5.0, 7.0)",
       1},
      {"marker answered empty twice",
       [&](UIAutomation& a) { a.tap(marker); },
       {nothingThere, nothingThere},
       "The axbridge backend found an element whose AXLabel contains \"OK\", but it moved before the write, so "
       "nothing was written",
       2},
      {"value to a silent guest",
       [&](UIAutomation& a) { a.setValue("x", marker); },
       {silent},
       AccessibilityError::serviceNotAnswering({AccessibilityServiceSilence::Query{10}}, 0, 0).description(),
       1},
      {"bridge gone",
       [&](UIAutomation& a) { a.tap(marker); },
       {gone},
       AXBridgeError::bridgeUnavailable().description(),
       1},
      {"hold duration",
       [&](UIAutomation& a) {
         // Refused before a write is sent, which is why the script is empty: a write that got
         // through would take from an empty deque.
         a.tap(marker, TapOptions{0.5, std::nullopt});
       },
       {},
       "A tap with a hold duration is not supported over the axbridge backend",
       0},
      {"custom action",
       [&](UIAutomation& a) { a.performCustomAction("Delete", marker); },
       {},
       "Named custom accessibility actions is not supported over the axbridge backend",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transport is shared by the cases, so without this the writes of earlier cases would be
    // added to the count.
    transport->requests.clear();
    script(c.answers);
    auto error = errorOf([&] { c.action(automation); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(writes().size(), c.writes);
  }
  // The moved element is logged once and located again.
  std::size_t moved = 0;
  // The logger also collects over all cases, so this looks for the line at least once and does not
  // tie it to a case.
  for (const auto& line : logger->lines())
    moved +=
        line.find("A tap: the element moved before the write landed; re-reading the tree once") != std::string::npos;
  EXPECT_GE(moved, 1u);
}

TEST_F(Automation, RetryAdviceFollowsWhetherTheWriteMayHaveLanded) {
  auto marker = AccessibilityElementQuery::marker("OK", AXSearchableKey::label);
  auto silent = []() -> BridgeAXAnswer { throw AXBridgeError::guestNotAnswering(10); };
  // Runs the action and returns the advice for what it threw. An action that does not throw gives
  // an empty optional, which equals none of the expected advices, so an unexpected success fails
  // the comparison.
  auto adviceOf = [&](const std::function<void()>& action) {
    try {
      action();
    } catch (...) {
      // current_exception() has a value only while the exception is being handled, so the advice
      // must be worked out inside the catch.
      return UIAutomationRetry::forError(std::current_exception());
    }
    return std::optional<UIAutomationRetry>{};
  };
  script({silent});
  // Setting the value "x" twice leaves the same value, so a repeat is harmless even if the first
  // write landed. The tap below meets the same silence, but a second press could act twice, so its
  // outcome is reported as unknown.
  EXPECT_EQ(adviceOf([&] { automation.setValue("x", marker); }),
            UIAutomationRetry{UIAutomationRetry::Case::idempotent});
  script({silent});
  EXPECT_EQ(adviceOf([&] { automation.tap(marker); }), UIAutomationRetry{UIAutomationRetry::Case::outcomeUnknown});
  // Both writes were answered empty, so nothing was pressed, but the known position is out of
  // date: read again before trying again.
  script({nothingThere, nothingThere});
  EXPECT_EQ(adviceOf([&] { automation.tap(marker); }), UIAutomationRetry{UIAutomationRetry::Case::rereadFirst});
}

// A target without a marker still needs a point to write at, and the middle of the app's own frame
// serves as that, here (195, 422).
TEST_F(Automation, ScrollOfTheFrontmostAppWritesAtTheCentreOfItsFrame) {
  script({written});
  automation.scroll(AccessibilityElementQuery::frontmost(), AccessibilityScrollDirection::up);
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, BridgeAXWriteRequest::Kind{BridgeAXWriteRequest::Perform{BridgeAXWire::Action::scrollUp}});
  EXPECT_EQ(sent[0].x, 195);
  EXPECT_EQ(sent[0].y, 422);
}

TEST_F(Automation, WaitChecksItsArgumentsPollsAndTimesOutWithTheLastDiagnostics) {
  auto marker = AccessibilityElementQuery::marker("OK", AXSearchableKey::label);
  EXPECT_EQ(errorOf([&] { automation.wait(AccessibilityElementQuery::frontmost(), 1, 0); }),
            "Waiting requires a marker target, not a point or a whole-tree query");
  EXPECT_EQ(errorOf([&] { automation.wait(marker, 1, -0.5); }),
            "The axbridge backend was given a negative poll interval (-0.5s); it must be zero or positive");
  // Both bad calls above were turned down before anything was sent. Had one of them started to
  // poll, there would be a read here.
  EXPECT_TRUE(transport->requests.empty());

  // The element is in the first tree read, so one request is enough even though five seconds were
  // allowed.
  automation.wait(marker, 5, 0);
  EXPECT_EQ(transport->requests.size(), 1u);

  // A relaunching app keeps the wait polling; the time-out names the last read error.
  transport->requests.clear();
  transport->answer = [](const BridgeAXRequest&) -> BridgeAXAnswer { throw AXBridgeError::applicationUnavailable(77); };
  try {
    // About five polls of 0.01 s fit into 0.05 s. The test asks for two, which shows that a failed
    // read does not end the wait and leaves room for a slow machine.
    automation.wait(AccessibilityElementQuery::marker("Missing", AXSearchableKey::label), 0.05, 0.01);
    // Needed because a wait that returned would otherwise skip the checks in the catch. FAIL also
    // leaves the test here.
    FAIL();
  } catch (const UIAutomationError& e) {
    EXPECT_EQ(e.description(),
              "The axbridge backend timed out after 0.05s waiting for an element whose AXLabel contains \"Missing\"");
    ASSERT_TRUE(e.diagnostics());
    // Two nested optionals: the diagnostics may be missing, and so may the read error inside them.
    // Both are checked before the text is read.
    ASSERT_TRUE(e.diagnostics()->readError);
    EXPECT_NE(e.diagnostics()->readError->find("with pid 77"), std::string::npos);
  }
  EXPECT_GE(transport->requests.size(), 2u);

  transport->requests.clear();
  transport->answer = [](const BridgeAXRequest&) { return BridgeAXAnswer{fixture::response()}; };
  // A time-out of zero still reads the tree once before giving up, so wait(marker, 0, 0) works as
  // a single check. The request count below holds that to exactly one.
  EXPECT_EQ(errorOf([&] { automation.wait(AccessibilityElementQuery::marker("Nope", AXSearchableKey::label), 0, 0); }),
            "The axbridge backend timed out after 0.0s waiting for an element whose AXLabel contains \"Nope\"");
  EXPECT_EQ(transport->requests.size(), 1u);
}

/// A guest that streams scripted quiescence answers, then stays open until
/// cancelled when told to.
class StreamingTransport final : public QZSimulatorServices::AXBridgeStreamingTransport {
 public:
  // Each opened stream receives a copy, so a test can assign new events between calls, and a
  // repeated call would replay the same ones.
  std::vector<BridgeAXQuiescenceEvent> events;
  // False ends a stream after its last event; true leaves it waiting, so that something else, such
  // as a timer, has to cancel it.
  bool holdOpen = false;
  std::vector<BridgeAXRequest> requests;

  using AXBridgeTransport::send;
  // Throws so that a quiescence call which fell back to a plain request would show up as an error.
  // Overriding this overload hides the others of the base class, hence the using declaration
  // above.
  QZSimulatorServices::AXBridgeReply send(const BridgeAXRequest&) override {
    throw AXBridgeError::guestFailure("not a read");
  }
  std::unique_ptr<QZSimulatorServices::AXAnswerStream> stream(const BridgeAXRequest&) override { return nullptr; }
  // Records the request even if the stream is not read afterwards, which lets a test inspect what
  // was asked without scripting events.
  std::unique_ptr<QZSimulatorServices::AXBridgeAnswerStream> streamAnswers(const BridgeAXRequest& request) override {
    requests.push_back(request);
    return std::make_unique<Answers>(events, holdOpen);
  }

 private:
  class Answers final : public QZSimulatorServices::AXBridgeAnswerStream {
   public:
    Answers(std::vector<BridgeAXQuiescenceEvent> events, bool hold)
        : events_(events.begin(), events.end()), hold_(hold) {}
    // Hands out the queued events first and checks for cancellation only once they are gone, so
    // cancelling does not drop events that are already queued.
    std::optional<BridgeAXAnswer> next() override {
      std::unique_lock lock(mutex_);
      if (!events_.empty()) {
        auto e = events_.front();
        events_.pop_front();
        return BridgeAXAnswer{e};
      }
      // The wait releases the mutex, so cancel() can take it from another thread. Because of the
      // predicate, a cancel that came before the wait returns at once and is not missed.
      if (hold_) changed_.wait(lock, [&] { return cancelled_; });
      return std::nullopt;
    }
    void cancel() override {
      std::lock_guard lock(mutex_);
      // Set under the mutex that next() holds while it tests the flag; otherwise the notification
      // could fall between test and wait and leave the reader asleep.
      cancelled_ = true;
      changed_.notify_all();
    }

   private:
    std::deque<BridgeAXQuiescenceEvent> events_;
    bool hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
  };
};

// The default pid 7 differs from the 42 the tests ask for, so a result of 7 must have come from
// the stream and not from the request.
BridgeAXQuiescenceEvent state(Q q, std::vector<S> signals = {}, std::int32_t pid = 7) {
  return {BridgeAXQuiescenceEvent::State{q, std::move(signals), pid}};
}

class Quiescence : public ::testing::Test {
 protected:
  std::shared_ptr<StreamingTransport> transport = std::make_shared<StreamingTransport>();
  // Configured with centerPoint, although the quiescence request is expected to carry
  // windowServer; the request test relies on that difference.
  AXBridgeUIAutomation automation{{transport,
                                   AXBridgePersistence::shared,
                                   BridgeAXFrontmostMethod::centerPoint,
                                   std::nullopt,
                                   {DisplayRouting::Unrouted{}},
                                   nullptr,
                                   {},
                                   std::nullopt,
                                   {}}};
  const AccessibilityElementQuery app = AccessibilityElementQuery::application(42);
};

TEST_F(Quiescence, TheRequestCarriesMillisecondsRoundedAwayFromZeroAndNoDisplay) {
  // 0.25 s becomes 250 ms. 0.0025 s is 2.5 ms and must be sent as 3; cutting off the fraction or
  // rounding halves to even would give 2.
  automation.quiescence(app, {0.25, 0.0025});
  // With no thresholds given, the fields stay unset in the request and are not sent as 0. The
  // frontmost target likewise has no pid.
  automation.quiescence(AccessibilityElementQuery::frontmost(), {});
  ASSERT_EQ(transport->requests.size(), 2u);
  auto first = std::get<BridgeAXRequests::Quiescence>(transport->requests[0].value);
  EXPECT_EQ(first.pid, 42);
  EXPECT_EQ(first.busyThresholdMs, 250);
  EXPECT_EQ(first.quietWindowMs, 3);
  EXPECT_EQ(first.displayID, std::nullopt);
  EXPECT_EQ(first.method, BridgeAXFrontmostMethod::windowServer);
  auto second = std::get<BridgeAXRequests::Quiescence>(transport->requests[1].value);
  EXPECT_EQ(second.pid, std::nullopt);
  EXPECT_EQ(second.busyThresholdMs, std::nullopt);

  EXPECT_EQ(errorOf([&] { automation.quiescence(AccessibilityElementQuery::point(1, 2), {}); }),
            "Quiescence of a point or marker is not supported over the axbridge backend");
  // A one-shot automation over the plain fake transport, which has no answer stream. Here the
  // refusal concerns quiescence as such and not the kind of target, as the same application query
  // works above.
  AXBridgeUIAutomation oneShot{{std::make_shared<FakeTransport>(),
                                AXBridgePersistence::oneShot,
                                BridgeAXFrontmostMethod::centerPoint,
                                std::nullopt,
                                {DisplayRouting::Unrouted{}},
                                nullptr,
                                {},
                                std::nullopt,
                                {}}};
  EXPECT_EQ(errorOf([&] { oneShot.quiescence(app, {}); }), "Quiescence is not supported over the axbridge backend");
}

TEST_F(Quiescence, ConsumersReportTheStateTheAppReached) {
  transport->events = {state(Q::settling), state(Q::busy, {S::animationsInactive, S::animationsInactive})};
  // Settling is passed over, as it is not yet a result, and the busy state that follows is
  // returned. The signal sent twice appears once in the result.
  auto [reached, pid] = automation.quiescenceState(app, {});
  EXPECT_EQ(reached, QuiescenceState::busy({QuiescenceSignal::animationsInactive}));
  EXPECT_EQ(pid, 7);

  // If settling is all that arrives before the stream ends, there is no state to return, and the
  // call throws.
  transport->events = {state(Q::settling)};
  EXPECT_EQ(errorOf([&] { automation.quiescenceState(app, {}); }),
            "the quiescence stream ended without reporting a state");

  // Busy does not end this wait. The result is the pid of the quiet event, 9, and not the 7 of the
  // event before it.
  transport->events = {state(Q::busy), state(Q::quiet, {}, 9)};
  EXPECT_EQ(automation.waitForQuiet(app, 5, {}), 9);

  transport->events = {{BridgeAXQuiescenceEvent::TargetExited{9}}};
  EXPECT_EQ(errorOf([&] { automation.waitForQuiet(app, 5, {}); }),
            "the application with pid 9 exited before it went quiet");
}

TEST_F(Quiescence, TimersEndTheWaitWithTheLastStateAndTheWatchWithItsValue) {
  // From here on the stream stays open after its events, so a call can end only by its own timer.
  transport->holdOpen = true;
  // The signals are sent as run loop, then animations, while the message names them the other way
  // round: their order in the text does not follow the order of arrival.
  transport->events = {state(Q::busy, {S::runLoopIdle, S::animationsInactive})};
  EXPECT_EQ(errorOf([&] { automation.waitForQuiet(app, 1, {}); }),
            "the application was not quiet within 1.0s; it was last busy (animations_inactive, run_loop_idle)");
  transport->events = {};
  // A negative limit is accepted and times out like others, with the number printed as given.
  EXPECT_EQ(errorOf([&] { automation.waitForQuiet(app, -1, {}); }), "no quiescence state was reported within -1.0s");
  // A change of target discards what was known about the old one, so the busy state seen first is
  // not named in the time-out.
  transport->events = {state(Q::busy), {BridgeAXQuiescenceEvent::TargetChanged{8}}};
  EXPECT_EQ(errorOf([&] { automation.waitForQuiet(app, 0.1, {}); }), "no quiescence state was reported within 0.1s");

  transport->events = {state(Q::busy), state(Q::quiet)};
  // For a watch the end of its time is the normal way to finish, not an error: it returns the last
  // state seen. After a change of target with no new state, that is nothing, as the case below
  // shows.
  EXPECT_EQ(automation.watchQuiescence(app, 1, {}), QuiescenceState::quiet());
  transport->events = {state(Q::quiet), {BridgeAXQuiescenceEvent::TargetChanged{8}}};
  EXPECT_EQ(automation.watchQuiescence(app, 1, {}), std::nullopt);
}

TEST_F(Quiescence, AWatchedTargetThatExitsSaysWhetherItHadGoneQuiet) {
  struct Case {
    std::vector<BridgeAXQuiescenceEvent> events;
    std::string text;
  };
  // Having been quiet once is enough: in the second row the app is busy again when it exits, yet
  // the text says "after it went quiet". A change of target starts this over, and the pid named is
  // the one that exited.
  std::vector<Case> cases{
      {{state(Q::busy), {BridgeAXQuiescenceEvent::TargetExited{7}}},
       "the application with pid 7 exited before it went quiet"},
      {{state(Q::quiet), state(Q::busy), {BridgeAXQuiescenceEvent::TargetExited{7}}},
       "the application with pid 7 exited after it went quiet"},
      // The new target never went quiet.
      {{state(Q::quiet), {BridgeAXQuiescenceEvent::TargetChanged{8}}, {BridgeAXQuiescenceEvent::TargetExited{8}}},
       "the application with pid 8 exited before it went quiet"},
  };
  for (const auto& c : cases) {
    transport->events = c.events;
    try {
      // Without a duration there is no timer, so the exit event is what ends the watch.
      automation.watchQuiescence(app, std::nullopt, {});
      ADD_FAILURE() << "the watch ended without an error: " << c.text;
    } catch (const QuiescenceError& error) {
      EXPECT_EQ(error.kind(), QuiescenceError::Kind::targetExited);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace QZSimulatorAX

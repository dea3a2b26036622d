// One-shot events, time limits, polling, serial queues and the exception guard.
#include <atomic>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/PollDeadline.hpp"
#include "QZControlCore/runtime/QZObjCExceptionGuard.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/runtime/Timeout.hpp"
#include "QZControlCore/target/DisplaySelection.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {
namespace {

// A type of its own, so that EXPECT_THROW can tell an error raised by the test from a timeout or a
// cancellation.
struct Failure : ControlCoreError {
  Failure() : ControlCoreError("failure") {}
};

TEST(AsyncEvent, FirstResolutionWinsForEveryWaiter) {
  AsyncEvent<int> event;
  EXPECT_FALSE(event.hasHappened());
  EXPECT_FALSE(event.result().has_value());
  // Only the first call counts. The later value and the later error are dropped without an
  // exception, so both kinds of wait below still give 1.
  event.happen(1);
  event.happen(2);
  event.fail(Failure());
  EXPECT_EQ(event.wait(), 1);
  EXPECT_EQ(event.waitIgnoringCancellation(), 1);
  ASSERT_TRUE(event.result().has_value());
  // Two layers are unwrapped here: the optional says whether the event is resolved, and the
  // outcome inside it holds either the value or the error.
  EXPECT_EQ(**event.result(), 1);

  // The same rule with the error first: happen() does not clear it. Waiting twice shows that the
  // stored error is thrown again for each wait, not used up by the first.
  AsyncEvent<void> failed;
  failed.fail(Failure());
  failed.happen();
  EXPECT_TRUE(failed.hasHappened());
  EXPECT_THROW(failed.wait(), Failure);
  EXPECT_THROW(failed.wait(), Failure);
}

// Which resolver wins is up to the scheduler, so the test only asks that all six waiters and
// result() agree. The rounds repeat the race to reach different interleavings.
TEST(AsyncEvent, ConcurrentResolutionsAgreeOnOneWinner) {
  for (int round = 0; round < 50; ++round) {
    auto event = std::make_shared<AsyncEvent<int>>();
    std::vector<std::thread> waiters, resolvers;
    // Each waiter writes only its own slot, so the vector needs no lock, and the joins come before
    // it is read. The resolvers give 0 to 3, so a slot left at -1 could not match the winner.
    std::vector<int> seen(6, -1);
    for (int i = 0; i < 6; ++i) waiters.emplace_back([&, i] { seen[i] = event->wait(); });
    for (int i = 0; i < 4; ++i) resolvers.emplace_back([&, i] { event->happen(i); });
    for (auto& t : resolvers) t.join();
    for (auto& t : waiters) t.join();
    int winner = **event->result();
    for (int value : seen) EXPECT_EQ(value, winner);
    EXPECT_EQ(event->waiterCount(), 0u);
  }
}

TEST(AsyncEvent, CancelledWaiterIsRemovedAndOthersKeepWaiting) {
  auto event = std::make_shared<AsyncEvent<int>>();
  std::stop_source stop;
  std::atomic<bool> cancelled{false};
  std::thread first([&] {
    try {
      event->wait(stop.get_token());
    } catch (const CancellationError&) {
      cancelled = true;
    }
  });
  std::atomic<int> second{0};
  std::thread other([&] { second = event->wait(); });
  // Both threads must be registered before the stop is requested. Otherwise the first might find
  // its token already stopped and never become a waiter, which is the case tested separately
  // below.
  ASSERT_TRUE(eventually([&] { return event->waiterCount() == 2; }));
  // Only the first thread passed this token, so the other one must stay registered until the event
  // happens.
  stop.request_stop();
  first.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(event->waiterCount(), 1u);
  event->happen(7);
  other.join();
  EXPECT_EQ(second, 7);
}

// A stopped token matters only while the event is pending. Once there is an outcome, wait()
// returns it even to a cancelled caller.
TEST(AsyncEvent, CancelledCallerIsNeverRegisteredButGetsAResolvedOutcome) {
  std::stop_source stop;
  stop.request_stop();
  AsyncEvent<int> pending;
  EXPECT_THROW(pending.wait(stop.get_token()), CancellationError);
  EXPECT_EQ(pending.waiterCount(), 0u);
  AsyncEvent<int> resolved;
  resolved.happen(3);
  EXPECT_EQ(resolved.wait(stop.get_token()), 3);
}

TEST(AsyncEvent, TimedWaitFailsWithPollTimeoutAndLeavesTheEventPending) {
  auto event = std::make_shared<AsyncEvent<int>>();
  try {
    event->wait(0.2, "the answer");
    FAIL();
  } catch (const PollTimeoutError& error) {
    EXPECT_EQ(error.description(), "Timed out after 0.2 seconds waiting for the answer");
  }
  // Running out of time ends that one wait and takes its waiter off the list, but does not resolve
  // the event, so a later happen() still counts.
  EXPECT_FALSE(event->hasHappened());
  EXPECT_EQ(event->waiterCount(), 0u);
  std::thread late([&] { event->happen(5); });
  // The result is 5 whether the other thread resolves the event before this wait begins or during
  // it. The long limit only bounds a failing run.
  EXPECT_EQ(event->wait(20.0, "the answer"), 5);
  late.join();
}

TEST(AsyncEvent, CallbacksRunOnceWithTheOutcome) {
  AsyncEvent<int> event;
  std::vector<int> seen;
  // Registered while the event is pending, this callback runs when happen(4) is called. The one
  // added after that finds the outcome there and adds 4 + 1. Nothing waits before the check, so
  // both must have run by then.
  event.whenResolved([&](const auto& outcome) { seen.push_back(*outcome); });
  event.happen(4);
  event.whenResolved([&](const auto& outcome) { seen.push_back(*outcome + 1); });
  EXPECT_EQ(seen, (std::vector<int>{4, 5}));
}

TEST(WithTimeout, FastOperationWinsAndSlowOperationIsCancelled) {
  auto orThrow = [] { return PollTimeoutError(PollDeadline(0.3, "x")); };
  EXPECT_EQ(withTimeout(20.0, orThrow, [](std::stop_token) { return 42; }), 42);

  std::atomic<bool> sawCancellation{false};
  // The operation would sleep for 20 seconds, so the 0.3 second limit comes first and stops its
  // token. The operation rethrows the cancellation, yet the caller must get the timeout error made
  // by orThrow.
  EXPECT_THROW(withTimeout(0.3, orThrow,
                           [&](std::stop_token token) {
                             try {
                               sleepFor(20.0, token);
                             } catch (const CancellationError&) {
                               sawCancellation = true;
                               throw;
                             }
                             return 0;
                           }),
               PollTimeoutError);
  // Read straight after withTimeout has thrown, so the operation must have finished by then. That
  // also matters because it writes to a local of this test by reference.
  EXPECT_TRUE(sawCancellation);
}

TEST(WithTimeout, OperationErrorAndNonPositiveLimits) {
  auto orThrow = [] { return PollTimeoutError(PollDeadline(0, "x")); };
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // void. The operation's own error reaches the caller unchanged.
  EXPECT_THROW(withTimeout(20.0, orThrow, [](std::stop_token) -> int { throw Failure(); }), Failure);
  // A negative limit behaves like 0: only an operation that is done at once wins.
  EXPECT_EQ(withTimeout(-1.0, orThrow, [](std::stop_token) { return 1; }), 1);
  EXPECT_THROW(withTimeout(-1.0, orThrow, [](std::stop_token t) { sleepFor(20.0, t); }), PollTimeoutError);
}

TEST(WithTimeout, CallerCancellationReachesTheOperation) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // The limit would raise Failure, so getting CancellationError shows that the caller's token
  // ended the sleep and that cancellation is not reported as a timeout.
  EXPECT_THROW(withTimeout(
                   20.0, [] { return Failure(); }, [](std::stop_token t) { sleepFor(20.0, t); }, stop.get_token()),
               CancellationError);
  canceller.join();
}

TEST(PollUntilTrue, EvaluatesOnTheQueueUntilTrue) {
  auto queue = SerialQueue::make("com.zembra.qzcontrolcore.test");
  int evaluations = 0;
  // The condition runs on the queue while this thread waits inside pollUntilTrue, so a plain int
  // is enough for the count.
  pollUntilTrue(queue, 0.01, PollDeadline(20, "x"), [&] {
    EXPECT_TRUE(queue->isCurrent());
    return ++evaluations == 3;
  });
  EXPECT_EQ(evaluations, 3);

  evaluations = 0;
  // A negative interval is accepted and still polls until the condition holds; with no deadline,
  // nothing else would end this loop.
  pollUntilTrue(queue, -1, std::nullopt, [&] { return ++evaluations == 5; });
  EXPECT_EQ(evaluations, 5);
}

TEST(PollUntilTrue, DeadlineErrorAndCancellation) {
  auto queue = SerialQueue::make("com.zembra.qzcontrolcore.test");
  int evaluations = 0;
  try {
    // With a deadline of 0 the condition is still evaluated once before the timeout is raised. The
    // 5 second interval does not lead to a second evaluation.
    pollUntilTrue(queue, 5.0, PollDeadline(0, "process 123 to be removed from the process table"), [&] {
      ++evaluations;
      return false;
    });
    FAIL();
  } catch (const PollTimeoutError& error) {
    EXPECT_EQ(error.description(),
              "Timed out after 0.0 seconds waiting for process 123 to be removed from the process table");
  }
  EXPECT_EQ(evaluations, 1);

  evaluations = 0;
  // An error from the condition ends the polling and reaches the caller. It is thrown on the
  // second evaluation, so one ordinary false result comes first.
  EXPECT_THROW(pollUntilTrue(queue, 0.0, PollDeadline(20, "x"),
                             [&]() -> bool {
                               if (++evaluations == 2) throw Failure();
                               return false;
                             }),
               Failure);

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // The condition is never true and there is no deadline, so the stop request is the only way out
  // of this poll.
  EXPECT_THROW(pollUntilTrue(
                   queue, 0.01, std::nullopt, [] { return false; }, stop.get_token()),
               CancellationError);
  canceller.join();
}

TEST(SerialQueue, PerformRunsOneAtATimeInOrderAndPassesErrors) {
  auto queue = SerialQueue::make("com.zembra.qzcontrolcore.test");
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      int result = queue->perform([&, i] {
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // block is still inside.
        if (running.fetch_add(1) != 0) overlapped = true;
        // A plain vector without a lock: the pushes rely on the queue running one block at a time.
        order.push_back(i);
        running.fetch_sub(1);
        return i * 10;
      });
      EXPECT_EQ(result, i * 10);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(overlapped);
  // Only the number of entries is checked, because the eight threads may reach the queue in any
  // order.
  EXPECT_EQ(order.size(), 8u);
  EXPECT_THROW(queue->perform([]() -> int { throw Failure(); }), Failure);
}

TEST(ExceptionGuard, PlatformExceptionsBecomeErrorsOthersPassThrough) {
  try {
    QZObjCExceptionGuard::guarded([]() -> int {
      throw PlatformException("NSInvalidArgumentException", "bad argument",
                              std::map<std::string, std::string>{{"k", "v"}});
    });
    FAIL();
  } catch (const ObjCExceptionGuardError& error) {
    EXPECT_EQ(error.description(), "bad argument");
    EXPECT_EQ(error.exceptionName(), "NSInvalidArgumentException");
    EXPECT_EQ(error.exceptionUserInfo()->at("k"), "v");
    EXPECT_STREQ(ObjCExceptionGuardError::domain, "com.zembra.QZObjCExceptionGuard");
  }
  try {
    // With neither a name nor a reason, the description falls back to a fixed text and the name
    // stays empty.
    QZObjCExceptionGuard::guarded([]() -> int { throw PlatformException(std::nullopt, std::nullopt); });
    FAIL();
  } catch (const ObjCExceptionGuardError& error) {
    EXPECT_EQ(error.description(), "Unknown Objective-C exception");
    EXPECT_FALSE(error.exceptionName().has_value());
  }
  // Only PlatformException is converted. An ordinary C++ error keeps its type, and a result passes
  // through the guard.
  EXPECT_THROW(QZObjCExceptionGuard::guarded([]() -> int { throw Failure(); }), Failure);
  EXPECT_EQ(QZObjCExceptionGuard::guarded([] { return 3; }), 3);
  std::optional<ObjCExceptionGuardError> error;
  // The form that does not throw: false reports the failure and the error goes into the caller's
  // optional.
  EXPECT_FALSE(QZObjCExceptionGuard::tryBlock([] { throw PlatformException("N", "R"); }, &error));
  EXPECT_EQ(error->description(), "R");
}

TEST(DisplaySelection, DescriptionsEqualityAndHashing) {
  EXPECT_EQ(DisplaySelection::main().description(), "main");
  EXPECT_EQ(DisplaySelection::active().description(), "active");
  EXPECT_EQ(DisplaySelection::display("ABC").description(), "ABC");
  EXPECT_EQ(DisplaySelection::configuration(3).description(), "configuration 3");
  std::vector<DisplaySelection> all{DisplaySelection::main(), DisplaySelection::active(),
                                    DisplaySelection::display("a"), DisplaySelection::display("b"),
                                    DisplaySelection::configuration(1)};
  // Every pair is compared, so each value must equal itself and differ from the rest, including
  // two displays that differ only in their identifier.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) EXPECT_EQ(all[i] == all[j], i == j);
  }
  std::unordered_set<DisplaySelection> set(all.begin(), all.end());
  // Built separately from the equal entry already in the set. The size stays 5 only if equal
  // values also hash alike.
  set.insert(DisplaySelection::display("a"));
  EXPECT_EQ(set.size(), all.size());
}

}  // namespace
}  // namespace QZControlCore

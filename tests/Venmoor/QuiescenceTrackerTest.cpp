// The quiescence bookkeeping: request and answer times to states and to the
// next moment the state can change on its own.
#include <gtest/gtest.h>

#include "Venmoor/Support/QuiescenceTracker.hpp"

namespace VenmoorSupport {
namespace {

using Signal = QuiescenceTracker::Signal;
using Kind = QuiescenceTracker::State::Kind;
// Feeds a tracker hand-picked times in seconds, so no test sleeps or reads a clock. Requests and
// answers go in per signal, and the tests read back the combined state and the next deadline. Both
// trackers use a busy threshold of 0.02 and a quiet window of 0.25.
constexpr auto idle = Signal::runLoopIdle;
constexpr auto animations = Signal::animationsInactive;

TEST(QuiescenceTracker, UnansweredRequestsTurnBusyAtTheThreshold) {
  QuiescenceTracker tracker(0.02, 0.25);
  EXPECT_EQ(tracker.state(0), std::nullopt);
  EXPECT_EQ(tracker.nextDeadline(0), std::nullopt);
  tracker.requested(idle, 0);
  tracker.requested(animations, 0.001);
  EXPECT_EQ(tracker.state(0.01), std::nullopt);
  // The oldest request sets the deadline: 0 + 0.02, ahead of 0.001 + 0.02.
  EXPECT_DOUBLE_EQ(*tracker.nextDeadline(0.01), 0.02);
  EXPECT_EQ(tracker.state(0.02), (QuiescenceTracker::State{Kind::busy, {idle}}));
  EXPECT_EQ(tracker.state(0.021), (QuiescenceTracker::State{Kind::busy, {idle, animations}}));
  EXPECT_EQ(tracker.nextDeadline(0.021), std::nullopt);
  // The argument is a cutoff on request times: 0.0005 lies after the request at 0 and before the
  // one at 0.001.
  EXPECT_EQ(tracker.unanswered(0.0005), std::vector<Signal>{idle});
  EXPECT_EQ(tracker.unanswered(1), (std::vector<Signal>{idle, animations}));
}

TEST(QuiescenceTracker, PromptAnswersKeepTheCalmAndLateOnesRestartIt) {
  QuiescenceTracker tracker(0.02, 0.25);
  tracker.requested(idle, 0);
  EXPECT_TRUE(tracker.answered(idle, 0.005));
  EXPECT_FALSE(tracker.answered(idle, 0.006));  // nothing outstanding
  tracker.requested(idle, 0.055);
  EXPECT_TRUE(tracker.answered(idle, 0.06));
  // The second answer took 0.005, within the threshold, so calm still counts from the first answer
  // and not from 0.06.
  EXPECT_DOUBLE_EQ(*tracker.signals().at(idle).calmSince, 0.005);
  EXPECT_EQ(tracker.state(1), std::nullopt);  // the other signal never answered

  tracker.requested(animations, 0.9);
  // This answer took 0.1, over the threshold, so the quiet window ends at 1.0 + 0.25 = 1.25.
  EXPECT_TRUE(tracker.answered(animations, 1.0));  // late: calm starts at the answer
  EXPECT_EQ(tracker.state(1.2), (QuiescenceTracker::State{Kind::settling, {}}));
  EXPECT_DOUBLE_EQ(*tracker.nextDeadline(1.2), 1.25);
  EXPECT_EQ(tracker.state(1.25), (QuiescenceTracker::State{Kind::quiet, {}}));

  tracker.reset();
  EXPECT_EQ(tracker.state(2), std::nullopt);
}

}  // namespace
}  // namespace VenmoorSupport

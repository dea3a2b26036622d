// The digitizer transport and its DTUHID connection over a socket pair whose
// far end the test reads: event types from the contact trackers, points and
// edges by route, refusals, the drain, and writes after cancellation. Also
// the shared connection every caller of one simulator waits on.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/hid/SimulatorDigitizerHIDTransport.hpp"
#include "QZSimulatorControl/hid/SimulatorSharedConnection.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using Direction = SimulatorHIDDirection;
using simplat::XPCObjectPtr;

// Gives each test a new connection over its own socket pair, so contact state and write counts
// start from zero. The tests send through a transport and then read the resulting frames from the
// other end.
class DigitizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The other descriptor goes to the XPC connection, and this one stays with the test, which
    // closes it in TearDown.
    peer_ = fds[1];
    auto object = simplat::XPCObject::connectionObject(simplat::XPCConnection::make(fds[0]));
    auto channel = SimulatorXPCChannel::make(object, QZControlCore::SerialQueue::make("test.digitizer"));
    // Incoming events are ignored because the tests look at what was written, not at replies.
    channel->activate([](const SimulatorXPCEvent&) {});
    connection = std::make_shared<SimulatorDTUHIDConnection>(channel, "digitizer", std::make_shared<TaskSleeper>(),
                                                             DTUHIDTiming{});
  }
  void TearDown() override {
    // Cancelling comes before the far end is closed. The flush test has already cancelled by then,
    // so cancel has to accept a second call.
    connection->channel()->cancel();
    ::close(peer_);
  }
  SimulatorDigitizerHIDTransport transport(QZControlCore::ProductFamily family = QZControlCore::ProductFamily::iPhone) {
    // The screen is 1170 by 2532 pixels at scale 3, which makes 390 by 844 points; touches are
    // given in points.
    return SimulatorDigitizerHIDTransport(connection, {1170, 2532}, 3, family);
  }
  // Takes the next frame in the order of sending. A test has to read one frame for each event it
  // sends, or a leftover would be mistaken for a later event.
  XPCObjectPtr nextPayload() { return simplat::readXPCFrame(peer_)->payload->get("payload"); }
  std::uint64_t number(const XPCObjectPtr& payload, const char* key) { return payload->get(key)->uint64Value(); }

  std::shared_ptr<SimulatorDTUHIDConnection> connection;
  int peer_ = -1;
};

// Builds a route to a display turned counterclockwise. With a target the route names it
// explicitly; without one the display is the sole one and events carry target 0.
SimulatorHIDRoutedDisplay rotated(std::optional<std::uint64_t> target) {
  SimulatorDisplay display;
  display.uniqueID = "main";
  display.bounds = {0, 0, 1170, 2532};
  display.scale = 3;
  display.rotation = SimulatorDisplayRotation::counterclockwise;
  if (target) return {SimulatorHIDRoutedDisplay::Selected{display, *target}};
  return {SimulatorHIDRoutedDisplay::Sole{{display}}};
}

TEST_F(DigitizerTest, ContactTrackersGiveStartPositionEnd) {
  auto digitizer = transport();
  std::vector<std::uint64_t> types;
  auto touch = [&](Direction direction) {
    digitizer.sendTouch(direction, 195, 422, SimulatorHIDEdge::none, std::nullopt, {});
    types.push_back(number(nextPayload(), "eventType"));
  };
  touch(Direction::down);
  touch(Direction::down);
  touch(Direction::up);
  touch(Direction::up);
  touch(Direction::down);
  // A down without contact starts one (0), a down during contact moves it (1), and an up ends it
  // (2). A second up still sends 2, and the next down starts over with 0.
  EXPECT_EQ(types, (std::vector<std::uint64_t>{0, 1, 2, 2, 0}));
  // The single-finger contact is still open here, so a shared tracker would give 1 instead of 0.
  digitizer.sendTwoFingerTouch(Direction::down, {1, 1}, {2, 2}, std::nullopt, {});
  auto two = nextPayload();
  EXPECT_EQ(number(two, "eventType"), 0u) << "two fingers track their own contact";
  EXPECT_EQ(number(two, "edge"), 0u);
  EXPECT_TRUE(two->get("pointTwo"));
}

TEST_F(DigitizerTest, PointsEdgesAndTargetsFollowTheRoute) {
  auto digitizer = transport();
  digitizer.sendTouch(Direction::down, 195, 422, SimulatorHIDEdge::left, std::nullopt, {});
  auto plain = nextPayload();
  // The point is the middle of the screen: 195 * 3 / 1170 and 422 * 3 / 2532 are both 0.5, which a
  // double holds exactly, so plain equality is enough.
  EXPECT_EQ(plain->get("pointOne")->get("x")->doubleValue(), 0.5);
  EXPECT_EQ(plain->get("pointOne")->get("y")->doubleValue(), 0.5);
  EXPECT_EQ(number(plain, "edge"), 2u) << "unchanged without a display";
  EXPECT_EQ(number(plain, "target"), 0u);

  auto selected = rotated(3);
  auto geometry = selected.geometry();
  digitizer.sendTouch(Direction::down, 100, 50, SimulatorHIDEdge::top, selected, {});
  auto routed = nextPayload();
  // With a display in the route, the point is first turned back to the panel's own orientation and
  // then divided by the pixel size. Width and height stay those of the unrotated panel.
  auto panel = geometry.unrotatedPoint({100, 50});
  EXPECT_DOUBLE_EQ(routed->get("pointOne")->get("x")->doubleValue(), panel.x * 3 / 1170);
  EXPECT_DOUBLE_EQ(routed->get("pointOne")->get("y")->doubleValue(), panel.y * 3 / 2532);
  EXPECT_EQ(number(routed, "edge"), static_cast<std::uint64_t>(geometry.unrotatedEdge(SimulatorHIDEdge::top)));
  // Guards the check above, which would also pass if the rotation left the edge as it was.
  EXPECT_NE(number(routed, "edge"), static_cast<std::uint64_t>(SimulatorHIDEdge::top));
  EXPECT_EQ(number(routed, "target"), 3u);
  digitizer.sendTouch(Direction::up, 100, 50, SimulatorHIDEdge::none, rotated(std::nullopt), {});
  EXPECT_EQ(number(nextPayload(), "target"), 0u);
  // An x of 5000 lies far outside the display and has to raise an error; the wording is left open.
  EXPECT_EQ(
      errorOf([&] { digitizer.sendTouch(Direction::down, 5000, 50, SimulatorHIDEdge::none, selected, {}); }).empty(),
      false);
}

TEST_F(DigitizerTest, RefusalsSendNothing) {
  auto tv = transport(QZControlCore::ProductFamily::appleTV);
  EXPECT_EQ(errorOf([&] { tv.sendTouch(Direction::down, 1, 1, SimulatorHIDEdge::none, std::nullopt, {}); }),
            "Touch input is not supported on tvOS targets (no touchscreen)");
  EXPECT_EQ(errorOf([&] { tv.sendButton(Direction::down, SimulatorHIDButton::applePay, {}); }),
            "sendButton(.applePay) — Apple Pay is a double side-button press, not a single HID usage; send two "
            ".sideButton presses instead is not implemented on the DTUHID transport");
  // The write count is still 0, so neither refusal reached the connection.
  EXPECT_EQ(connection->generations().first, 0);
  tv.sendRemoteButton(Direction::down, SimulatorHIDRemoteButton::select, {});
  // The first frame on the socket is the remote button's, which confirms that nothing was queued
  // before it. The button travels as a keyboard event, even though the same transport refuses
  // touches for this product family.
  auto key = simplat::readXPCFrame(peer_)->payload;
  EXPECT_EQ(*key->get("messageType")->stringBytes(), "IndigoKeyboardButtonEvent");
  EXPECT_EQ(number(key->get("payload"), "usageCode"), 40u);
  EXPECT_EQ(number(key->get("payload"), "state"), 1u);
}

TEST_F(DigitizerTest, FlushPausesOnlyAfterWritesAndCancelledChannelsRefuseWrites) {
  connection->flush();
  // The first number counts writes and the second is the write count that the last flush covered.
  // While they are equal a flush has nothing to wait for.
  EXPECT_EQ(connection->generations(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  for (int i = 0; i < 3; ++i)
    connection->write("IndigoKeyboardButtonEvent", IndigoKeyboardButtonEvent{4, HIDButtonState::down});
  auto start = std::chrono::steady_clock::now();
  connection->flush();
  // Three writes are pending, so this flush has to pause. Only a lower bound is checked, since a
  // busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_EQ(connection->generations(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
  std::stop_source stop;
  stop.request_stop();
  connection->flush(stop.get_token());  // nothing new: no pause to cancel

  connection->channel()->cancel();
  EXPECT_EQ(errorOf([&] {
              connection->write("IndigoKeyboardButtonEvent", IndigoKeyboardButtonEvent{4, HIDButtonState::up});
            }),
            "The dtuhidd connection (digitizer) has been invalidated; events sent on it would be discarded");
  // A refused write does not raise the count, so a later flush would not wait for an event that
  // was never sent.
  EXPECT_EQ(connection->generations().first, 3);
}

TEST(SharedConnection, ConcurrentCallersShareOneAttemptAndAFailureIsRetried) {
#if defined(__SANITIZE_THREAD__)
  // The shared failure is one exception object rethrown on every caller's
  // thread; the last catch frees it inside libstdc++, whose reference count
  // ThreadSanitizer does not see, so it reports the free as a race.
  GTEST_SKIP() << "one exception caught on ten threads";
#endif
  constexpr int callerCount = 10;
  std::atomic<int> attempts{0}, arrived{0};
  std::atomic<bool> failing{true};
  // A failing attempt lasts until every caller has arrived and half a second
  // more, so they all find it running; a caller the scheduler delays past it
  // (between counting itself and asking) starts one of its own, which is why
  // sharing is checked as far fewer attempts than callers.
  auto shared = SimulatorSharedConnection<int>::make([&] {
    ++attempts;
    // The deadline keeps the attempt from hanging if some caller thread never starts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived < callerCount && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only failing attempts linger. The later successful ones find the callers already counted and
    // return at once.
    if (failing) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (failing) throw SimulatorHIDError::dtuhidConnectionFailed();
    return 7;
  });
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < callerCount; ++i) {
    // The async policy gives every caller its own thread. Deferred calls would run one after
    // another inside get, and the attempt would wait for arrivals that could not happen.
    callers.push_back(std::async(std::launch::async, [&] {
      ++arrived;
      return errorOf([&] { shared->connection(); });
    }));
  }
  for (auto& caller : callers) EXPECT_EQ(caller.get(), "Could not create the dtuhidd host XPC connection");
  // Read after every future has finished, so no attempt is still running and the number can serve
  // as the base for the counts below.
  int shared_attempts = attempts;
  EXPECT_GE(shared_attempts, 1);
  // With ten callers the limit is 5, so up to four attempts are tolerated.
  EXPECT_LT(shared_attempts, callerCount / 2) << "concurrent callers wait for the running attempt";
  failing = false;
  EXPECT_EQ(shared->connection(), 7);
  EXPECT_EQ(shared->connection(), 7);
  // The two calls above cost one attempt between them: the first connects and the second gets the
  // kept value.
  EXPECT_EQ(attempts, shared_attempts + 1) << "a failed attempt is retried, a good one kept";
  // Reset drops the kept connection, so the next call has to make one more attempt.
  EXPECT_TRUE(shared->reset());
  EXPECT_EQ(shared->connection(), 7);
  EXPECT_EQ(attempts, shared_attempts + 2);
}

}  // namespace
}  // namespace QZSimulatorControl

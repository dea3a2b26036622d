// The XPC channel over a socket pair whose far end a test thread serves,
// and the CoreDevice client end to end against a booted simulated device.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/coredevice/SimulatorCoreDeviceClient.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCChannel.hpp"
#include "platform/XPC.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using simplat::XPCObject;
using simplat::XPCObjectPtr;

// The number under "n" tells the tests' messages apart.
XPCObjectPtr message(std::int64_t n) {
  auto m = XPCObject::dictionary();
  m->set("n", XPCObject::int64(n));
  return m;
}

/// A channel whose peer is the other end of a socket pair.
class ChannelTest : public ::testing::Test {
 protected:
  // The channel gets one end of the pair and the test keeps the other as peer_. The channel is not
  // activated here, so each test can install its own event handler or leave the channel to a
  // session.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    auto connection = XPCObject::connectionObject(simplat::XPCConnection::make(fds[0]));
    channel = SimulatorXPCChannel::make(connection, QZControlCore::SerialQueue::make("test.channel"));
  }
  // Cancels the channel before closing the far end, so the close is not what ends it. peer_ is -1
  // when the test has already closed it.
  void TearDown() override {
    channel->cancel();
    if (peer_ >= 0) ::close(peer_);
  }
  /// Reads `count` request frames, then answers them in reverse order.
  std::thread answerInReverse(int count) {
    return std::thread([this, count] {
      std::vector<simplat::XPCFrame> frames;
      // Reads every request before answering any, so the requests must be in flight together. A
      // channel that held the second back until the first was answered would leave this loop
      // waiting.
      for (int i = 0; i < count; ++i) frames.push_back(*simplat::readXPCFrame(peer_));
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        auto reply = XPCObject::dictionary();
        reply->set("echo", it->payload->get("n"));
        // Both replies use the frame id 100, so only the second field, the id of the request being
        // answered, can lead each one to its caller.
        simplat::writeXPCFrame(peer_, {100, it->id, false, reply});
      }
    });
  }
  void closePeer() {
    ::close(peer_);
    // Keeps TearDown from closing the descriptor a second time, when its number might already
    // belong to another file.
    peer_ = -1;
  }

  std::shared_ptr<SimulatorXPCChannel> channel;
  int peer_ = -1;
};

TEST_F(ChannelTest, RepliesArriveByTheirRequestsId) {
  channel->activate([](const SimulatorXPCEvent&) {});
  auto server = answerInReverse(2);
  // The two threads may send in either order. Each caller must get its own number back whichever
  // reply comes first, so the checks do not depend on that order.
  auto first = std::async(std::launch::async, [&] { return channel->request(message(1), 30); });
  auto second = std::async(std::launch::async, [&] { return channel->request(message(2), 30); });
  EXPECT_EQ(first.get()->get("echo")->int64Value(), 1);
  EXPECT_EQ(second.get()->get("echo")->int64Value(), 2);
  server.join();
  channel->sendBarrier();
}

TEST_F(ChannelTest, SilentPeerTimesOutAndCancellationEndsTheWait) {
  channel->activate([](const SimulatorXPCEvent&) {});
  // Nobody reads the peer end, so the request can only run out its 0.2 seconds.
  EXPECT_EQ(errorOf([&] { channel->request(message(1), 0.2); }), "no reply before the deadline");
  std::stop_source stop;
  auto waiting = std::async(std::launch::async,
                            [&] { return errorOf([&] { channel->request(message(2), 60, stop.get_token()); }); });
  // Gives the request time to reach its wait before the stop. Its own deadline is 60 seconds, so
  // an early end must come from the token.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  EXPECT_EQ(waiting.get(), QZControlCore::CancellationError().description());
}

TEST_F(ChannelTest, PeerGoneInterruptsThenInvalidates) {
  QZControlCore::LockedVector<SimulatorXPCEvent::Kind> events;
  // A promise can be set only once; a second invalidated event would make set_value throw.
  std::promise<void> invalid;
  channel->activate([&](const SimulatorXPCEvent& event) {
    events.push(event.kind);
    if (event.kind == SimulatorXPCEvent::Kind::invalidated) invalid.set_value();
  });
  // The channel keeps the first handler, so this one must stay silent while the events below
  // arrive.
  channel->activate([](const SimulatorXPCEvent&) { ADD_FAILURE() << "a second activation installs nothing"; });
  closePeer();
  ASSERT_EQ(invalid.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(events.snapshot(),
            (std::vector{SimulatorXPCEvent::Kind::interrupted, SimulatorXPCEvent::Kind::invalidated}));
  EXPECT_EQ(channel->lifecycle(), SimulatorXPCChannel::Lifecycle::invalidated);
  // After invalidation a send fails at once with an error instead of dropping the message.
  EXPECT_EQ(errorOf([&] { channel->send(message(1)); }), "the connection has been invalidated");
}

TEST_F(ChannelTest, PendingRequestEndsWhenThePeerGoes) {
  channel->activate([](const SimulatorXPCEvent&) {});
  std::thread peer([this] {
    // Waits for the request to arrive before closing, so the loss hits a request that is already
    // pending and not one still to be sent.
    simplat::readXPCFrame(peer_);
    closePeer();
  });
  EXPECT_EQ(errorOf([&] { channel->request(message(1), 30); }), "Connection interrupted");
  peer.join();
}

/// A CoreDevice subscription whose service is the test: it reads the
/// request, pushes, and reads the acknowledgements.
class SubscriptionTest : public ChannelTest {
 protected:
  // Opens a session on the fixture's channel and subscribes with a decoder that shows all three
  // outcomes: 7 becomes an element, -1 is skipped without ending the stream, and a push with no
  // "n" is malformed.
  std::shared_ptr<CoreDeviceStream<std::int64_t>> subscribe(double timeout = 30) {
    auto session = std::make_shared<CoreDeviceSession>(channel, timeout);
    return session->subscribe<std::int64_t>(message(0), [](const XPCObjectPtr& pushed) -> std::optional<std::int64_t> {
      auto n = pushed->get("n");
      if (!n) throw SimulatorCoreDeviceError::malformed("no n");
      if (n->int64Value() < 0) return std::nullopt;
      return n->int64Value();
    });
  }
  // Blocks until the client's next frame arrives. It expects one to come, as the result is
  // dereferenced unchecked.
  simplat::XPCFrame request() { return *simplat::readXPCFrame(peer_); }
  // A push answers no request, so its second field is 0. The flag set to true marks it apart from
  // the replies, and the client's acknowledgement carries the id given here.
  void push(std::uint64_t id, XPCObjectPtr payload) { simplat::writeXPCFrame(peer_, {id, 0, true, payload}); }
  void reply(std::uint64_t to, XPCObjectPtr payload) { simplat::writeXPCFrame(peer_, {99, to, false, payload}); }
  // The envelope of a successful end: an output with nothing in it and no error.
  static XPCObjectPtr emptyOutput() {
    auto envelope = XPCObject::dictionary();
    envelope->set("CoreDevice.output", XPCObject::dictionary());
    return envelope;
  }
};

TEST_F(SubscriptionTest, PushesAreYieldedAndAcknowledgedUntilTheReplyEndsTheStream) {
  auto stream = subscribe();
  auto subscription = request();
  push(10, message(7));
  push(11, message(-1));  // no element, still acknowledged
  // Acknowledgements come in the order of the pushes, and the test has not called next() yet, so
  // they do not wait for the consumer.
  for (std::uint64_t pushed : {10u, 11u}) {
    auto ack = simplat::readXPCFrame(peer_);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->replyTo, pushed);
    // False tells the service that the consumer still wants more.
    EXPECT_FALSE(ack->payload->get("CoreDevice.XPCMessageKey.cancellationRequested")->boolValue());
  }
  EXPECT_EQ(stream->next(), 7);
  // Answers the original subscription request. Until this reply the stream stays open, and with it
  // next() returns nullopt where a failure would throw.
  reply(subscription.id, emptyOutput());
  EXPECT_EQ(stream->next(), std::nullopt);
}

TEST_F(SubscriptionTest, WaysAStreamEndsWithAnError) {
  {
    // The request is left unread and unanswered, so the session's 0.2 second limit is what ends
    // the stream.
    auto stream = subscribe(0.2);
    EXPECT_EQ(errorOf([&] { stream->next(); }), "Timed out waiting for the simulator CoreDevice reply");
  }
  // The fixture makes one channel for each test, so every further case builds a new channel and
  // socket pair by hand.
  TearDown();
  SetUp();
  {
    auto stream = subscribe();
    request();
    // The payload has no "n", so the decoder throws, and that error comes out of the consumer's
    // next().
    push(10, XPCObject::dictionary());
    EXPECT_EQ(errorOf([&] { stream->next(); }), "Invalid simulator CoreDevice response: no n");
  }
  TearDown();
  SetUp();
  {
    auto stream = subscribe();
    auto subscription = request();
    auto error = XPCObject::dictionary();
    error->set("domain", XPCObject::string(std::string("D")));
    error->set("code", XPCObject::int64(3));
    auto envelope = XPCObject::dictionary();
    // An error envelope in reply to the subscription ends the stream with the domain and code as
    // its text.
    envelope->set("CoreDevice.error", error);
    reply(subscription.id, envelope);
    EXPECT_EQ(errorOf([&] { stream->next(); }), "Simulator CoreDevice service unavailable: D (3)");
  }
  TearDown();
  SetUp();
  {
    auto stream = subscribe();
    request();
    push(10, message(1));
    // Reading the acknowledgement shows that the push was handled before the connection goes. The
    // element must still be delivered, and the loss reported only by the next call.
    simplat::readXPCFrame(peer_);
    closePeer();
    EXPECT_EQ(stream->next(), 1);
    EXPECT_EQ(errorOf([&] { stream->next(); }),
              "Simulator CoreDevice service unavailable: Connection closed before the stream completed");
  }
}

TEST_F(SubscriptionTest, StoppingTheConsumerCancelsTheConnection) {
  auto stream = subscribe();
  request();
  stream->stop();
  // Stopping by the consumer's own choice is a normal end, so there is no error here, while the
  // peer reads the end of the connection.
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_EQ(simplat::readXPCFrame(peer_), std::nullopt) << "the session's connection is closed";
}

TEST(CoreDeviceStream, AWaitWithATokenAlreadyStoppedIsCancelledNotStuck) {
  CoreDeviceStream<int> stream;
  std::stop_source stopped;
  stopped.request_stop();
  // Nothing is ever put into this stream, so only the stopped token can end the wait. It runs on
  // another thread to let the test limit how long it watches.
  auto waiting = std::async(std::launch::async, [&] { return errorOf([&] { stream.next(stopped.get_token()); }); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), QZControlCore::CancellationError().description());
}

/// The CoreDevice client against a booted simulated device.
class CoreDeviceClientTest : public ::testing::Test {
 protected:
  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration()};

  // Creates a device and boots it, then waits up to 30 seconds for it to become usable, since the
  // tests talk to its services straight away. The callers shut it down themselves.
  std::shared_ptr<Simulator> booted() {
    auto simulator = bootstrap.set()->createSimulator({SimulatorSelector::name("iPhone 15"), std::nullopt});
    simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
    simulator->lifecycleCommands()->resolveUsable(QZControlCore::PollDeadline(30, "the boot"));
    return simulator;
  }

  static SimulatorCoreDeviceClient client(const Simulator& simulator) {
    return SimulatorCoreDeviceClient(simulator.udid(), SimulatorXPCConnector::simulator(simulator));
  }

  // Counts the lines the simulated device has written to its request log. A log that does not
  // exist yet counts as zero, but the simulator must have a data directory.
  static std::size_t requestsLogged(const Simulator& simulator) {
    std::ifstream log(*simulator.dataDirectory() + "/simplat/xpc.jsonl");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }
};

TEST_F(CoreDeviceClientTest, MotionCapabilitiesAreAskedOnceAndCached) {
  auto simulator = booted();
  auto coreDevice = client(*simulator);
  auto capabilities = coreDevice.motionCapabilities();
  EXPECT_EQ(capabilities, (MotionCapabilities{false, true}));
  EXPECT_EQ(coreDevice.motionCapabilities(), capabilities);
  // Two calls left one line in the log, so the second was answered from the client's cache.
  EXPECT_EQ(requestsLogged(*simulator), 1u);
  simulator->powerCommands()->shutdown();
}

TEST_F(CoreDeviceClientTest, UnreachableServices) {
  auto simulator = booted();
  auto coreDevice = client(*simulator);
  EXPECT_EQ(errorOf([&] { coreDevice.session("com.apple.coredevice.feature.displayinfo"); }),
            "Simulator CoreDevice capability not supported: com.apple.coredevice.feature.displayinfo");

  auto tool = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + SimulatedWorld::root();
  // The fault is set by a separate process that works on the same world root. The exit status is
  // asserted because the expectation after it means nothing without the fault.
  ASSERT_EQ(
      std::system((tool + " fault silent-service " + simulator->udid() + " com.apple.coredevice.feature.monitormotion")
                      .c_str()),
      0);
  EXPECT_EQ(errorOf([&] { coreDevice.motionCapabilities(); }), "Timed out waiting for the simulator CoreDevice reply");
  ASSERT_EQ(std::system((tool + " fault clear " + simulator->udid()).c_str()), 0);

  simulator->powerCommands()->shutdown();
  // The same client now reports another cause, so the earlier time-out was not kept as its answer.
  EXPECT_EQ(errorOf([&] { coreDevice.motionCapabilities(); }),
            "Simulator CoreDevice service unavailable: com.apple.coredevice.feature.monitormotion: the simulator is "
            "Shutdown, not booted");
}

TEST_F(CoreDeviceClientTest, ConnectorMakesANewConnectionEachTimeAndNeedsTheSimulatorFunctions) {
  auto simulator = booted();
  auto connector = SimulatorXPCConnector::simulator(*simulator);
  auto first = connector.connect("com.apple.coredevice.feature.monitormotion");
  auto second = connector.connect("com.apple.coredevice.feature.monitormotion");
  EXPECT_NE(first->connection(), second->connection());

  auto tool = std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + SimulatedWorld::root();
  ASSERT_EQ(std::system((tool + " fault missing-symbol xpc_connection_create_from_endpoint").c_str()), 0);
  // Uses a fresh client, so that the missing symbol is met while it connects and no earlier
  // session can hide it.
  EXPECT_EQ(errorOf([&] { client(*simulator).session("com.apple.coredevice.feature.monitormotion"); }),
            "Simulator CoreDevice capability not supported: Simulator XPC symbols");
  // This fault was set without naming a device and the world is shared, so it must be gone before
  // other tests connect.
  ASSERT_EQ(std::system((tool + " fault clear").c_str()), 0);
  simulator->powerCommands()->shutdown();
}

TEST_F(CoreDeviceClientTest, VersionIsReadOnceAndAFailedReadIsRetried) {
  int reads = 0;
  bool failing = true;
  // The device is created but not booted: the requests below are only built and examined, not
  // sent.
  auto simulator = bootstrap.set()->createSimulator({SimulatorSelector::name("iPhone 15"), std::nullopt});
  SimulatorCoreDeviceClient coreDevice(simulator->udid(), SimulatorXPCConnector::simulator(*simulator), [&] {
    ++reads;
    if (failing) throw SimulatorCoreDeviceError::unsupported("CoreDevice version metadata");
    return CoreDeviceVersion::parse("397.8");
  });
  EXPECT_EQ(errorOf([&] { coreDevice.request("a", CoreDeviceEmptyInput{}); }),
            "Simulator CoreDevice capability not supported: CoreDevice version metadata");
  failing = false;
  auto first = coreDevice.request("a", CoreDeviceEmptyInput{});
  auto second = coreDevice.request("a", CoreDeviceEmptyInput{});
  // One failed read and one successful read. The second successful request used the version
  // already held.
  EXPECT_EQ(reads, 2);
  EXPECT_NE(*first->get("CoreDevice.invocationIdentifier")->stringBytes(),
            *second->get("CoreDevice.invocationIdentifier")->stringBytes());
  EXPECT_EQ(*first->get("CoreDevice.deviceIdentifier")->stringBytes(), simulator->udid());
}

}  // namespace
}  // namespace QZSimulatorControl

// HID input below the transports: error texts, the DTUHID encoding, the
// CoreSimulator version rule, the operation lease, operations over fake
// display commands and a recording sink, the Indigo client's
// acknowledgements and message layouts, the Purple and vendor reports, and
// the gesture cap.
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDOperation.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDTransport.hpp"
#include "QZSimulatorControl/hid/SimulatorIndigoHID.hpp"
#include "QZSimulatorControl/hid/SimulatorPurpleHIDTransport.hpp"
#include "QZSimulatorControl/hid/SimulatorVendorHIDTransport.hpp"
#include "platform/IOKit.hpp"
#include "platform/SimulatorKit.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::DisplaySelection;
using QZControlCore::errorOf;
using Event = SimulatorHIDEvent;
using Direction = SimulatorHIDDirection;

// Checks the texts where a part is optional or a number is unusual. Without a detail, the
// parentheses or the colon disappear with it. Status 16 prints as 0x10 and -16 as 0x-10, with the
// sign after the prefix.
TEST(HIDErrorTexts, EdgesOfTheComposedTexts) {
  struct Case {
    SimulatorHIDError error;
    std::string text;
  };
  const std::vector<Case> cases{
      {SimulatorHIDError::dtuhidUnresponsive(1, std::nullopt),
       "dtuhidd did not answer a liveness probe in 1 attempts — the daemon is not running and launchd is not keeping "
       "it up, so every HID event sent to it would be discarded without error"},
      {SimulatorHIDError::machSendFailed(7, "(ipc/send) invalid destination port", 16),
       "mach_msg to PurpleWorkspacePort 7 failed: (ipc/send) invalid destination port (kr=0x10)"},
      {SimulatorHIDError::machSendFailed(7, "x", -16), "mach_msg to PurpleWorkspacePort 7 failed: x (kr=0x-10)"},
      {SimulatorHIDError::legacyInputSuppressed("Keyboard"),
       "Keyboard over Indigo is suppressed: CoreSimulator-1155.4 (Xcode 27) and later do not reliably deliver legacy "
       "Indigo keyboard events. Use the DTUHID transport, which is the default on this CoreSimulator."},
      {SimulatorHIDError::clientCreationFailed("K", "boom"), "Could not create instance of K: boom"},
      {SimulatorHIDError::clientCreationFailed("K", std::nullopt), "Could not create instance of K"},
      {SimulatorHIDError::dtuhidSimulatorNotBooted("s", QZControlCore::TargetState::shutdown),
       "The simulator is Shutdown, not booted, so the dtuhidd service (s) cannot be looked up"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
}

// Encodes messages and inspects the resulting XPC values by type as well as by content, since an
// integer of the wrong XPC type could hold the right number.
TEST(DTUHIDEncoding, EnvelopesAndPayloadsUseUnsignedIntegersAndDoubles) {
  auto encode = [](const auto& payload, bool barrier = false) {
    using Payload = std::decay_t<decltype(payload)>;
    // The message type comes from the payload's own type, so the name checked below cannot differ
    // from the struct that was encoded.
    return XPCEncoder().encode(DTUHIDMessage<Payload>{Payload::messageType, barrier, "feature", payload});
  };
  // Without a second point the payload has four entries; the entry is left out and not written as
  // null. The message below with two points has five. The x given as 1 must still be encoded as a
  // double.
  auto one = encode(IndigoDigitizerEvent{{1, 0.5}, std::nullopt, DigitizerEventType::end, 2, 3})->get("payload");
  ASSERT_EQ(one->entries().size(), 4u);
  EXPECT_EQ(one->get("pointOne")->get("x")->type(), simplat::XPCType::double_);
  EXPECT_EQ(one->get("eventType")->type(), simplat::XPCType::uint64);
  EXPECT_EQ(one->get("eventType")->uint64Value(), 2u);
  auto two = encode(IndigoDigitizerEvent{{0, 0}, DigitizerPoint{1, 1}, DigitizerEventType::start, 0, 0});
  EXPECT_EQ(two->get("payload")->entries().size(), 5u);

  auto home = encode(IndigoButtonEvent{12, 64, HIDButtonState::down});
  EXPECT_EQ(*home->get("messageType")->stringBytes(), "IndigoButtonEvent");
  EXPECT_FALSE(home->get("isBarrier")->boolValue());
  EXPECT_EQ(home->get("payload")->get("usageCode")->uint64Value(), 64u);
  EXPECT_EQ(home->get("payload")->get("state")->type(), simplat::XPCType::uint64);

  // The only message here that asks for a barrier; the lambda's default is false, as the button
  // above shows.
  auto probe = encode(IndigoKeyboardButtonEvent{0, HIDButtonState::up}, true);
  EXPECT_TRUE(probe->get("isBarrier")->boolValue());
  EXPECT_EQ(*probe->get("featureIdentifier")->stringBytes(), "feature");
  EXPECT_EQ(probe->get("payload")->get("state")->uint64Value(), 2u);
}

// The runs of digits are compared as numbers, so 1155.10 is newer than 1155.4 although it sorts
// before it as text. 1200 wins on its first run alone, and an unknown version counts as not
// modern.
TEST(HIDNegotiation, ModernCoreSimulatorComparesDigitRunsByValue) {
  EXPECT_TRUE(isModernCoreSimulator("1155.4"));
  EXPECT_TRUE(isModernCoreSimulator("1155.10"));
  EXPECT_TRUE(isModernCoreSimulator("1200"));
  EXPECT_FALSE(isModernCoreSimulator("1155.3"));
  EXPECT_FALSE(isModernCoreSimulator("1051.1"));
  EXPECT_FALSE(isModernCoreSimulator(std::nullopt));
}

// The test thread holds the lease while two others queue behind it. The first is cancelled, so the
// next release has to go to the second.
TEST(HIDLease, WaitersAreServedInOrderAndACancelledWaiterLeavesTheQueue) {
  SimulatorHIDOperationLease lease;
  lease.acquire({});
  std::stop_source firstStop;
  std::vector<int> order;
  std::mutex orderLock;
  // Polls until n waiters are queued. Starting a thread does not say when it reaches acquire(), so
  // without this the queue order would be left to chance.
  const auto queued = [&](std::size_t n) {
    while (lease.waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto first = std::async(std::launch::async, [&] { return errorOf([&] { lease.acquire(firstStop.get_token()); }); });
  queued(1);  // the first waiter is queued before the second arrives
  auto second = std::async(std::launch::async, [&] {
    lease.acquire({});
    std::lock_guard guard(orderLock);
    order.push_back(2);
    lease.release();
  });
  queued(2);
  // Cancelled while the lease is still held, so the first waiter can only leave by its stop token
  // and not by being served.
  firstStop.request_stop();
  EXPECT_EQ(first.get(), "The operation was cancelled");
  lease.release();
  second.get();
  // Read without the mutex because second.get() has already waited for the only thread that writes
  // it.
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_FALSE(lease.inUse());
}

/// Display commands with one routed display and a generation a test moves on.
class FakeDisplays final : public SimulatorHIDDisplayCommands {
 public:
  // The routed display is fixed for the object's lifetime; an empty optional stands for no display
  // to route to.
  explicit FakeDisplays(std::optional<SimulatorHIDRoutedDisplay> routed) : routed_(std::move(routed)) {}
  std::optional<SimulatorHIDRoutedDisplay> route(std::stop_token) override { return routed_; }
  std::optional<std::uint64_t> latestGeneration() override { return generation.load(); }
  // Refuses the main selection and accepts any other, which gives a test a simple way to make
  // confirmation fail.
  void confirm(const DisplaySelection& selection, const std::optional<SimulatorInteractionDisplay>&) override {
    if (selection == DisplaySelection::main()) throw SimulatorDisplayError::noActiveIntegratedDisplay();
  }
  // Reports the current generation at once and then after every pause, until the callback returns
  // false or a stop is requested. It blocks for that whole time, so it needs a thread of its own.
  void followConfigurations(double polling, std::stop_token cancel,
                            const std::function<bool(bool, std::uint64_t)>& each) override {
    while (!cancel.stop_requested()) {
      if (!each(true, generation.load())) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(polling));
    }
  }
  // Atomic because a test changes it during a delivery while the watcher is polling it.
  std::atomic<std::uint64_t> generation{1};

 private:
  std::optional<SimulatorHIDRoutedDisplay> routed_;
};

/// Records what it delivers; fails the delivery whose index is `failAt`.
class RecordingSink final : public SimulatorHIDOperationSink {
 public:
  void deliver(const Event& event, const std::optional<SimulatorHIDRoutedDisplay>& display, std::stop_token) override {
    // Fails once only: the index is reset before the throw, so a later delivery, such as the up
    // that lifts the finger, goes through. The failed event is not recorded.
    if (delivered.size() == failAt) {
      failAt = SIZE_MAX;
      throw SimulatorHIDError::dtuhidConnectionInvalidated("digitizer");
    }
    delivered.push_back(event);
    displays.push_back(display.has_value());
    // Called after the event is recorded, so the count includes it, and before deliver() returns,
    // so a hook that sleeps holds up the operation.
    if (onDeliver) onDeliver(delivered.size());
  }
  void flush(std::stop_token) override { ++flushes; }
  std::vector<Event> delivered;
  std::vector<bool> displays;
  std::size_t failAt = SIZE_MAX;
  int flushes = 0;
  std::function<void(std::size_t)> onDeliver;
};

// 1170 by 2532 pixels at scale 3 are 390 by 844 points, and the clockwise rotation swaps them, so
// the interface is 844 wide and 390 high. The clamping tests below depend on these numbers.
SimulatorHIDRoutedDisplay rotatedPhone() {
  SimulatorDisplay display;
  display.uniqueID = "main";
  display.isIntegrated = true;
  display.activity = SimulatorDisplayActivity::active;
  display.bounds = {0, 0, 1170, 2532};
  display.scale = 3;
  display.rotation = SimulatorDisplayRotation::clockwise;
  return {SimulatorHIDRoutedDisplay::Sole{{display}}};
}

Event touch(Direction direction, double x, double y) { return Event::touch(direction, x, y); }

// Sends a button, two touches and a button through one operation, to show both the clamping and
// the moment the operation becomes tied to a display.
TEST(HIDOperation, TouchesAreClampedIntoTheBoundDisplaysPointSize) {
  auto sink = std::make_shared<RecordingSink>();
  SimulatorHIDOperation operation(std::make_shared<FakeDisplays>(rotatedPhone()), DisplaySelection::active(), sink);
  auto button = operation.send(Event::shortButtonPress(SimulatorHIDButton::homeButton), {});
  EXPECT_EQ(button.size(), 2u);
  auto outside = operation.send(touch(Direction::down, 854, 195), {});
  ASSERT_EQ(outside.size(), 1u);
  // The interface is 844 points wide, so x = 854 is moved to 844 and the delivery reports both
  // points and the size used.
  EXPECT_EQ(outside[0], (SimulatorHIDDelivery{SimulatorHIDDelivery::Clamped{
                            touch(Direction::down, 854, 195), touch(Direction::down, 844, 195), {844, 390}}}));
  auto corner = operation.send(touch(Direction::up, 844, 390), {});
  // The limit itself is allowed: a touch at exactly (844, 390) passes unchanged.
  EXPECT_EQ(corner[0], (SimulatorHIDDelivery{SimulatorHIDDelivery::Unchanged{touch(Direction::up, 844, 390)}}));
  operation.send(Event::shortButtonPress(SimulatorHIDButton::homeButton), {});
  // The first press comes before any touch and gives two entries without a display. The two
  // touches and the second press give four with one.
  EXPECT_EQ(sink->displays, (std::vector<bool>{false, false, true, true, true, true}))
      << "buttons carry the display only once a touch bound it";
  operation.finish(true, {});
  EXPECT_EQ(sink->flushes, 1);

  // The texts are compared and not the points, because NaN is never equal to itself.
  EXPECT_EQ(errorOf([&] { operation.send(touch(Direction::down, std::nan(""), 1), {}); }),
            SimulatorDisplayInteractionError::nonFinitePoint(SimulatorHIDPoint{std::nan(""), 1}).description());
}

// When a down fails in the middle of a swipe, the finger must not stay pressed, so an up has to
// follow and then a flush.
TEST(HIDOperation, AFailedDownIsLiftedAtItsClampedPointAndDrained) {
  auto sink = std::make_shared<RecordingSink>();
  sink->failAt = 2;  // the swipe's second down
  SimulatorHIDOperation operation(std::make_shared<FakeDisplays>(rotatedPhone()), DisplaySelection::active(), sink);
  // Steps of 200 from x = 744 make the second down fall at 944, beyond the width of 844. It is the
  // one that fails, so the up is expected at the clamped point (844, 10).
  EXPECT_EQ(errorOf([&] { operation.send(Event::swipe(744, 10, 1144, 10, 200, 0), {}); }),
            "The dtuhidd connection (digitizer) has been invalidated; events sent on it would be discarded");
  EXPECT_TRUE(operation.cleanup().empty());
  ASSERT_FALSE(sink->delivered.empty());
  EXPECT_EQ(sink->delivered.back(), touch(Direction::up, 844, 10));
  EXPECT_EQ(sink->flushes, 1);
}

// Two ways an operation can lose its display: the selection cannot be confirmed, or the
// configuration generation changes while a gesture is running.
TEST(HIDOperation, SelectionAndConfigurationChangesFailTheOperation) {
  auto sink = std::make_shared<RecordingSink>();
  auto displays = std::make_shared<FakeDisplays>(rotatedPhone());
  {
    SimulatorHIDOperation main(displays, DisplaySelection::main(), sink);
    EXPECT_EQ(errorOf([&] { main.send(Event::tapAt(1, 1), {}); }),
              SimulatorDisplayError::noActiveIntegratedDisplay().description());
    // The selection is confirmed before anything is sent, so a refusal leaves no half-finished
    // gesture behind.
    EXPECT_TRUE(sink->delivered.empty());
  }
  SimulatorHIDOperation operation(displays, DisplaySelection::active(), sink);
  sink->onDeliver = [&](std::size_t count) {
    // Acts on the first delivery only, which is the swipe's first down. The change therefore lands
    // while the finger is pressed, and later deliveries such as the up are not delayed.
    if (count != 1) return;
    displays->generation = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watcher polls meanwhile
  };
  // Lasts a full second, so much of the swipe is still to come when the change is noticed.
  auto swipe = Event::swipe(10, 10, 300, 10, 10, 1.0);
  EXPECT_EQ(errorOf([&] { operation.send(swipe, {}); }), "Simulator display changed during the operation");
  operation.cleanup();
  EXPECT_EQ(sink->delivered.back().logDescription(SimulatorHIDEventLogging::detailed).rfind("Touch up", 0), 0u)
      << "the finger is lifted";
}

// The limit has to apply before the steps are built: 1e9 points in steps of 10 would be 100
// million of them, and an infinite distance would never end.
TEST(HIDGestures, StepsAreCappedAndSwipesClampedToTheInterface) {
  EXPECT_EQ(errorOf([] { Event::swipe(0, 0, 1e9, 0, 10, 1); }),
            "The gesture is out of range: it would take more than 4096 steps");
  EXPECT_EQ(errorOf([] { Event::swipe(0, 0, std::numeric_limits<double>::infinity(), 0, 10, 1); }),
            "The gesture is out of range: it would take more than 4096 steps");
  EXPECT_EQ(errorOf([] { Event::pinchAt(0, 0, 1e7, 1, 10); }),
            "The gesture is out of range: it would take more than 4096 steps");
  // With a size given, the ends are clamped first: -50 becomes 0 and 1e9 becomes 390. That leaves
  // a distance of 390 in steps of 10, well within the limit that the same 1e9 exceeds above.
  EXPECT_EQ(Event::swipe(-50, 20, 1e9, 20, 10, 1, SimulatorHIDEdge::none, {390, 844}),
            Event::swipe(0, 20, 390, 20, 10, 1));
}

/// A legacy client whose acknowledgements a test settles.
class FakeLegacyClient final : public SimDeviceLegacyHIDClientMessaging {
 public:
  void sendWithMessage(void* message, QZControlCore::QueuePtr queue,
                       std::function<void(std::optional<std::string>)> completion) override {
    // The fake takes ownership of the message and frees it at once, as only the acknowledgement
    // matters here.
    std::free(message);
    std::lock_guard guard(lock);
    pending.emplace_back(std::move(queue), std::move(completion));
  }
  // Completes one send on the queue the client supplied, not on the test's thread. The entry is
  // copied and stays in the list, so the indices of the other sends do not shift.
  void settle(std::size_t index, std::optional<std::string> failure) {
    std::lock_guard guard(lock);
    auto [queue, completion] = pending.at(index);
    queue->async([completion, failure] { completion(failure); });
  }
  std::mutex lock;
  std::vector<std::pair<QZControlCore::QueuePtr, std::function<void(std::optional<std::string>)>>> pending;
};

IndigoMessage someMessage() { return IndigoMessage(std::calloc(1, 64), 64); }

// Several sends share one wait: acknowledged() returns only when all of them are settled, and it
// reports the failure among them.
TEST(IndigoClient, AcknowledgementsReleaseWaitersWithTheFirstFailure) {
  auto legacy = std::make_shared<FakeLegacyClient>();
  auto client = std::make_shared<SimulatorIndigoHIDClient>(legacy, defaultIndigoAllocator());
  // Must return at once, since no completion would ever arrive to wake it.
  client->acknowledged();  // nothing pending
  for (int i = 0; i < 3; ++i) client->send(someMessage());
  EXPECT_EQ(client->pendingAcknowledgements(), 3);
  auto waiter = std::async(std::launch::async, [&] { return errorOf([&] { client->acknowledged(); }); });
  legacy->settle(0, std::nullopt);
  // The failure is followed by a success, which must not overwrite it.
  legacy->settle(1, "delivery failed");
  legacy->settle(2, std::nullopt);
  EXPECT_EQ(waiter.get(), "delivery failed");
  // The failure has already been handed to the waiter, so it must not be reported again.
  client->acknowledged();  // the next batch starts clean

  client->dispose();
  EXPECT_EQ(errorOf([&] { client->send(someMessage()); }), "Cannot Connect, HID client has already been disposed of");
  // A send refused after dispose() must not be counted, as nothing would ever settle it.
  EXPECT_EQ(client->pendingAcknowledgements(), 0);
}

// The allocator always returns null. The failed send is not counted as pending, so the
// acknowledged() call at the end returns instead of waiting for a completion that cannot come.
TEST(IndigoClient, AFailedBufferAllocationIsAHIDErrorNotAnExit) {
  auto legacy = std::make_shared<FakeLegacyClient>();
  auto client = std::make_shared<SimulatorIndigoHIDClient>(legacy, [](std::size_t) { return nullptr; });
  EXPECT_EQ(errorOf([&] { client->send(someMessage()); }), "Failed to allocate 64 bytes for an Indigo message");
  EXPECT_EQ(client->pendingAcknowledgements(), 0);
  client->acknowledged();
}

// Pins the byte offsets of the messages, because the receiver reads them by position and a shifted
// field would go unnoticed by the compiler.
TEST(IndigoMessages, TouchMessageLayoutAndItsAllocationFailure) {
  SimulatorIndigoHID indigo;
  auto message = indigo.touchMessage({0.25, 0.75}, Direction::down, SimulatorHIDEdge::left);
  // 32 bytes followed by two blocks of 144 bytes make 320.
  ASSERT_EQ(message.size(), 320u);
  EXPECT_EQ(message.word(24), 144u);
  EXPECT_EQ(message.data()[28], 2);
  EXPECT_EQ(message.word(32), 11u);
  // The second block repeats the first 144 bytes further on: 32 + 144 = 176 here, and x at 60
  // appears again at 204.
  EXPECT_EQ(message.word(176), 11u);
  EXPECT_EQ(message.real(60), 0.25);
  EXPECT_EQ(message.real(68), 0.75);
  EXPECT_EQ(message.real(204), 0.25);
  EXPECT_EQ(message.word(192), 1u);
  EXPECT_EQ(message.word(196), 2u);
  EXPECT_EQ(message.word(0), 0u);

  // The phases share one layout and differ in single words, such as 35 against 33 at offset 56.
  auto began = indigo.trackpad({0.5, 0.5}, SimulatorTrackpadPhase::began);
  EXPECT_EQ(began.word(56), 35u);
  EXPECT_EQ(began.word(216), 3u);
  auto ended = indigo.trackpad({0.5, 0.5}, SimulatorTrackpadPhase::ended);
  EXPECT_EQ(ended.word(56), 33u);
  EXPECT_EQ(ended.word(100), 0u);

  // With an allocator that returns null, building the message has to throw with the size it asked
  // for.
  SimulatorIndigoHID starved([](std::size_t) { return nullptr; });
  EXPECT_EQ(errorOf([&] {
              starved.touchMessage({0, 0}, Direction::up, SimulatorHIDEdge::none);
            }),
            "Failed to allocate 320 bytes for an Indigo touch message");
}

// Removes one symbol and one class from the simulated platform and checks that each is reported as
// an error text.
TEST(IndigoMessages, MissingSimulatorKitPiecesAreHIDErrors) {
  simplat::World world(SimulatedWorld::root());
  simplat::WorldFaults faults;
  faults.missingSymbols = {"IndigoHIDMessageForTrackpadMoveEvent"};
  faults.missingClasses = {"SimulatorKit.SimDeviceLegacyHIDClient"};
  // Written before the objects are created, because the lookups happen during construction and in
  // make().
  world.writeFaults(faults);
  EXPECT_EQ(errorOf([] { SimulatorIndigoHID(); }), "Could not open the SimulatorKit framework executable");
  EXPECT_EQ(errorOf([] { SimulatorIndigoHIDClient::make(nullptr); }),
            "Could not look up class SimulatorKit.SimDeviceLegacyHIDClient");
  // The world's root is shared with other tests, so the faults have to be cleared before the next
  // one runs.
  world.writeFaults({});
}

TEST(PurpleMessages, OrientationAndLockLayouts) {
  SimulatorPurpleHID purple;
  auto message = purple.orientationMessage(SimulatorHIDDeviceOrientation::landscapeLeft);
  ASSERT_EQ(message.size(), 112u);
  // Puts four bytes together with the lowest first. It captures the message by reference, so after
  // the reassignment below it reads the lock message.
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(message[at] | message[at + 1] << 8 | message[at + 2] << 16 |
                                      message[at + 3] << 24);
  };
  EXPECT_EQ(word(0), 19u);
  EXPECT_EQ(word(4), 108u);
  EXPECT_EQ(word(20), 123u);
  EXPECT_EQ(word(24), 0x20032u);
  // landscapeLeft is 4, the same number the device logs when it receives this orientation.
  EXPECT_EQ(word(72), 4u);
  EXPECT_EQ(word(76), 4u);
  message = purple.lockMessage();
  EXPECT_EQ(word(24), 0x203F6u);
  // The lock message carries nothing after the word at 24, so every later word up to the end at
  // 112 has to be zero.
  for (std::size_t at = 28; at < 112; at += 4) EXPECT_EQ(word(at), 0u) << at;
  // Four bytes at 109 would end at 113, one past the 112 byte message, so the write is refused.
  // The last offset that fits is 108.
  EXPECT_FALSE(SimulatorPurpleHID::writeUInt32(1, message, 109));
}

// Builds the report, decodes its bytes again and compares the whole dictionary, so an extra key
// would fail as well as a wrong value.
TEST(VendorReports, OrientationPickerReportRoundTripsAndUnserialisableValuesFail) {
  auto event = virtualMachineControl("orientation-picker-control", "enum", std::string("portrait"));
  EXPECT_EQ(event.usagePage, 65377);
  EXPECT_EQ(event.usage, 91);
  EXPECT_EQ(event.version, 0u);
  auto report = simplat::IOCFUnserializeBinary(event.data.bytes);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report,
            (simplat::IOPropertyDictionary{{"provider", std::string("com.apple.Virtualization.VirtualMachines")},
                                           {"source", std::string("orientation-picker-control")},
                                           {"type", std::string("enum")},
                                           {"value", std::string("portrait")}}));
  // A floating-point value cannot be serialised here, and the error names the source, "s", so the
  // caller can tell which report failed.
  EXPECT_EQ(errorOf([] { virtualMachineControl("s", "number", 0.5); }),
            "Could not serialize the vendor-defined HID report for s");
}

}  // namespace
}  // namespace QZSimulatorControl

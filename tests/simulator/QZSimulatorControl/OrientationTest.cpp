// Orientation values and their conversions, capabilities from motion and
// display reads, the hinge sampling rule and pose confirmation over fakes.
// The writes and reads against a booted device are in HIDDeliveryTest.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/orientation/SimulatorCapabilities.hpp"
#include "QZSimulatorControl/orientation/SimulatorHinge.hpp"
#include "QZSimulatorControl/orientation/SimulatorOrientation.hpp"
#include "QZSimulatorControl/orientation/SimulatorPose.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using simplat::XPCObject;
using simplat::XPCObjectPtr;

// A motion state is a number that must map to a named orientation. 0 is a real state and maps to
// unknown, so it must not be confused with a number that has no mapping, which throws.
TEST(DeviceOrientation, MotionStatesAndUnwritableOrientations) {
  EXPECT_EQ(orientationOfMotionState(4), SimulatorDeviceOrientation::landscapeRight);
  EXPECT_EQ(orientationOfMotionState(0), SimulatorDeviceOrientation::unknown);
  // One number above and one below the mapped states. Both must throw with the number in the text;
  // turning them into unknown would hide a reply the code does not understand.
  for (std::int64_t bad : {7, -1}) {
    EXPECT_EQ(errorOf([&] { orientationOfMotionState(bad); }),
              "Simulator CoreDevice service unavailable: Unrecognized device orientation: " + std::to_string(bad));
  }
  EXPECT_EQ(SimulatorOrientationError::unwritable(SimulatorDeviceOrientation::faceUp).description(),
            "Device orientation faceUp cannot be set; choose portrait, portraitUpsideDown, landscapeLeft or "
            "landscapeRight");
  // Names must match in full: portraitUpsideDown is an orientation, its short form is not. This
  // lookup answers with an empty optional, while decodeReply turns the same text into an error.
  EXPECT_EQ(simulatorDeviceOrientation("upsideDown"), std::nullopt);
  // The second field decides the backend. It is true here and the first is unset, which is enough
  // for the guest's motion state.
  EXPECT_EQ(orientationReadBackend({std::nullopt, true}), OrientationReadBackend::guestMotionState);
  // Each of these lacks a true second field: unset beside a true first field, both unset, and both
  // false. An unset value counts as no, so all of them fall back to the legacy service.
  for (auto capabilities :
       {MotionCapabilities{true, std::nullopt}, MotionCapabilities{}, MotionCapabilities{false, false}}) {
    EXPECT_EQ(orientationReadBackend(capabilities), OrientationReadBackend::legacyService);
  }
  auto request = SimulatorOrientationProtocol::request();
  EXPECT_EQ(*request->get("messageType")->stringBytes(), "OrientationRequest");
  // The requested value is named by a key that holds a dictionary, so a plain string or null in
  // its place would be a different message.
  EXPECT_EQ(request->get("payload")->get("currentOrientation")->type(), simplat::XPCType::dictionary);
}

TEST(DeviceOrientation, TheOrientationReplyIsReadUnwrapped) {
  // Puts the value at the top level of the reply, the one place where decodeReply looks for it.
  auto reply = [](const std::string& value) {
    auto made = XPCObject::dictionary();
    made->set("currentDeviceOrientation", XPCObject::string(value));
    return made;
  };
  EXPECT_EQ(SimulatorOrientationProtocol::decodeReply(reply("faceDown")), SimulatorDeviceOrientation::faceDown);
  // An unknown name in a reply is an error that carries both the key and the rejected text; it
  // must not decode to unknown.
  EXPECT_EQ(errorOf([&] { SimulatorOrientationProtocol::decodeReply(reply("upsideDown")); }),
            "Invalid simulator CoreDevice response: currentDeviceOrientation: Cannot initialize "
            "SimulatorDeviceOrientation from invalid String value upsideDown");
  // A CoreDevice envelope around the record is not the service's form.
  auto enveloped = XPCObject::dictionary();
  enveloped->set("CoreDevice.output", reply("portrait"));
  // The record sits one level down here and the decoder does not search for it. Only the start of
  // the message is compared, which ties the failure to the missing key and leaves the rest of the
  // wording open.
  EXPECT_TRUE(errorOf([&] {
                SimulatorOrientationProtocol::decodeReply(enveloped);
              }).starts_with("Invalid simulator CoreDevice response: currentDeviceOrientation"));
}

// Sets just the two fields the capability cases vary; the others keep their defaults.
SimulatorDisplay display(std::string id, bool integrated) {
  SimulatorDisplay made;
  made.uniqueID = std::move(id);
  made.isIntegrated = integrated;
  return made;
}

// The display argument is either a configuration or the exception that reading it raised, so make
// decides which failures count as an answer. The unset second motion field in these cases comes
// out as false.
TEST(Capabilities, MultipleDisplaysCountsIntegratedOnesAndToleratesOnlyUnsupported) {
  SimulatorDisplayConfiguration two;
  two.displays = {display("a", true), display("b", true)};
  // Two displays, but one of them is not integrated. Counting the whole list would give 2 and
  // wrongly report multiple displays.
  SimulatorDisplayConfiguration tvOut;
  tvOut.displays = {display("a", true), display("tv", false)};
  MotionCapabilities motion{true, std::nullopt};
  EXPECT_EQ(SimulatorCapabilities::make(motion, two), (SimulatorCapabilities{true, false, true}));
  EXPECT_EQ(SimulatorCapabilities::make(motion, tvOut), (SimulatorCapabilities{true, false, false}));
  // An unsupported feature is an answer in itself: the device has no such display information, so
  // the capability is false and nothing is thrown.
  EXPECT_EQ(SimulatorCapabilities::make({}, std::make_exception_ptr(SimulatorCoreDeviceError::unsupported(
                                                "com.apple.coredevice.feature.displayinfo"))),
            (SimulatorCapabilities{false, false, false}));
  // A timeout says nothing about the device, so it is rethrown instead of being reported as a
  // missing capability.
  EXPECT_EQ(
      errorOf([] { SimulatorCapabilities::make({}, std::make_exception_ptr(SimulatorCoreDeviceError::timedOut())); }),
      "Timed out waiting for the simulator CoreDevice reply");
}

/// A pushed hinge event with samples of (timestamp, degrees), or invalid ones.
struct HingeSample {
  double timestamp;
  double degrees;
  // The defaults make a plain {timestamp, degrees} pair a valid sample in degrees; a case
  // overrides them only to reach the unit or validity check.
  std::string symbol = "\u00B0";
  bool valid = true;
};

// Builds the event from the inside out: event, status, pushing, elements, then one dictionary per
// sample in the order given. The key texts and the nesting are what SimulatorHingeProtocol::sample
// reads, so a change there needs the same change here.
XPCObjectPtr hingeEvent(const std::string& channel, const std::vector<HingeSample>& samples) {
  auto elements = XPCObject::array();
  for (const auto& s : samples) {
    auto sample = XPCObject::dictionary();
    sample->set("isAngleValid", XPCObject::boolean(s.valid));
    sample->set("timestamp", XPCObject::double_(s.timestamp));
    auto converter = XPCObject::dictionary();
    // Coefficient 1 and constant 0 leave a value unchanged: 45 * 1 + 0 = 45.
    converter->set("coefficient", XPCObject::double_(1));
    converter->set("constant", XPCObject::double_(0));
    auto unit = XPCObject::dictionary();
    unit->set("symbol", XPCObject::string(s.symbol));
    unit->set("converter", converter);
    auto angle = XPCObject::dictionary();
    angle->set("value", XPCObject::double_(s.degrees));
    angle->set("unit", unit);
    sample->set("angle", angle);
    elements->append(sample);
  }
  auto pushing = XPCObject::dictionary();
  pushing->set("elements", elements);
  auto status = XPCObject::dictionary();
  status->set("pushing", pushing);
  auto event = XPCObject::dictionary();
  event->set("XPCSideChannel.uniqueIdentifier", XPCObject::string(channel));
  event->set("CoreDevice.XPCMessageKey.sideChannelStatus", status);
  return event;
}

TEST(Hinge, AnglesAndTheSamplingRule) {
  // Both ends of the range are allowed, and negative zero passes because it compares equal to
  // zero.
  for (double good : {0.0, -0.0, 180.0}) EXPECT_EQ(SimulatorHingeAngle(good).degrees(), good);
  // NaN needs the finite check: it compares false with both limits, so a test for "below 0 or
  // above 180" alone would let it through.
  for (double bad : {180.0001, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(errorOf([&] { SimulatorHingeAngle{bad}; }), "Hinge angle must be finite and between 0 and 180 degrees");
  }
  // 0.0 and -0.0 are equal but differ in their bits. Equal angles must hash alike, or a hashed
  // container could hold both.
  EXPECT_EQ(SimulatorHingeAngle(0.0).hash(), SimulatorHingeAngle(-0.0).hash());

  XPCUUID uuid;
  // With one byte set, the text shows the byte order and form: 0xAB becomes the first two digits,
  // in upper case.
  uuid.bytes[0] = 0xAB;
  auto id = SimulatorHingeProtocol::uuidText(uuid);
  EXPECT_EQ(id, "AB000000-0000-0000-0000-000000000000");
  // Runs one event through the sampling rule. notBefore and now bound the accepted timestamps;
  // without a channel argument the event carries the id that matches uuid.
  auto sample = [&](const std::vector<HingeSample>& samples, double notBefore, double now, std::string channel = "") {
    return SimulatorHingeProtocol::sample(hingeEvent(channel.empty() ? id : channel, samples), uuid, notBefore, now);
  };
  const std::vector<HingeSample> batch{{1.0, 45}, {2.0, 90}};
  // With notBefore at 1.5 the sample from 1.0 is too old, which leaves 90 from 2.0. At 2.5 both
  // are too old and the result is empty, not an error.
  EXPECT_EQ(sample(batch, 1.5, 3.0), SimulatorHingeAngle(90));
  EXPECT_EQ(sample(batch, 2.5, 3.0), std::nullopt);
  // now is 1.5, so the sample from 2.0 lies in the future. That fails the whole batch, although
  // the one from 1.0 would fit.
  EXPECT_EQ(errorOf([&] { sample(batch, 0, 1.5); }),
            "Invalid simulator CoreDevice response: Sample timestamp is in the future");
  // On equal timestamps the later element wins, so the order within the batch matters.
  EXPECT_EQ(sample({{1.0, 10}, {1.0, 20}}, 0, 3), SimulatorHingeAngle(20));
  // A sample marked invalid is passed over, unlike a wrong unit or channel, which throws.
  EXPECT_EQ(sample({{1.0, 10, "\u00B0", false}}, 0, 3), std::nullopt);
  EXPECT_EQ(errorOf([&] { sample(batch, 0, 3, "OTHER"); }),
            "Invalid simulator CoreDevice response: Unexpected side channel");
  EXPECT_EQ(errorOf([&] {
              sample({{1.0, 10, "rad"}}, 0, 3);
            }),
            "Invalid simulator CoreDevice response: Angle is not in degrees");
  // The range check of SimulatorHingeAngle reports this one, hence the text without the response
  // prefix.
  EXPECT_EQ(errorOf([&] { sample({{1.0, 200}}, 0, 3); }), "Hinge angle must be finite and between 0 and 180 degrees");
  SimulatorHingeProtocol::StreamInput input{{{1.0, {"\u00B0", {}}}, {500}}, {uuid}};
  auto encoded = XPCEncoder().encode(input);
  auto interval = encoded->get("actualInput")->get("updateInterval");
  // The interval is encoded as a pair whose parts keep different integer types: the first signed,
  // the second unsigned.
  ASSERT_EQ(interval->count(), 2u);
  EXPECT_EQ(interval->at(0)->type(), simplat::XPCType::int64);
  EXPECT_EQ(interval->at(1)->uint64Value(), 500u);
  // The channel goes out as a native XPC uuid, whereas pushed events name it as text; uuidText
  // links the two.
  EXPECT_EQ(encoded->get("streamProxy")->get("sideChannel")->type(), simplat::XPCType::uuid);

  // 64 samples are the most a batch may hold. The 65th makes it oversized, even though every
  // sample in it is valid.
  std::vector<HingeSample> many(64, {1.0, 30});
  EXPECT_EQ(sample(many, 0, 3), SimulatorHingeAngle(30));
  many.push_back({1.0, 30});
  EXPECT_EQ(errorOf([&] { sample(many, 0, 3); }), "Invalid simulator CoreDevice response: Oversized sample batch");
}

/// Orientation poses over a value the test controls.
class FakeOrientationPose final : public PoseCommands<SimulatorDeviceOrientation> {
 public:
  // Records the time allowance it was handed, so a test can check what the base class passes on.
  SimulatorDisplayConfiguration settledConfiguration(double seconds, std::stop_token) override {
    settledWithin = seconds;
    return {};
  }
  // Declaring this overload hides the set overloads of the base class. The using declaration below
  // brings them back, and the tests call the timed one, which writes here and then confirms
  // through current and reached.
  void set(const SimulatorDeviceOrientation& value, std::stop_token) override {
    // With followsWrites off, the write is dropped and current keeps returning the old value, like
    // a device that never turns.
    if (followsWrites) current_ = value;
  }
  SimulatorDeviceOrientation current(std::stop_token) override {
    ++reads;
    return current_;
  }
  bool reached(const SimulatorDeviceOrientation& read, const SimulatorDeviceOrientation& target) const override {
    return read == target;
  }
  SimulatorPose pose(const SimulatorDeviceOrientation& value) const override { return {value}; }
  using PoseCommands::set;

  bool followsWrites = true;
  int reads = 0;
  // Negative until settledConfiguration is called, so a missing call cannot pass for a short
  // allowance.
  double settledWithin = -1;
  SimulatorDeviceOrientation current_ = SimulatorDeviceOrientation::portrait;
};

TEST(Poses, ConfirmationReadsBackUntilTheDeadline) {
  FakeOrientationPose turning;
  turning.set(SimulatorDeviceOrientation::landscapeLeft, 5.0, 0.1);
  // The value changes at once, so the first read already matches and no further one may follow.
  EXPECT_EQ(turning.reads, 1);
  // Settling gets nearly all of the 5 seconds. The loose bound leaves room for time spent before
  // the call.
  EXPECT_GT(turning.settledWithin, 4.0);

  FakeOrientationPose stuck;
  stuck.followsWrites = false;
  EXPECT_EQ(errorOf([&] { stuck.set(SimulatorDeviceOrientation::landscapeLeft, 0.2, 0.05); }),
            "Simulator did not reach device orientation landscapeLeft; last read device orientation portrait");
  // 0.2 seconds at 0.05 apart leaves room for several reads, but a slow machine may fit fewer, so
  // the test asks only for a repeat.
  EXPECT_GE(stuck.reads, 2);

  // A timeout of zero still allows one read after the write; the error needs it to name the last
  // orientation.
  FakeOrientationPose once;
  once.followsWrites = false;
  EXPECT_EQ(errorOf([&] { once.set(SimulatorDeviceOrientation::faceUp, 0, 0.05); }),
            "Simulator did not reach device orientation faceUp; last read device orientation portrait");
  EXPECT_EQ(once.reads, 1);

  EXPECT_EQ(SimulatorPose{SimulatorHingeAngle(90)}.description(), "hinge at 90.0 degrees");
  // Poses of different kinds are never equal, whatever values they hold.
  EXPECT_NE(SimulatorPose{SimulatorHingeAngle(1)}, SimulatorPose{SimulatorDeviceOrientation::portrait});
}

}  // namespace
}  // namespace QZSimulatorControl

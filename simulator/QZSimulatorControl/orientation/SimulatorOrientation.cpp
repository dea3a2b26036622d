/*
 * Reads and writes a simulator's orientation over two routes, chosen by whether the guest reports
 * device motion state. With it, a write becomes a vendor-defined HID event; without it, the write
 * goes to the Purple port, which gives no answer, so the orientation service is asked afterwards
 * whether the turn was refused. The motion query, the orientation read and that confirmation get
 * their CoreDevice client from the simulator's command cache. Cancellation tokens are passed to
 * the service calls and the vendor-defined send, but the Purple send takes none.
 */
#include "QZSimulatorControl/orientation/SimulatorOrientation.hpp"

#include <time.h>
#include <unistd.h>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/hid/DTUHIDMessage.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorPurpleHIDTransport.hpp"

namespace QZSimulatorControl {
namespace {

// The request is a key holding an empty nested container; it has no parameters.
struct CurrentOrientationRequest {
  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.nestedKeyedContainer("currentOrientation");
  }
};

struct OrientationReply {
  SimulatorDeviceOrientation currentDeviceOrientation;
  static OrientationReply decode(XPCDecoderImpl& decoder) {
    auto keyed = decoder.keyedContainer();
    auto text = keyed.decode<std::string>("currentDeviceOrientation");
    auto orientation = simulatorDeviceOrientation(text);
    if (!orientation) {
      // The key is appended so that the error's path ends at the offending field and not at its
      // container.
      auto path = keyed.codingPath();
      path.push_back("currentDeviceOrientation");
      throw XPCDecodingError(XPCDecodingError::Kind::dataCorrupted, path,
                             "Cannot initialize SimulatorDeviceOrientation from invalid String value " + text);
    }
    return {*orientation};
  }
};

// Spellings used in the vendor-defined event. The return after the switch is reached only by a
// value that none of the cases names.
std::string vendorValue(SimulatorHIDDeviceOrientation orientation) {
  switch (orientation) {
    case SimulatorHIDDeviceOrientation::portrait:
      return "portrait";
    case SimulatorHIDDeviceOrientation::portraitUpsideDown:
      return "pud";
    case SimulatorHIDDeviceOrientation::landscapeRight:
      return "landscape-right";
    case SimulatorHIDDeviceOrientation::landscapeLeft:
      return "landscape-left";
  }
  return "portrait";
}

/// Microseconds since the epoch, as the Purple port stamps what it is sent.
std::int64_t wallMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are truncated to whole microseconds: 5 s and 1999 ns give 5000001.
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

/// The Purple port answers nothing: the device's orientation service, which
/// answers once the port is drained, lists the last turns carried out from
/// it, each by its sender, the time it was sent and its value, with the
/// device's refusal. This process's first turn to the value sent at or
/// after `sentAfter` is the one just sent; its refusal, and no other turn's,
/// is the failure. A turn not carried out yet (the port is not drained) or
/// a device without the service has none to give.
void confirmPurpleTurn(const Simulator& simulator, std::uint32_t value, std::int64_t sentAfter,
                       std::stop_token cancel) {
  std::optional<std::string> refused;
  try {
    // The reader gives nothing both when the turn is not listed and when it is listed without a
    // refusal, so either counts as success here.
    refused = simulatorCoreDevice(simulator)
                  ->session(SimulatorOrientationProtocol::feature)
                  ->read<std::optional<std::string>>(
                      SimulatorOrientationProtocol::request(),
                      [value, sentAfter](const XPCObjectPtr& reply) -> std::optional<std::string> {
                        // The result is dropped; decoding serves to reject a reply that is not a
                        // proper orientation reply before its list of turns is examined.
                        SimulatorCoreDevice::decode<OrientationReply>(reply);
                        auto turns = reply->get("purpleTurns");
                        if (!turns || turns->type() != simplat::XPCType::array) return std::nullopt;
                        // Accepts signed and unsigned integers alike, so the match does not depend
                        // on how the service encoded them. A missing or differently typed field
                        // gives nothing.
                        auto number = [](const XPCObjectPtr& turn, const char* key) -> std::optional<std::int64_t> {
                          auto field = turn->get(key);
                          if (!field) return std::nullopt;
                          if (field->type() == simplat::XPCType::int64) return field->int64Value();
                          if (field->type() == simplat::XPCType::uint64)
                            return static_cast<std::int64_t>(field->uint64Value());
                          return std::nullopt;
                        };
                        for (const auto& turn : turns->elements()) {
                          if (!turn || turn->type() != simplat::XPCType::dictionary) continue;
                          // An absent sender or orientation compares unequal to the wanted number,
                          // and an absent time becomes -1, which lies before any present-day
                          // sentAfter, so incomplete entries are skipped.
                          if (number(turn, "sender") != std::int64_t{::getpid()} ||
                              number(turn, "orientation") != std::int64_t{value} ||
                              number(turn, "sentAt").value_or(-1) < sentAfter)
                            continue;
                          auto said = turn->get("refused");
                          if (said && said->stringBytes()) return *said->stringBytes();
                          // The first match settles the question even without a refusal; searching
                          // on could pick up the refusal of a later turn to the same value.
                          return std::nullopt;
                        }
                        return std::nullopt;
                      },
                      cancel);
  } catch (const SimulatorCoreDeviceError& error) {
    // Without the service there is nothing to confirm, and the turn counts as sent. Other errors
    // reach the caller although the turn has already gone out.
    if (error.kind() != SimulatorCoreDeviceError::Kind::unsupported) throw;
  }
  if (refused) throw SimulatorHIDError::purpleInputRefused(*refused);
}

}  // namespace

// The number is cast straight to the enumeration, so the enumerators' values must match the
// indices of the raw-value table. Negative numbers and those at or past the table's size are
// thrown as unavailable.
SimulatorDeviceOrientation orientationOfMotionState(std::int64_t motionState) {
  if (motionState < 0 || motionState >= static_cast<std::int64_t>(simulatorDeviceOrientationRawValues.size())) {
    throw SimulatorCoreDeviceError::unavailable("Unrecognized device orientation: " + std::to_string(motionState));
  }
  return static_cast<SimulatorDeviceOrientation>(motionState);
}

OrientationReadBackend orientationReadBackend(const MotionCapabilities& capabilities) {
  // An unknown capability counts as absent and selects the legacy service.
  return capabilities.deviceMotionState.value_or(false) ? OrientationReadBackend::guestMotionState
                                                        : OrientationReadBackend::legacyService;
}

std::shared_ptr<SimulatorCoreDeviceClient> simulatorCoreDevice(const Simulator& simulator) {
  // The factory holds the simulator by reference, so it has to run within this call and must not
  // be kept for later.
  return simulator.commandCache().resolve<SimulatorCoreDeviceClient>([&simulator] {
    return std::make_shared<SimulatorCoreDeviceClient>(simulator.udid(), SimulatorXPCConnector::simulator(simulator));
  });
}

MotionCapabilities resolveMotionCapabilities(const Simulator& simulator, std::stop_token cancel) {
  try {
    return simulatorCoreDevice(simulator)->motionCapabilities(cancel);
  } catch (const SimulatorCoreDeviceError& error) {
    // A device that does not support the query is treated as having no motion capabilities, which
    // sends writes to the Purple port. Other failures are thrown, so they cannot silently choose
    // that route.
    if (error.kind() != SimulatorCoreDeviceError::Kind::unsupported) throw;
    return {};
  }
}

void writeOrientation(Simulator& simulator, SimulatorDeviceOrientation orientation, std::stop_token cancel) {
  // The four writable orientations are mapped name to name, and any other throws before the device
  // is contacted. Left and right are not exchanged here; passing the device convention on leaves
  // that to the overload below.
  auto hid = [&] {
    switch (orientation) {
      case SimulatorDeviceOrientation::portrait:
        return SimulatorHIDDeviceOrientation::portrait;
      case SimulatorDeviceOrientation::portraitUpsideDown:
        return SimulatorHIDDeviceOrientation::portraitUpsideDown;
      case SimulatorDeviceOrientation::landscapeLeft:
        return SimulatorHIDDeviceOrientation::landscapeLeft;
      case SimulatorDeviceOrientation::landscapeRight:
        return SimulatorHIDDeviceOrientation::landscapeRight;
      default:
        throw SimulatorOrientationError::unwritable(orientation);
    }
  }();
  writeOrientation(simulator, hid, SimulatorOrientationConvention::device, cancel);
}

void writeOrientation(Simulator& simulator, SimulatorHIDDeviceOrientation orientation,
                      SimulatorOrientationConvention convention, std::stop_token cancel) {
  auto capabilities = resolveMotionCapabilities(simulator, cancel);
  if (capabilities.deviceMotionState.value_or(false)) {
    // This route sends the orientation as given and ignores the convention. It returns without the
    // confirmation that the Purple port needs.
    auto event = virtualMachineControl("orientation-picker-control", "enum", vendorValue(orientation));
    simulator.hid()->vendorDefined()->send(event, cancel);
    return;
  }
  // The Purple port's landscape names run opposite to the device convention, so the two are
  // exchanged: a device landscapeLeft is sent as landscapeRight. Both portrait values stay as they
  // are.
  if (convention == SimulatorOrientationConvention::device) {
    if (orientation == SimulatorHIDDeviceOrientation::landscapeLeft) {
      orientation = SimulatorHIDDeviceOrientation::landscapeRight;
    } else if (orientation == SimulatorHIDDeviceOrientation::landscapeRight) {
      orientation = SimulatorHIDDeviceOrientation::landscapeLeft;
    }
  }
  // Taken before sending, so that the turn's own time cannot fall before it; taken afterwards, it
  // could exclude the very turn to be confirmed.
  auto sentAfter = wallMicroseconds();
  simulator.purpleHID()->sendOrientation(orientation);
  // The value passed is the one after the exchange, since the service lists turns by what was
  // sent.
  confirmPurpleTurn(simulator, static_cast<std::uint32_t>(orientation), sentAfter, cancel);
}

// Shared by the plain read and the confirmation of a Purple turn, so both put the same question to
// the service.
XPCObjectPtr SimulatorOrientationProtocol::request() {
  return XPCEncoder().encode(DTUHIDMessage<CurrentOrientationRequest>{"OrientationRequest", false, feature, {}});
}

SimulatorDeviceOrientation SimulatorOrientationProtocol::read(const Simulator& simulator, std::stop_token cancel) {
  auto client = simulatorCoreDevice(simulator);
  auto message = request();
  // The reply is decoded inside the session's read, and an unknown orientation name surfaces as an
  // error instead of a default.
  return client->session(feature)
      ->read<OrientationReply>(
          message, [](const XPCObjectPtr& reply) { return SimulatorCoreDevice::decode<OrientationReply>(reply); },
          cancel)
      .currentDeviceOrientation;
}

SimulatorDeviceOrientation SimulatorOrientationProtocol::decodeReply(const XPCObjectPtr& reply) {
  return SimulatorCoreDevice::decode<OrientationReply>(reply).currentDeviceOrientation;
}

}  // namespace QZSimulatorControl

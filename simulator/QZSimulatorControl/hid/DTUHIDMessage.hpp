// The DTUHID message format: the envelope every message to a HID daemon
// service carries ("messageType", "isBarrier", "featureIdentifier",
// "payload") and the four input payload records, encoded by the XPC value
// encoder. Unsigned fields of every width are XPC unsigned integers;
// coordinates are doubles; an absent second point leaves its key out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "QZSimulatorControl/xpc/XPCEncoder.hpp"

namespace QZSimulatorControl {

// Builds the keyed records that carry one input step to the HID daemon. The envelope writes its
// own three fields, then passes the payload to the same keyed container, where the payload's own
// encode supplies the nested keys; a digitizer payload nests its points in the same way.
// Everything here is a plain value without range checks, so the sender must supply normalised
// points and valid usages. The envelope does not tie messageType to Payload, so the caller has to
// pass the matching name.
template <class Payload>
struct DTUHIDMessage {
  std::string messageType;
  bool isBarrier = false;
  std::string featureIdentifier;
  Payload payload;

  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(messageType, "messageType");
    keyed.encode(isBarrier, "isBarrier");
    keyed.encode(featureIdentifier, "featureIdentifier");
    keyed.encode(payload, "payload");
  }
};

/// A contact position as a fraction of the unrotated panel.
struct DigitizerPoint {
  double x = 0, y = 0;
  // Compares the doubles exactly, so two points computed by different arithmetic can differ in the
  // last bit, and a NaN coordinate makes a point unequal to itself.
  bool operator==(const DigitizerPoint&) const = default;
  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(x, "x");
    keyed.encode(y, "y");
  }
};

// The numbers go out on the wire as they stand, so reordering or renumbering the cases changes
// what the daemon receives.
enum class DigitizerEventType : std::uint64_t { start = 0, position = 1, end = 2 };

// Numbering starts at 1, so a zeroed field matches neither state.
enum class HIDButtonState : std::uint64_t { down = 1, up = 2 };
std::optional<HIDButtonState> hidButtonState(std::uint64_t rawValue);
inline HIDButtonState hidButtonState(SimulatorHIDDirection direction) {
  return direction == SimulatorHIDDirection::down ? HIDButtonState::down : HIDButtonState::up;
}

struct IndigoDigitizerEvent {
  static constexpr const char* messageType = "IndigoDigitizerEvent";
  DigitizerPoint pointOne;
  // Set for two-finger steps only; a one-finger step leaves it empty.
  std::optional<DigitizerPoint> pointTwo;
  DigitizerEventType eventType = DigitizerEventType::start;
  std::uint64_t edge = 0;
  // Stays 0 when the step is not routed to a particular display.
  std::uint64_t target = 0;
  bool operator==(const IndigoDigitizerEvent&) const = default;
  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(pointOne, "pointOne");
    keyed.encode(pointTwo, "pointTwo");
    // The cast picks the unsigned integer encoding for the enum, the same one edge and target use.
    keyed.encode(static_cast<std::uint64_t>(eventType), "eventType");
    keyed.encode(edge, "edge");
    keyed.encode(target, "target");
  }
};

struct IndigoButtonEvent {
  static constexpr const char* messageType = "IndigoButtonEvent";
  std::uint64_t usagePage = 0;
  std::uint64_t usageCode = 0;
  HIDButtonState state = HIDButtonState::down;
  bool operator==(const IndigoButtonEvent&) const = default;
  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(usagePage, "usagePage");
    keyed.encode(usageCode, "usageCode");
    keyed.encode(static_cast<std::uint64_t>(state), "state");
  }
};

// Unlike the button record this one has no usage page, so the code is sent alone.
struct IndigoKeyboardButtonEvent {
  static constexpr const char* messageType = "IndigoKeyboardButtonEvent";
  std::uint64_t usageCode = 0;
  HIDButtonState state = HIDButtonState::down;
  bool operator==(const IndigoKeyboardButtonEvent&) const = default;
  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(usageCode, "usageCode");
    keyed.encode(static_cast<std::uint64_t>(state), "state");
  }
};

struct IndigoVendorDefinedEvent {
  static constexpr const char* messageType = "IndigoVendorDefinedEvent";
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::uint32_t version = 0;
  XPCData data;
  bool operator==(const IndigoVendorDefinedEvent&) const = default;
  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(usagePage, "usagePage");
    keyed.encode(usage, "usage");
    keyed.encode(version, "version");
    keyed.encode(data, "data");
  }
};

}  // namespace QZSimulatorControl

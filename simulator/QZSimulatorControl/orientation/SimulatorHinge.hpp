// The hinge angle of a simulated device: the angle value (0 to 180
// degrees), the records of a hinge stream's subscription input and of its
// pushed events, and the rule that validates one event and picks the
// newest acceptable sample from it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"

namespace QZSimulatorControl {

class HingeError : public SimulatorControlError {
 public:
  static HingeError invalidAngle() { return HingeError(); }

 private:
  HingeError() : SimulatorControlError("Hinge angle must be finite and between 0 and 180 degrees") {}
};

class SimulatorHingeAngle {
 public:
  /// Throws HingeError::invalidAngle outside 0...180 (and for NaN, infinities).
  explicit SimulatorHingeAngle(double degrees);
  double degrees() const { return degrees_; }
  bool operator==(const SimulatorHingeAngle& other) const { return degrees_ == other.degrees_; }
  /// 0 and -0 hash alike.
  std::size_t hash() const;

 private:
  double degrees_;
};

namespace SimulatorHingeProtocol {

struct Converter {
  double coefficient = 1, constant = 0;
  void encode(XPCEncoderImpl& encoder) const;
  static Converter decode(XPCDecoderImpl& decoder);
};
struct Unit {
  std::string symbol;
  Converter converter;
  void encode(XPCEncoderImpl& encoder) const;
  static Unit decode(XPCDecoderImpl& decoder);
};
struct Measurement {
  double value = 0;
  Unit unit;
  void encode(XPCEncoderImpl& encoder) const;
  static Measurement decode(XPCDecoderImpl& decoder);
};
/// Written as [0 (signed), attoseconds (unsigned)].
struct Duration {
  std::uint64_t attoseconds = 0;
  void encode(XPCEncoderImpl& encoder) const;
};
struct ActualInput {
  Measurement changeThreshold;
  Duration updateInterval;
  void encode(XPCEncoderImpl& encoder) const;
};
struct StreamProxy {
  XPCUUID sideChannel;
  void encode(XPCEncoderImpl& encoder) const;
};
struct StreamInput {
  ActualInput actualInput;
  StreamProxy streamProxy;
  void encode(XPCEncoderImpl& encoder) const;
};

struct Sample {
  struct Valid {
    double timestamp = 0;
    std::variant<Measurement, std::exception_ptr> angle;  ///< or the failure reading it
  };
  struct Invalid {};
  std::variant<Valid, Invalid> value;
  static Sample decode(XPCDecoderImpl& decoder);
};
struct StreamEvent {
  std::string channel;
  std::vector<Sample> elements;
  static StreamEvent decode(XPCDecoderImpl& decoder);
};

inline constexpr std::size_t maximumBatch = 64;

/// The newest acceptable angle of the event, or nothing; throws
/// SimulatorCoreDeviceError (malformed) or HingeError as the rule says.
std::optional<SimulatorHingeAngle> sample(const XPCObjectPtr& event, const XPCUUID& channel, double notBefore,
                                          double now);
/// The canonical upper-case text of a UUID.
std::string uuidText(const XPCUUID& uuid);

}  // namespace SimulatorHingeProtocol

}  // namespace QZSimulatorControl

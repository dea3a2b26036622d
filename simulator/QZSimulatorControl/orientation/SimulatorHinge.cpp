/*
 * Turns a pushed hinge event into at most one checked angle, and writes the input that subscribes
 * to such events. An event is decoded from the outside in, from StreamEvent through Sample to
 * Measurement, Unit and Converter. The sample function then checks the channel, the batch size
 * and, for each element, its time, unit and range. Invalid or outdated elements are passed over; a
 * fault in any other element fails the entire event.
 */
#include "QZSimulatorControl/orientation/SimulatorHinge.hpp"

#include <cmath>
#include <functional>

#include <fmt/format.h>

namespace QZSimulatorControl {

SimulatorHingeAngle::SimulatorHingeAngle(double degrees) : degrees_(degrees) {
  // The range test is negated because NaN fails both comparisons; testing for below 0 or above 180
  // instead would let it in.
  if (!(degrees >= 0 && degrees <= 180)) throw HingeError::invalidAngle();
}

// The constructor accepts -0 and operator== finds it equal to 0, so both must give the same hash.
std::size_t SimulatorHingeAngle::hash() const { return std::hash<double>{}(degrees_ == 0 ? 0.0 : degrees_); }

namespace SimulatorHingeProtocol {

void Converter::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(coefficient, "coefficient");
  keyed.encode(constant, "constant");
}
Converter Converter::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  return {keyed.decode<double>("coefficient"), keyed.decode<double>("constant")};
}
void Unit::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(symbol, "symbol");
  keyed.encode(converter, "converter");
}
Unit Unit::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  return {keyed.decode<std::string>("symbol"), keyed.decode<Converter>("converter")};
}
void Measurement::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(value, "value");
  keyed.encode(unit, "unit");
}
Measurement Measurement::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  return {keyed.decode<double>("value"), keyed.decode<Unit>("unit")};
}
void Duration::encode(XPCEncoderImpl& encoder) const {
  auto list = encoder.unkeyedContainer();
  // The first element is a constant zero, so the second carries the whole interval: a tenth of a
  // second is [0, 100000000000000000].
  list.encode(std::int64_t{0});
  list.encode(attoseconds);
}
void ActualInput::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(changeThreshold, "changeThreshold");
  keyed.encode(updateInterval, "updateInterval");
}
void StreamProxy::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(sideChannel, "sideChannel");
}
void StreamInput::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(actualInput, "actualInput");
  keyed.encode(streamProxy, "streamProxy");
}

Sample Sample::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  // An invalid sample is settled by this flag alone; its timestamp and angle are not read.
  if (!keyed.decode<bool>("isAngleValid")) return {Invalid{}};
  Valid valid;
  valid.timestamp = keyed.decode<double>("timestamp");
  // A failed angle is stored instead of thrown, so that an outdated sample can still be skipped by
  // its timestamp. A failed timestamp does throw from here.
  try {
    valid.angle = keyed.decode<Measurement>("angle");
  } catch (const XPCDecodingError&) {
    valid.angle = std::current_exception();
  }
  return {valid};
}

StreamEvent StreamEvent::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  auto status = keyed.nestedKeyedContainer("CoreDevice.XPCMessageKey.sideChannelStatus");
  auto pushing = status.nestedKeyedContainer("pushing");
  return {keyed.decode<std::string>("XPCSideChannel.uniqueIdentifier"),
          pushing.decode<std::vector<Sample>>("elements")};
}

std::string uuidText(const XPCUUID& uuid) {
  std::string text;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, and the zero
    // padding writes byte 0x0A as 0A.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02X}", uuid.bytes[i]);
  }
  return text;
}

std::optional<SimulatorHingeAngle> sample(const XPCObjectPtr& event, const XPCUUID& channel, double notBefore,
                                          double now) {
  auto decoded = SimulatorCoreDevice::decode<StreamEvent>(event);
  // The comparison is case-sensitive, so the event has to carry the identifier in upper case.
  if (decoded.channel != uuidText(channel)) throw SimulatorCoreDeviceError::malformed("Unexpected side channel");
  if (decoded.elements.size() > maximumBatch) throw SimulatorCoreDeviceError::malformed("Oversized sample batch");
  std::optional<std::pair<double, double>> pick;  // timestamp, degrees
  for (const auto& element : decoded.elements) {
    auto valid = std::get_if<Sample::Valid>(&element.value);
    if (!valid) continue;
    // This has to precede the two comparisons below, which are both false for NaN.
    if (!std::isfinite(valid->timestamp)) throw SimulatorCoreDeviceError::malformed("timestamp");
    if (valid->timestamp > now) throw SimulatorCoreDeviceError::malformed("Sample timestamp is in the future");
    // Outdated samples leave the loop before their angle is looked at, so an unreadable angle in
    // one of them does no harm.
    if (valid->timestamp < notBefore) continue;
    if (auto failure = std::get_if<std::exception_ptr>(&valid->angle)) {
      try {
        std::rethrow_exception(*failure);
      } catch (const XPCDecodingError& error) {
        throw SimulatorCoreDeviceError::decoding(error);
      }
    }
    const auto& angle = std::get<Measurement>(valid->angle);
    if (!std::isfinite(angle.value)) throw SimulatorCoreDeviceError::malformed("angle");
    // The value is used without conversion, which is right only for a unit whose scale is 1 and
    // offset 0.
    if (angle.unit.symbol != "\u00B0" || angle.unit.converter.coefficient != 1 || angle.unit.converter.constant != 0) {
      throw SimulatorCoreDeviceError::malformed("Angle is not in degrees");
    }
    if (angle.value < 0 || angle.value > 180) throw HingeError::invalidAngle();
    // On equal timestamps the later element wins. With notBefore 11 and now 13, samples (10, 30°),
    // (12, 40°) and (12, 50°) skip the first, pick 40 and then replace it with 50.
    if (!pick || valid->timestamp >= pick->first) pick = std::pair{valid->timestamp, angle.value};
  }
  // An empty batch, or one with only invalid or outdated samples, is no error.
  if (!pick) return std::nullopt;
  return SimulatorHingeAngle(pick->second);
}

}  // namespace SimulatorHingeProtocol

}  // namespace QZSimulatorControl

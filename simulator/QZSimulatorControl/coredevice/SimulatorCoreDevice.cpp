/*
 * Turns CoreDevice failures and values into their typed forms. Decoding and connection errors are
 * folded into SimulatorCoreDeviceError, so callers can handle one error type. The host framework's
 * version text is parsed into numeric components, which are encoded for a request together with
 * the unchanged text. The decode functions read reply fields and let their decoding errors pass up
 * to SimulatorCoreDevice::decode, which maps them to malformed.
 */
#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"

#include <charconv>

#include "platform/Bundles.hpp"

namespace QZSimulatorControl {

SimulatorCoreDeviceError SimulatorCoreDeviceError::decoding(const XPCDecodingError& error) {
  // The missing key is appended to the path, so path a, b with missing key c gives "a.b.c:
  // <description>". With neither path nor key, the description stands alone.
  auto path = error.codingPath();
  if (error.kind() == XPCDecodingError::Kind::keyNotFound) path.push_back(error.key());
  std::string joined;
  for (const auto& key : path) joined += (joined.empty() ? "" : ".") + key;
  return malformed(joined.empty() ? error.description() : joined + ": " + error.description());
}

SimulatorCoreDeviceError SimulatorCoreDeviceError::connection(const SimulatorXPCConnectionError& error) {
  using Kind = SimulatorXPCConnectionError::Kind;
  switch (error.kind()) {
    case Kind::notBooted:
      return unavailable(error.service() + ": the simulator is " +
                         QZControlCore::rawValue(QZControlCore::targetStateString(error.state())) + ", not booted");
    case Kind::lookupFailed:
      // Asked first, so an unsupported service is reported as unsupported even when an underlying
      // error is present; that error's text serves only the other lookup failures.
      if (error.isServiceUnsupported()) return unsupported(error.service());
      if (error.underlying()) return unavailable(error.underlying()->localizedDescription);
      return unavailable(error.service());
    case Kind::symbolsUnavailable:
      return unsupported("Simulator XPC symbols");
    case Kind::connectionFailed:
      break;
  }
  return unavailable("Simulator XPC connection");
}

// Splits at dots and accepts only pieces that are whole unsigned numbers after an optional sign:
// "+1.02" gives 1 and 2, "-0" gives 0. An empty piece ("1..2" or an empty text), trailing
// characters ("3a") or a value beyond 64 bits makes the whole text fail.
CoreDeviceVersion CoreDeviceVersion::parse(const std::string& text) {
  std::vector<std::uint64_t> components;
  bool dropped = false;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('.', start);
    auto piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string_view digits = piece;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      bool negative = digits[0] == '-';
      digits.remove_prefix(1);
      // "-0" is zero, any other negative number is refused
      if (negative && digits.find_first_not_of('0') != std::string_view::npos) digits = {};
    }
    std::uint64_t value = 0;
    auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || at != digits.data() + digits.size()) {
      dropped = true;
    } else {
      components.push_back(value);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (components.empty() || dropped) throw SimulatorCoreDeviceError::unavailable("Invalid CoreDevice version " + text);
  return {text, components};
}

CoreDeviceVersion CoreDeviceVersion::installed() {
  auto version =
      simplat::bundleInfoValue("/Library/Developer/PrivateFrameworks/CoreDevice.framework", "CFBundleVersion");
  if (!version) throw SimulatorCoreDeviceError::unsupported("CoreDevice version metadata");
  return parse(*version);
}

void CoreDeviceVersion::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(components, "components");
  keyed.encode(static_cast<std::int64_t>(components.size()), "originalComponentsCount");
  keyed.encode(string, "stringValue");
}

ProviderError ProviderError::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  return {keyed.decode<std::string>("domain"), keyed.decode<std::int64_t>("code")};
}

MotionCapabilities MotionCapabilities::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  // An absent key stays nullopt, which keeps "not reported" apart from a reported false.
  return {keyed.decodeIfPresent<bool>("hingeAngle"), keyed.decodeIfPresent<bool>("deviceMotionState")};
}

XPCObjectPtr SimulatorCoreDevice::connect(const SimulatorXPCConnector& connector, const std::string& service) {
  try {
    return connector.connect(service);
  } catch (const SimulatorXPCConnectionError& error) {
    throw SimulatorCoreDeviceError::connection(error);
  }
}

}  // namespace QZSimulatorControl

// The CoreDevice request and reply format: the request dictionary with the
// host framework's version, the reply envelope ("CoreDevice.output" or a
// provider error under "CoreDevice.error"), typed decoding of replies and
// SimulatorCoreDeviceError, the error of the whole CoreDevice path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"
#include "QZSimulatorControl/xpc/XPCDecoder.hpp"
#include "QZSimulatorControl/xpc/XPCEncoder.hpp"

namespace QZSimulatorControl {

class SimulatorCoreDeviceError : public SimulatorControlError {
 public:
  enum class Kind { unsupported, unavailable, malformed, timedOut };
  static SimulatorCoreDeviceError unsupported(const std::string& reason) {
    return {Kind::unsupported, reason, "Simulator CoreDevice capability not supported: " + reason};
  }
  static SimulatorCoreDeviceError unavailable(const std::string& reason) {
    return {Kind::unavailable, reason, "Simulator CoreDevice service unavailable: " + reason};
  }
  static SimulatorCoreDeviceError malformed(const std::string& reason) {
    return {Kind::malformed, reason, "Invalid simulator CoreDevice response: " + reason};
  }
  static SimulatorCoreDeviceError timedOut() {
    return {Kind::timedOut, "", "Timed out waiting for the simulator CoreDevice reply"};
  }
  /// malformed, with the decoding error's path and description.
  static SimulatorCoreDeviceError decoding(const XPCDecodingError& error);
  static SimulatorCoreDeviceError connection(const SimulatorXPCConnectionError& error);

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  bool operator==(const SimulatorCoreDeviceError& other) const {
    return kind_ == other.kind_ && reason_ == other.reason_;
  }

 private:
  SimulatorCoreDeviceError(Kind kind, std::string reason, std::string text)
      : SimulatorControlError(std::move(text)), kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

struct CoreDeviceVersion {
  std::string string;
  std::vector<std::uint64_t> components;

  /// Throws unavailable "Invalid CoreDevice version <text>".
  static CoreDeviceVersion parse(const std::string& text);
  /// The host framework's CFBundleVersion; throws unsupported
  /// "CoreDevice version metadata" when it cannot be read.
  static CoreDeviceVersion installed();
  void encode(XPCEncoderImpl& encoder) const;
  bool operator==(const CoreDeviceVersion&) const = default;
};

/// The input of actions that take none: an empty dictionary.
struct CoreDeviceEmptyInput {
  void encode(XPCEncoderImpl& encoder) const { encoder.keyedContainer(); }
};

/// The output of replies that carry nothing; it must be a dictionary.
struct CoreDeviceEmptyOutput {
  static CoreDeviceEmptyOutput decode(XPCDecoderImpl& decoder) {
    decoder.keyedContainer();
    return {};
  }
};

template <class Input>
struct CoreDeviceRequest {
  std::string action;
  std::string deviceID;
  CoreDeviceVersion version;
  Input input;
  std::string invocationIdentifier;

  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(action, "CoreDevice.actionIdentifier");
    keyed.encode(deviceID, "CoreDevice.deviceIdentifier");
    keyed.encode(invocationIdentifier, "CoreDevice.invocationIdentifier");
    keyed.encode(std::int64_t{1}, "CoreDevice.CoreDeviceDDIProtocolVersion");
    keyed.encode(version, "CoreDevice.coreDeviceVersion");
    keyed.encode(input, "CoreDevice.input");
  }
};

struct ProviderError {
  std::string domain;
  std::int64_t code = 0;
  static ProviderError decode(XPCDecoderImpl& decoder);
};

/// A decoded reply; a provider error is thrown as unavailable "D (code)".
template <class Output>
struct CoreDeviceEnvelope {
  Output output;
  static CoreDeviceEnvelope decode(XPCDecoderImpl& decoder) {
    auto keyed = decoder.keyedContainer();
    if (keyed.contains("CoreDevice.error")) {
      auto error = keyed.decode<ProviderError>("CoreDevice.error");
      throw SimulatorCoreDeviceError::unavailable(error.domain + " (" + std::to_string(error.code) + ")");
    }
    return {keyed.decode<Output>("CoreDevice.output")};
  }
};

/// What the motion-capability query reports; both keys may be absent.
struct MotionCapabilities {
  std::optional<bool> hingeAngle;
  std::optional<bool> deviceMotionState;
  static MotionCapabilities decode(XPCDecoderImpl& decoder);
  bool operator==(const MotionCapabilities&) const = default;
};

namespace SimulatorCoreDevice {
/// Decodes T from the object; decoding errors become malformed.
template <class T>
T decode(const XPCObjectPtr& object) {
  try {
    return xpcDecode<T>(object);
  } catch (const XPCDecodingError& error) {
    throw SimulatorCoreDeviceError::decoding(error);
  }
}
/// The connection to the service; connection errors mapped.
XPCObjectPtr connect(const SimulatorXPCConnector& connector, const std::string& service);
}  // namespace SimulatorCoreDevice

}  // namespace QZSimulatorControl

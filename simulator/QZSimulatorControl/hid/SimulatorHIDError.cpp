/*
 * Builds the errors of HID input: the named factories pair a Kind, for code that branches, with a
 * finished sentence for a person to read. Arguments survive at most as words in that sentence,
 * except the simulator's state, which dtuhidSimulatorNotBooted() also stores. dtuhidConnection()
 * translates connector errors by choosing among these factories, and the two errorText() overloads
 * turn a caught exception back into text.
 */
#include "QZSimulatorControl/hid/SimulatorHIDError.hpp"

#include <fmt/format.h>

#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"

namespace QZSimulatorControl {

using Kind = SimulatorHIDError::Kind;

SimulatorHIDError SimulatorHIDError::clientClassUnavailable(const std::string& className) {
  return {Kind::clientClassUnavailable, "Could not look up class " + className};
}

// Without an underlying error the colon is left out too, so the text ends at the class name.
SimulatorHIDError SimulatorHIDError::clientCreationFailed(const std::string& clientClass,
                                                          std::optional<std::string> underlying) {
  return {Kind::clientCreationFailed,
          "Could not create instance of " + clientClass + (underlying ? ": " + *underlying : std::string())};
}

SimulatorHIDError SimulatorHIDError::purpleWorkspacePortUnavailable(std::optional<std::string>) {
  return {Kind::purpleWorkspacePortUnavailable, "Could not find PurpleWorkspacePort in simulator bootstrap namespace"};
}

// Has its own Kind, so a caller can tell a timeout from other send failures without parsing the
// text.
SimulatorHIDError SimulatorHIDError::machSendTimedOut(std::uint32_t port, std::uint32_t timeoutMs,
                                                      const std::string& detail) {
  return {Kind::machSendTimedOut,
          fmt::format("mach_msg to PurpleWorkspacePort {} timed out after {} ms — receive queue full, SpringBoard is "
                      "likely not draining HID events: {}",
                      port, timeoutMs, detail)};
}

SimulatorHIDError SimulatorHIDError::machSendFailed(std::uint32_t port, const std::string& detail, std::int32_t code) {
  // The sign is written by hand before the hex digits: -300 becomes -12c and reads kr=0x-12c,
  // while 300 becomes 12c. Widening to 64 bits matters for the lowest 32-bit value, whose negation
  // does not fit in 32 bits.
  auto hex = code < 0 ? fmt::format("-{:x}", -static_cast<std::int64_t>(code)) : fmt::format("{:x}", code);
  return {Kind::machSendFailed,
          fmt::format("mach_msg to PurpleWorkspacePort {} failed: {} (kr=0x{})", port, detail, hex)};
}

// The operation opens the sentence as given and returns in lower case in the middle: "Button"
// yields "Button over Indigo" and later "legacy Indigo button events".
SimulatorHIDError SimulatorHIDError::legacyInputSuppressed(const std::string& operation) {
  std::string lower = operation;
  // tolower() is defined only for EOF and unsigned char values, so a negative char, such as a
  // UTF-8 byte, must be cast first.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {Kind::legacyInputSuppressed,
          operation +
              " over Indigo is suppressed: CoreSimulator-1155.4 (Xcode 27) and later do not reliably deliver "
              "legacy Indigo " +
              lower + " events. Use the DTUHID transport, which is the default on this CoreSimulator."};
}

SimulatorHIDError SimulatorHIDError::notImplementedOnDTUHIDTransport(const std::string& operation) {
  return {Kind::notImplementedOnDTUHIDTransport, operation + " is not implemented on the DTUHID transport"};
}

SimulatorHIDError SimulatorHIDError::dtuhidServiceUnavailable(const std::string& name, std::optional<std::string>) {
  return {Kind::dtuhidServiceUnavailable, "Could not look up the dtuhidd service (" + name + ")"};
}

SimulatorHIDError SimulatorHIDError::dtuhidServiceNotVended(const std::string& name) {
  return {Kind::dtuhidServiceNotVended, "The simulator's runtime does not vend the dtuhidd service (" + name + ")"};
}

SimulatorHIDError SimulatorHIDError::dtuhidSimulatorNotBooted(const std::string& name,
                                                              QZControlCore::TargetState state) {
  auto error = SimulatorHIDError(Kind::dtuhidSimulatorNotBooted, "The simulator is " + QZControlCore::stateText(state) +
                                                                     ", not booted, so the dtuhidd service (" + name +
                                                                     ") cannot be looked up");
  // The constructor takes only kind and text, so the state is set afterwards; errors from the
  // other factories keep TargetState::unknown.
  error.state_ = state;
  return error;
}

// With 3 attempts and the underlying text "timeout" this reads "in 3 attempts (timeout) — the
// daemon is not running"; with no underlying text the brackets vanish too.
SimulatorHIDError SimulatorHIDError::dtuhidUnresponsive(std::int64_t attempts, std::optional<std::string> underlying) {
  return {Kind::dtuhidUnresponsive,
          fmt::format("dtuhidd did not answer a liveness probe in {} attempts", attempts) +
              (underlying ? " (" + *underlying + ")" : std::string()) +
              " — the daemon is not running and launchd is not keeping it up, so every HID event sent to it would be "
              "discarded without error"};
}

// Covers input whose fate is unknown, whereas dtuhidInputRefused reports a definite refusal; the
// separate kinds keep the two outcomes apart for callers.
SimulatorHIDError SimulatorHIDError::dtuhidInputUnconfirmed(const std::string& name, const std::string& underlying) {
  return {Kind::dtuhidInputUnconfirmed, "dtuhidd (" + name + ") did not confirm that it takes input (" + underlying +
                                            "); nothing is taken as delivered"};
}

SimulatorHIDError SimulatorHIDError::dtuhidInputRefused(const std::string& name, const std::string& reason) {
  return {Kind::dtuhidInputRefused, "dtuhidd (" + name + ") took the input but the device refused it: " + reason};
}

SimulatorHIDError SimulatorHIDError::purpleInputRefused(const std::string& reason) {
  return {Kind::purpleInputRefused, "PurpleWorkspacePort took the input but the device refused it: " + reason};
}

SimulatorHIDError SimulatorHIDError::dtuhidConnectionInvalidated(const std::string& name) {
  return {Kind::dtuhidConnectionInvalidated,
          "The dtuhidd connection (" + name + ") has been invalidated; events sent on it would be discarded"};
}

SimulatorHIDError SimulatorHIDError::vendorReportUnserializable(const std::string& source) {
  return {Kind::vendorReportUnserializable, "Could not serialize the vendor-defined HID report for " + source};
}

SimulatorHIDError SimulatorHIDError::clientDisposed() {
  return {Kind::clientDisposed, "Cannot Connect, HID client has already been disposed of"};
}

SimulatorHIDError SimulatorHIDError::simulatorKitUnavailable() {
  return {Kind::simulatorKitUnavailable, "Could not open the SimulatorKit framework executable"};
}

SimulatorHIDError SimulatorHIDError::dtuhidXPCSymbolsUnavailable() {
  return {Kind::dtuhidXPCSymbolsUnavailable,
          "Could not resolve the private _4sim XPC endpoint symbols required for the DTUHID transport"};
}

SimulatorHIDError SimulatorHIDError::dtuhidConnectionFailed() {
  return {Kind::dtuhidConnectionFailed, "Could not create the dtuhidd host XPC connection"};
}

SimulatorHIDError SimulatorHIDError::touchUnsupportedOnAppleTV() {
  return {Kind::touchUnsupportedOnAppleTV, "Touch input is not supported on tvOS targets (no touchscreen)"};
}

SimulatorHIDError SimulatorHIDError::messageAllocationFailed(std::size_t bytes) {
  return {Kind::messageAllocationFailed, fmt::format("Failed to allocate {} bytes for an Indigo message", bytes)};
}

// Shares Kind::messageAllocationFailed with the general factory, so only the text tells the two
// apart.
SimulatorHIDError SimulatorHIDError::touchMessageAllocationFailed(std::size_t bytes) {
  return {Kind::messageAllocationFailed, fmt::format("Failed to allocate {} bytes for an Indigo touch message", bytes)};
}

SimulatorHIDError SimulatorHIDError::dtuhidConnection(const SimulatorXPCConnectionError& error) {
  using ConnectionKind = SimulatorXPCConnectionError::Kind;
  // There is no default label, so a compiler that checks enum coverage can point out a newly added
  // connector kind.
  switch (error.kind()) {
    case ConnectionKind::notBooted:
      return dtuhidSimulatorNotBooted(error.service(), error.state());
    case ConnectionKind::lookupFailed:
      // Both outcomes arrive as lookupFailed, so the specific one must be tested before the
      // general answer is returned.
      if (error.isServiceUnsupported()) return dtuhidServiceNotVended(error.service());
      return dtuhidServiceUnavailable(
          error.service(), error.underlying() ? std::optional(error.underlying()->localizedDescription) : std::nullopt);
    case ConnectionKind::symbolsUnavailable:
      return dtuhidXPCSymbolsUnavailable();
    case ConnectionKind::connectionFailed:
      return dtuhidConnectionFailed();
  }
  // Reached only when kind() holds a value outside the cases above; it gives the function a result
  // on that path as well.
  return dtuhidConnectionFailed();
}

// The cast depends on the object's dynamic type, so callers must catch by reference: a copy sliced
// to std::exception would lose the description.
std::string errorText(const std::exception& error) {
  if (auto described = dynamic_cast<const QZControlCore::ControlCoreError*>(&error)) return described->description();
  return error.what();
}

// The pointer must hold an exception, as rethrowing a null one is undefined. Rethrowing recovers
// the object with its real type, which the other overload needs for its cast.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    // A thrown object not derived from std::exception, such as an int, has no what() to read.
    return "unknown error";
  }
}

}  // namespace QZSimulatorControl

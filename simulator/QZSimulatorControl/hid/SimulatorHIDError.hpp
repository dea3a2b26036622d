// SimulatorHIDError: the one error type of HID input, raised by every
// transport, the HID daemon connection and the SimulatorKit client; its
// description is the text the server's caller sees. Also the mapping from
// the XPC connector's errors to HID errors.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class SimulatorXPCConnectionError;

class SimulatorHIDError : public SimulatorControlError {
 public:
  enum class Kind {
    clientClassUnavailable,
    clientCreationFailed,
    purpleWorkspacePortUnavailable,
    machSendTimedOut,
    machSendFailed,
    legacyInputSuppressed,
    notImplementedOnDTUHIDTransport,
    dtuhidServiceUnavailable,
    dtuhidServiceNotVended,
    dtuhidSimulatorNotBooted,
    dtuhidUnresponsive,
    dtuhidConnectionInvalidated,
    dtuhidInputUnconfirmed,
    dtuhidInputRefused,
    purpleInputRefused,
    vendorReportUnserializable,
    clientDisposed,
    simulatorKitUnavailable,
    dtuhidXPCSymbolsUnavailable,
    dtuhidConnectionFailed,
    touchUnsupportedOnAppleTV,
    messageAllocationFailed
  };

  static SimulatorHIDError clientClassUnavailable(const std::string& className);
  /// `underlying`: the localized description of the reported error, if any.
  static SimulatorHIDError clientCreationFailed(const std::string& clientClass, std::optional<std::string> underlying);
  static SimulatorHIDError purpleWorkspacePortUnavailable(std::optional<std::string> underlying);
  static SimulatorHIDError machSendTimedOut(std::uint32_t port, std::uint32_t timeoutMs, const std::string& detail);
  static SimulatorHIDError machSendFailed(std::uint32_t port, const std::string& detail, std::int32_t code);
  static SimulatorHIDError legacyInputSuppressed(const std::string& operation);
  static SimulatorHIDError notImplementedOnDTUHIDTransport(const std::string& operation);
  static SimulatorHIDError dtuhidServiceUnavailable(const std::string& name, std::optional<std::string> underlying);
  static SimulatorHIDError dtuhidServiceNotVended(const std::string& name);
  static SimulatorHIDError dtuhidSimulatorNotBooted(const std::string& name, QZControlCore::TargetState state);
  /// `underlying`: the last error's text, if any.
  static SimulatorHIDError dtuhidUnresponsive(std::int64_t attempts, std::optional<std::string> underlying);
  static SimulatorHIDError dtuhidConnectionInvalidated(const std::string& name);
  /// The daemon did not answer the probe sent after (or before) input.
  static SimulatorHIDError dtuhidInputUnconfirmed(const std::string& name, const std::string& underlying);
  /// The daemon took the input but the device could not carry it out.
  static SimulatorHIDError dtuhidInputRefused(const std::string& name, const std::string& reason);
  /// The Purple port took the input but the device could not carry it out.
  static SimulatorHIDError purpleInputRefused(const std::string& reason);
  static SimulatorHIDError vendorReportUnserializable(const std::string& source);
  static SimulatorHIDError clientDisposed();
  static SimulatorHIDError simulatorKitUnavailable();
  static SimulatorHIDError dtuhidXPCSymbolsUnavailable();
  static SimulatorHIDError dtuhidConnectionFailed();
  static SimulatorHIDError touchUnsupportedOnAppleTV();
  /// A message buffer of `bytes` could not be allocated.
  static SimulatorHIDError messageAllocationFailed(std::size_t bytes);
  /// The same for the one-finger touch message being rebuilt.
  static SimulatorHIDError touchMessageAllocationFailed(std::size_t bytes);
  /// The HID error of a failed connection to the HID daemon.
  static SimulatorHIDError dtuhidConnection(const SimulatorXPCConnectionError& error);

  Kind kind() const { return kind_; }
  /// The simulator's state (dtuhidSimulatorNotBooted only).
  QZControlCore::TargetState state() const { return state_; }

 private:
  SimulatorHIDError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
  QZControlCore::TargetState state_ = QZControlCore::TargetState::unknown;
};

/// The text of any error: a module error's description, else what().
std::string errorText(const std::exception& error);
std::string errorText(const std::exception_ptr& error);

}  // namespace QZSimulatorControl

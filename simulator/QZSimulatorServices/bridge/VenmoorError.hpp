// The errors that running the guest shows to users, and how a command is
// named and routed to a guest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"

namespace QZSimulatorServices {

class VenmoorError : public QZControlCore::ControlCoreError {
 public:
  enum class Kind { commandFailed, transportFailed, binaryMissing };
  /// "Venmoor <command> failed with exit code <n>: <output or "no output">"
  static VenmoorError commandFailed(const std::string& command, std::int32_t exitCode, const std::string& output);
  /// "Venmoor <command> did not complete: <reason>"
  static VenmoorError transportFailed(const std::string& command, const std::string& reason);
  static VenmoorError binaryMissing();

  /// Standard error, then standard output, joined by a line feed; the ones
  /// empty or not UTF-8 left out; "no output" when nothing remains.
  static std::string failureDetails(const std::string& standardError, const std::string& standardOutput);

  /// Whether the bytes are valid UTF-8.
  static bool isUTF8(const std::string& text);

  Kind kind() const { return kind_; }

 private:
  VenmoorError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// The errors of the notification commands.
class SimulatorNotificationError : public QZControlCore::ControlCoreError {
 public:
  enum class Kind { undecodableDeliveredNotification, jsonNotUTF8, jsonNotADictionary, selectorUnavailable };
  /// "Failed to decode delivered notification '<line>': <reason>"
  static SimulatorNotificationError undecodableDeliveredNotification(const std::string& line,
                                                                     const std::string& reason);
  static SimulatorNotificationError jsonNotUTF8();
  static SimulatorNotificationError jsonNotADictionary();
  static SimulatorNotificationError selectorUnavailable();

  Kind kind() const { return kind_; }

 private:
  SimulatorNotificationError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// Which guest runs a command: the shared persistent one, or a one-shot
/// guest staged under a bundle identity.
struct VenmoorRoute {
  std::optional<std::string> oneShotBundleIdentity;
  bool isPersistent() const { return !oneShotBundleIdentity; }
  bool operator==(const VenmoorRoute&) const = default;
};

/// Delivered notifications are read and cleared as the application itself;
/// everything else goes to the persistent guest.
VenmoorRoute route(const QZSimulatorBridgeProtocol::BridgeCommand& command);
/// The guest's service and action words: "dns list", "accessibility describe".
std::string serviceAndAction(const QZSimulatorBridgeProtocol::BridgeCommand& command);

}  // namespace QZSimulatorServices

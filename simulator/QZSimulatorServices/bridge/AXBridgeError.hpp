// The errors of the accessibility bridge as callers see them, and the reply
// of an accessibility transport. (The accessibility reader builds on these;
// only the cases the bridge transports raise carry their final texts here.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorBridgeProtocol/BridgeError.hpp"

namespace QZSimulatorServices {

class AXBridgeError : public QZControlCore::ControlCoreError {
 public:
  enum class Kind {
    readerUnavailable,
    frontmostUnresolved,
    applicationUnavailable,
    applicationNotResponding,
    assertionFailed,
    socketPathTooLong,
    guestDiedBeforeBinding,
    guestFailure,
    guestNotAnswering,
    bridgeUnavailable
  };

  static AXBridgeError guestFailure(const std::string& message);
  static AXBridgeError guestNotAnswering(double after);
  static AXBridgeError guestDiedBeforeBinding(std::int32_t pid, std::optional<int> signal, std::optional<int> exitCode,
                                              const std::string& path);
  static AXBridgeError socketPathTooLong(const std::string& path, int limit);
  static AXBridgeError bridgeUnavailable();

  Kind kind() const { return kind_; }
  /// The message of guestFailure, the path of the path cases.
  const std::string& detail() const { return detail_; }
  double after() const { return after_; }

 private:
  AXBridgeError(Kind kind, std::string detail, double after, std::string text)
      : ControlCoreError(std::move(text)), kind_(kind), detail_(std::move(detail)), after_(after) {}
  Kind kind_;
  std::string detail_;
  double after_;
};

/// "was killed by signal N", "exited with code N" or "is gone, with no exit
/// status recorded".
std::string exitPhrase(std::optional<int> signal, std::optional<int> exitCode);

struct AXBridgeReply {
  QZSimulatorBridgeProtocol::BridgeAXAnswer answer;
  std::int64_t frameBytes = 0;

  /// The error for a guest reply that does not decode.
  static AXBridgeError unparseable(const QZSimulatorBridgeProtocol::BridgeError& error,
                                   const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
};

}  // namespace QZSimulatorServices

// The errors of the accessibility bridge as callers see them, with their
// texts, and the reply of an accessibility transport: an answer and the
// size of the response that carried it, decoded from the guest's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  static AXBridgeError readerUnavailable(const std::string& message);
  static AXBridgeError frontmostUnresolved(QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod method,
                                           const std::string& reason);
  static AXBridgeError applicationUnavailable(std::optional<std::int32_t> pid);
  static AXBridgeError applicationNotResponding(std::optional<std::int32_t> pid);
  static AXBridgeError assertionFailed(const std::string& message);
  static AXBridgeError guestFailure(const std::string& message);
  static AXBridgeError guestNotAnswering(double after);
  static AXBridgeError guestDiedBeforeBinding(std::int32_t pid, std::optional<int> signal, std::optional<int> exitCode,
                                              const std::string& path);
  static AXBridgeError socketPathTooLong(const std::string& path, int limit);
  static AXBridgeError bridgeUnavailable();

  Kind kind() const { return kind_; }
  /// The message (reason) of the message cases, the path of the path cases.
  const std::string& detail() const { return detail_; }
  double after() const { return after_; }
  /// The process of the application cases.
  std::optional<std::int32_t> pid() const { return pid_; }
  std::optional<QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod> method() const { return method_; }

 private:
  AXBridgeError(Kind kind, std::string detail, double after, std::string text)
      : ControlCoreError(std::move(text)), kind_(kind), detail_(std::move(detail)), after_(after) {}
  Kind kind_;
  std::string detail_;
  double after_;
  std::optional<std::int32_t> pid_;
  std::optional<QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod> method_;
};

/// "was killed by signal N", "exited with code N" or "is gone, with no exit
/// status recorded".
std::string exitPhrase(std::optional<int> signal, std::optional<int> exitCode);

struct AXBridgeReply {
  QZSimulatorBridgeProtocol::BridgeAXAnswer answer;
  std::int64_t frameBytes = 0;

  /// The answer decoded from its bytes, frameBytes their count; an answer
  /// that does not decode is unparseable(_, request).
  static AXBridgeReply fromBytes(std::string_view bytes, const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
  /// The error for a guest reply that does not decode.
  static AXBridgeError unparseable(const QZSimulatorBridgeProtocol::BridgeError& error,
                                   const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
  /// Runs the body; a decoding failure it throws becomes unparseable.
  template <class Body>
  static auto decoding(const QZSimulatorBridgeProtocol::BridgeAXRequest& request, Body&& body) -> decltype(body()) {
    try {
      return body();
    } catch (const QZSimulatorBridgeProtocol::BridgeDecodingError& e) {
      throw unparseable(e, request);
    }
  }
  bool operator==(const AXBridgeReply&) const = default;
};

}  // namespace QZSimulatorServices

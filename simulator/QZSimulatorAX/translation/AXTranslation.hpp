// The host's accessibility translation, as the reader sees it: translator
// requests and responses, translation objects (a pid and an object id with
// the read's delegate token), the transport that carries a request to the
// simulator's accessibility service (AXTranslationTransport) with its
// accounting of abandoned requests, and the cancellation of a read's
// blocked waits. The reader is AXRawTranslationReader.hpp.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorAX/element/AccessibilityProfiling.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"

namespace QZSimulatorAX {

/// "bridge", "coresimulator".
std::string_view rawValue(AXTranslationTransportKind kind);

/// A translation object: an element of a process, by object id.
class AXTranslationObject final : public AXTranslationReference {
 public:
  AXTranslationObject(std::int32_t pid, std::uint64_t objectID) : pid_(pid), objectID_(objectID) {}
  std::int32_t pid() const override { return pid_; }
  std::uint64_t objectID() const override { return objectID_; }
  std::optional<std::string> bridgeDelegateToken() const override;
  void setBridgeDelegateToken(std::optional<std::string> token) override;

 private:
  std::int32_t pid_;
  std::uint64_t objectID_;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

struct AXTranslatorPoint {
  double x = 0, y = 0;
};

struct AXPTranslatorRequest {
  QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType type =
      QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType::application;
  /// The element asked about (attribute requests).
  std::shared_ptr<AXTranslationReference> translation;
  std::optional<std::int32_t> pid;
  std::optional<AXTranslatorPoint> point;
  std::optional<std::uint32_t> displayID;
  std::vector<QZSimulatorBridgeProtocol::BridgeAXTranslatorAttribute> attributes;
  QZSimulatorBridgeProtocol::BridgeAXClientType clientType = QZSimulatorBridgeProtocol::BridgeAXClientType::noClient;
};
/// "application", "attribute", "frontmost", "multiple_attribute", "hit_test".
std::string requestKindName(QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType type);

/// Result data: a translation object (std::shared_ptr<AXTranslationReference>)
/// for root requests, a BridgeAXPlatformDictionary keyed by attribute
/// number for attribute requests. Attribute values are std::string,
/// AXPlatformNumber (numbers and flags), AXRect (frames), or a
/// std::vector<std::shared_ptr<AXTranslationReference>> (children).
struct AXPTranslatorResponse {
  std::optional<std::any> resultData;
};

/// A platform custom action (NSAccessibilityCustomAction as used): a
/// handler block, or a target and selector whose method is called.
struct AXPlatformCustomAction {
  std::string name;
  std::function<bool()> handler;
  bool hasTarget = false;
  std::optional<std::string> selector;
  bool targetResponds = false;  ///< the target responds to the selector
  bool classHasMethod = false;  ///< the target's class has an instance method for it
  std::string returnType;       ///< the method's return-type encoding
  /// The method's argument type encodings, the receiver and the selector
  /// included.
  std::vector<std::string> argumentTypes;
  /// Calls the method (with the action itself as the third argument when
  /// asked) and gives its boolean result.
  std::function<bool(bool passesAction)> call;
};
/// Performs one custom action: the handler's answer; else the method when
/// it takes no argument beyond the selector, or one object ("@"), and
/// returns a boolean ("B", "c": its result) or nothing ("v": true). Every
/// other action is not called and reports false.
bool invokeAccessibilityCustomAction(const AXPlatformCustomAction& action);

/// An element that can be written through the host's accessibility calls.
class AXWritableElement {
 public:
  virtual ~AXWritableElement() = default;
  /// In the element's order.
  virtual std::vector<std::string> axCustomActionNames() = 0;
  virtual std::vector<std::string> axActionNames() = 0;
  virtual void axSetBridgeDelegateToken(const std::optional<std::string>& token) = 0;
  virtual bool axPerformPress() = 0;
  /// Whether the action reported success.
  virtual bool axPerformCustomAction(const std::string& name) = 0;
  virtual void axScroll(AccessibilityScrollDirection direction) = 0;
  virtual void axSetValue(const std::optional<std::string>& value) = 0;
};

/// Seconds; give up with nothing when no answer came in time.
class AXTranslationTransport {
 public:
  virtual ~AXTranslationTransport() = default;
  virtual AXTranslationTransportKind kind() const = 0;
  virtual std::optional<AXPTranslatorResponse> send(const AXPTranslatorRequest& request, double timeout) = 0;
  /// Requests given up by earlier callers that are still unanswered.
  virtual std::int64_t abandonedRequests() const = 0;
  /// The writable platform element of a translation object; nothing when
  /// the platform cannot make one.
  virtual std::shared_ptr<AXWritableElement> platformElement(const std::shared_ptr<AXTranslationReference>&) {
    return nullptr;
  }
};

/// Bounded waits for asynchronous answers; a request whose answer has not
/// come when its wait ends is abandoned and counted until it comes.
class AXAbandonedRequests {
 public:
  using Complete = std::function<void(std::optional<AXPTranslatorResponse>)>;
  /// Starts the work with a completion to call once; the answer, or nothing
  /// when the wait timed out.
  std::optional<AXPTranslatorResponse> wait(double within, const std::function<void(Complete)>& start);
  std::int64_t outstanding() const;

 private:
  std::shared_ptr<struct AXAbandonedState> state_ = makeState();
  static std::shared_ptr<struct AXAbandonedState> makeState();
};

/// Cancels every wait of one read: cancel() wakes the blocked waits and
/// makes later ones end at once.
class AXReadCancellation {
 public:
  void cancel();
  /// Runs a blocking send on its own thread and waits, without a limit of
  /// its own, until it returns or the read is cancelled; the send's answer.
  /// A cancelled wait throws CancellationError and drops a late answer.
  std::optional<AXPTranslatorResponse> wait(const std::function<std::optional<AXPTranslatorResponse>()>& send);

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable signal;
    bool signalled = false;
    std::optional<AXPTranslatorResponse> answer;
  };
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace QZSimulatorAX

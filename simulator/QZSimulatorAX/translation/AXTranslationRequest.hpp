// One read through the host's accessibility translator (AXTranslationRequest:
// its root, display, client type, token, transport, collector, cancellation,
// time limits and stall reporting; it resolves the root, reads the tree
// through the raw reader and serialises the response, probing for remote
// content when asked), and the process's one translation dispatcher
// (AXTranslationDispatcher: the translator's bridge-token delegate, the map
// from a read's token to its request, and the queues reads and writes run
// on). AXPTranslator is the translator as the host offers it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorAX/element/AccessibilityElementsResponse.hpp"
#include "QZSimulatorAX/translation/AXRawTranslationReader.hpp"
#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"
#include "QZSimulatorControl/display/RoutedDisplay.hpp"

namespace QZSimulatorAX {

/// The host's shared accessibility translator.
class AXPTranslator {
 public:
  virtual ~AXPTranslator() = default;
  /// The writable platform element of a translation object, or nothing.
  virtual std::shared_ptr<AXWritableElement> macPlatformElementFromTranslation(
      const std::shared_ptr<AXTranslationReference>& translation) = 0;
};

/// What the translator asks of its bridge-token delegate.
class AXPTranslationTokenDelegateHelper {
 public:
  using BridgeCallback = std::function<AXPTranslatorResponse(const std::optional<AXPTranslatorRequest>&)>;
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
  };
  virtual ~AXPTranslationTokenDelegateHelper() = default;
  virtual BridgeCallback accessibilityTranslationDelegateBridgeCallbackWithToken(const std::string& token) = 0;
  virtual AXRect accessibilityTranslationConvertPlatformFrameToSystem(const AXRect& frame,
                                                                      const std::string& token) = 0;
  virtual std::shared_ptr<AXTranslationReference> accessibilityTranslationRootParentWithToken(
      const std::string& token) = 0;
};

using AXTranslationRoutedDisplay = QZSimulatorControl::RoutedDisplay<QZSimulatorControl::AccessibilityRoute>;

/// The bounds a read's screen covers and the screen it reports.
struct AXReadScreen {
  AXRect bounds;
  std::optional<AccessibilityScreenInfo> info;

  /// The display's bounds and screen when routed, else the root frame's.
  static AXReadScreen make(const std::optional<AXTranslationRoutedDisplay>& display, const AXRect& rootFrame);
  bool operator==(const AXReadScreen&) const = default;
};

/// Where and how densely remote content is probed.
struct AXRemoteContentPlan {
  AXRect region;
  double step = 50;
  std::uint64_t maxPoints = 0;  ///< 0: no limit

  /// One step clear of every edge, row by row, left to right.
  std::vector<AXTranslatorPoint> points() const;
};

/// What a read is rooted at.
namespace AXTranslationRequestKind {
struct Point {
  double x = 0, y = 0;
};
struct ApplicationForPid {
  std::int32_t pid = 0;
};
struct FrontmostApplication {};
}  // namespace AXTranslationRequestKind

class AXTranslationRequest {
 public:
  using Point = AXTranslationRequestKind::Point;
  using ApplicationForPid = AXTranslationRequestKind::ApplicationForPid;
  using FrontmostApplication = AXTranslationRequestKind::FrontmostApplication;
  using Kind = std::variant<Point, ApplicationForPid, FrontmostApplication>;
  using StallObserver = AXRawTranslationReader::StallObserver;

  Kind kind;
  std::optional<AXTranslationRoutedDisplay> display;
  QZSimulatorBridgeProtocol::BridgeAXClientType clientType = QZSimulatorBridgeProtocol::BridgeAXClientType::noClient;
  std::string token;
  std::shared_ptr<AXTranslationTransport> transport;
  std::shared_ptr<AccessibilityProfilingCollector> collector = std::make_shared<AccessibilityProfilingCollector>();
  std::shared_ptr<AXReadCancellation> cancellation = std::make_shared<AXReadCancellation>();
  /// Filled from the dispatcher when the root is resolved.
  std::shared_ptr<AXPTranslator> translator;
  StallObserver stallObserver;
  QZControlCore::LoggerPtr stallLogger;
  std::optional<std::string> stallSimulatorUDID;
  AXStallWatch::Environment stallWatchEnvironment = AXStallWatch::Environment::standard();
  QZSimulatorControl::SimulatorAccessibilityTiming timing;

  /// The root reference of the read, or nothing.
  std::shared_ptr<AXTranslationReference> resolveRoot();
  /// A raw reader with this request's transport, client type, token, time
  /// limits, collector, cancellation and stall reporting.
  AXRawTranslationReader rawReader() const;
  /// The platform element the translator makes for the reference, or nothing.
  std::shared_ptr<AXWritableElement> platformElement(const std::shared_ptr<AXTranslationReference>& reference) const;
  /// Reads the reference to the options and builds the response: one named
  /// element for a point read or a marker match, a tree otherwise.
  AccessibilityElementsResponse run(const std::shared_ptr<AXTranslationReference>& reference,
                                    const AccessibilityRequestOptions& options, bool isMarkerMatch);

  /// The query a read of this kind answers (for noTranslationObject).
  AccessibilityElementQuery query() const;

 private:
  std::shared_ptr<AXTranslationReference> translation(const Point& point);
};

/// The process's translation dispatcher.
class AXTranslationDispatcher final : public AXPTranslationTokenDelegateHelper,
                                      public std::enable_shared_from_this<AXTranslationDispatcher> {
 public:
  /// Holds the translator weakly.
  explicit AXTranslationDispatcher(const std::shared_ptr<AXPTranslator>& translator) : translator_(translator) {}

  /// The serial queue every element write of the process runs on.
  static const QZControlCore::QueuePtr& axpWorkQueue();

  /// The root of the read, with the request registered under its token;
  /// the registration is dropped when resolving fails.
  std::shared_ptr<AXTranslationReference> rootHandle(const std::shared_ptr<AXTranslationRequest>& request,
                                                     std::stop_token cancel = {});

  /// Runs blocking work; a stop request cancels the read's waits.
  template <class F>
  std::invoke_result_t<F> performUnserialized(const std::shared_ptr<AXReadCancellation>& cancellation, F&& work,
                                              std::stop_token cancel = {}) {
    auto cancelling = cancelOn(cancel, cancellation);
    return std::forward<F>(work)();
  }
  /// Runs blocking work on the queue and waits for it.
  template <class F>
  std::invoke_result_t<F> perform(F&& work, const QZControlCore::QueuePtr& queue,
                                  const std::shared_ptr<AXReadCancellation>& cancellation,
                                  std::stop_token cancel = {}) {
    auto cancelling = cancelOn(cancel, cancellation);
    return queue->perform(std::forward<F>(work));
  }

  void registerRequest(const std::shared_ptr<AXTranslationRequest>& request);
  void removeRequest(const std::string& token);
  std::shared_ptr<AXTranslationRequest> request(const std::string& token) const;

  BridgeCallback accessibilityTranslationDelegateBridgeCallbackWithToken(const std::string& token) override;
  AXRect accessibilityTranslationConvertPlatformFrameToSystem(const AXRect& frame, const std::string& token) override;
  std::shared_ptr<AXTranslationReference> accessibilityTranslationRootParentWithToken(
      const std::string& token) override;

 private:
  static std::unique_ptr<std::stop_callback<std::function<void()>>> cancelOn(
      const std::stop_token& cancel, const std::shared_ptr<AXReadCancellation>& cancellation) {
    if (!cancellation || !cancel.stop_possible()) return nullptr;
    return std::make_unique<std::stop_callback<std::function<void()>>>(
        cancel, std::function<void()>([cancellation] { cancellation->cancel(); }));
  }

  std::weak_ptr<AXPTranslator> translator_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<AXTranslationRequest>> tokenToRequest_;
};

}  // namespace QZSimulatorAX

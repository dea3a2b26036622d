// The tree reader that reads through the in-simulator guest: its transport,
// persistence, frontmost method and automation mode, and the display it is
// routed to. A routing that is not yet resolved is resolved and confirmed
// once per operation, on a short-lived copy whose requests name the routed
// display's accessibility id, and the display is validated afterwards.
// Raw reads are bounded (depth 50, 3000 nodes); a silent guest becomes
// AccessibilityError::serviceNotAnswering, an unavailable or unresponsive
// application the UIAutomationError of the same name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorAX/automation/UIAutomation.hpp"
#include "QZSimulatorAX/bridge/AXBridgeTreeReader.hpp"
#include "QZSimulatorAX/bridge/AXWriteTarget.hpp"
#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"
#include "QZSimulatorControl/display/DisplayCommands.hpp"
#include "QZSimulatorServices/bridge/AXBridgeTransport.hpp"

namespace QZSimulatorControl {
class Simulator;
}

namespace QZSimulatorAX {

using AXRoutedDisplay = QZSimulatorControl::RoutedDisplay<QZSimulatorControl::AccessibilityRoute>;

struct DisplayRouting {
  struct Unresolved {
    std::shared_ptr<QZSimulatorControl::DisplayCommands> displays;
    QZControlCore::DisplaySelection selection;
  };
  struct Resolved {
    std::shared_ptr<QZSimulatorControl::DisplayCommands> displays;
    std::optional<AXRoutedDisplay> route;
  };
  struct Unrouted {};
  std::variant<Unresolved, Resolved, Unrouted> value;
};

/// The screen of a routed display, with its display information when valid.
std::optional<AccessibilityScreenInfo> screen(const AXRoutedDisplay& route);

/// The guest's accessibility display id of a display under the timing's
/// query time-out; a silent guest is serviceNotAnswering.
std::uint32_t accessibilityID(QZSimulatorControl::DisplayCommands& displays,
                              const QZSimulatorControl::SimulatorDisplay& display,
                              QZSimulatorServices::AXBridgeTransport& transport, std::uint32_t requiring,
                              const QZSimulatorControl::SimulatorAccessibilityTiming& timing);

class AXBridgeUIAutomation final : public AXBridgeTreeReader, public UIAutomation {
 public:
  struct Configuration {
    std::shared_ptr<QZSimulatorServices::AXBridgeTransport> transport;
    AXBridgePersistence persistence = AXBridgePersistence::shared;
    QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod frontmostMethod =
        QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod::centerPoint;
    std::optional<bool> requestedAutomationMode;
    DisplayRouting routing{DisplayRouting::Unrouted{}};
    QZControlCore::LoggerPtr logger;
    QZSimulatorControl::SimulatorAccessibilityTiming timing;
    std::optional<QZControlCore::TargetScreenInfo> screenInfo;
    /// Bundle identifier to pid of the running applications, when known.
    std::function<std::map<std::string, std::int32_t>()> runningApplications;
  };

  /// The simulator receives the drags; without one they are refused.
  explicit AXBridgeUIAutomation(Configuration configuration,
                                std::shared_ptr<QZSimulatorControl::Simulator> simulator = nullptr)
      : config_(std::move(configuration)), simulator_(std::move(simulator)) {}
  /// The automation of a simulator: a one-shot transport, or the
  /// simulator's shared or exclusive persistent guest; routed to the
  /// selected display.
  static std::shared_ptr<AXBridgeUIAutomation> make(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                                    AXBridgePersistence persistence,
                                                    QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod method,
                                                    std::optional<bool> automationMode,
                                                    QZControlCore::DisplaySelection selection);

  /// A copy with the given routing.
  AXBridgeUIAutomation scoping(DisplayRouting routing) const;
  const Configuration& configuration() const { return config_; }

  /// describeTree and frameFromTree, display-scoped.
  AccessibilityElementsResponse describe(const AccessibilityElementQuery& query,
                                         const AccessibilityRequestOptions& options) override;
  AXRect frame(const AccessibilityElementQuery& query) override;

  // Writes through the guest (AXBridgeActions.cpp): a press, a value or a
  // scroll at the located element, re-located once when it moved.
  void tap(const AccessibilityElementQuery& query, const TapOptions& options) override;
  using UIAutomation::drag;
  using UIAutomation::tap;
  void performCustomAction(const std::string& name, const AccessibilityElementQuery& query) override;
  void setValue(const std::string& value, const AccessibilityElementQuery& query) override;
  void scroll(const AccessibilityElementQuery& query, AccessibilityScrollDirection direction) override;
  void drag(const AccessibilityElementQuery& from, const AccessibilityElementQuery& to,
            const DragOptions& options) override;
  /// Polls the frontmost tree until a marker's element is there
  /// (AXBridgeWaiting.cpp); transient read failures keep it polling.
  void wait(const AccessibilityElementQuery& query, double timeout, double pollInterval) override;
  /// The guest's quiescence stream of an application or the frontmost one
  /// (AXBridgeWaiting.cpp).
  std::unique_ptr<QuiescenceStream> quiescence(const AccessibilityElementQuery& query,
                                               const QuiescenceParameters& parameters) override;

  UIAutomationBackend backend() const override;
  AXTreeRead readRawTree(const AccessibilityElementQuery& query,
                         const std::optional<std::vector<QZSimulatorBridgeProtocol::BridgeAXWire::Node>>& attributes,
                         bool explainUnreachable, QZSimulatorBridgeProtocol::BridgeAXTraversal traversal,
                         QZSimulatorBridgeProtocol::BridgeAXClientType clientType,
                         std::optional<double> queryTimeout) override;
  std::optional<AccessibilityElementsResponse> hitTest(double x, double y,
                                                       const AccessibilityRequestOptions& options) override;
  void warnIfUnsatisfiable(const AXKeySet& keys, QZSimulatorBridgeProtocol::BridgeAXTraversal traversal) override;
  void warnIfTruncated(bool truncated) override;
  void warnIfReachabilityAcrossTree(const AXKeySet& keys) override;
  void warnIfMostElementsUnframed(const std::optional<AccessibilityFrameSummary>& summary) override;

  /// One request with the query time-out; a silent guest is
  /// serviceNotAnswering.
  QZSimulatorServices::AXBridgeReply send(const QZSimulatorBridgeProtocol::BridgeAXRequest& request,
                                          double queryTimeout);
  /// The point a frontmost read is anchored at.
  QZSimulatorControl::SimulatorHIDPoint frontmostAnchor() const;
  std::optional<std::string> bundleID(std::int32_t pid) const;
  void validateCurrentDisplay();

  /// What the guest must offer a display before a stream is scoped to it
  /// (scoped interactions, trees and quiescence).
  static constexpr std::uint32_t quiescenceCapabilities = 7;

  /// Per thread: whether failed applications are named by bundle id.
  static thread_local bool namesFailedApplication;

 private:
  using WriteKind = QZSimulatorBridgeProtocol::BridgeAXWriteRequest::Kind;
  void resolveAndWrite(const WriteKind& kind, const AccessibilityElementQuery& query, const std::string& operation,
                       const std::optional<TapAssertion>& callerAssertion);
  AXWriteTarget resolveWriteTarget(const AccessibilityElementQuery& query, const std::string& operation,
                                   const std::optional<TapAssertion>& callerAssertion);
  void write(const WriteKind& kind, const AXWriteTarget& target, const AccessibilityElementQuery& query);
  /// applicationUnavailable / applicationNotResponding of the guest as
  /// UIAutomationErrors naming the application.
  [[noreturn]] void rethrowTranslated(std::exception_ptr error);
  /// One search of the frontmost tree for a marker.
  AccessibilitySearchResult<bool> searchOnce(const AccessibilityElementQuery::Marker& marker);

  /// withDisplay for the actions without a result (the writes).
  void withDisplayDoing(const std::function<void(AXBridgeUIAutomation&)>& action);
  template <class Action>
  auto withDisplay(Action&& action) -> decltype(action(std::declval<AXBridgeUIAutomation&>()));
  const AXRoutedDisplay* route() const;
  void log(const std::string& line) const;

  Configuration config_;
  std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
};

}  // namespace QZSimulatorAX

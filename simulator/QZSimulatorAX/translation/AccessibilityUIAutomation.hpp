// The automation over the host's accessibility translator: each operation
// resolves the root its query names (the element at a point, an
// application, the frontmost application), reads it through the raw
// translation reader and acts on the element found through the host's
// accessibility calls. Points and markers name one element; application
// and frontmost queries a whole tree. Quiescence is not offered here.
#pragma once

#include <memory>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorAX/translation/AXRawTranslationReader.hpp"
#include "QZSimulatorAX/automation/UIAutomation.hpp"
#include "QZSimulatorAX/automation/UIAutomationError.hpp"
#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"

namespace QZSimulatorAX {

class AccessibilityUIAutomation final : public UIAutomation {
 public:
  /// The simulator's translator over the transport of the kind (on the
  /// simulated platform the scene stand-in of the device).
  AccessibilityUIAutomation(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                            AXTranslationTransportKind kind);
  AccessibilityUIAutomation(std::shared_ptr<AXTranslationTransport> transport,
                            QZSimulatorControl::SimulatorAccessibilityTiming timing, QZControlCore::LoggerPtr logger,
                            std::optional<std::string> udid);

  UIAutomationBackend backend() const;

  AccessibilityElementsResponse describe(const AccessibilityElementQuery& query,
                                         const AccessibilityRequestOptions& options) override;
  /// Fails when nothing is at the point.
  std::optional<AccessibilityElementsResponse> hitTest(double x, double y,
                                                       const AccessibilityRequestOptions& options) override;
  void tap(const AccessibilityElementQuery& query, const TapOptions& options) override;
  using UIAutomation::drag;
  using UIAutomation::tap;
  void setValue(const std::string& value, const AccessibilityElementQuery& query) override;
  void wait(const AccessibilityElementQuery& query, double timeout, double pollInterval) override;
  void scroll(const AccessibilityElementQuery& query, AccessibilityScrollDirection direction) override;
  AXRect frame(const AccessibilityElementQuery& query) override;
  void drag(const AccessibilityElementQuery& from, const AccessibilityElementQuery& to,
            const DragOptions& options) override;
  std::unique_ptr<QuiescenceStream> quiescence(const AccessibilityElementQuery& query,
                                               const QuiescenceParameters& parameters) override;

 private:
  struct Found {
    std::shared_ptr<AXTranslationReference> reference;
    AccessibilityDocumentElement element;
  };
  AXRawTranslationReader reader(const std::optional<QZSimulatorControl::SimulatorAccessibilityTiming>& timing) const;
  /// The one element a point or marker names.
  Found element(const AccessibilityElementQuery& query, const AXKeySet& keys);
  std::shared_ptr<AXWritableElement> writable(const AccessibilityElementQuery& query);

  std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
  AXTranslationTransportKind kind_;
  std::shared_ptr<AXTranslationTransport> transport_;
  QZSimulatorControl::SimulatorAccessibilityTiming timing_;
  QZControlCore::LoggerPtr logger_;
  std::optional<std::string> udid_;
};

}  // namespace QZSimulatorAX

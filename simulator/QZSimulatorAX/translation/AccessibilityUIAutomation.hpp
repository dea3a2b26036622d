// The automation over the host's accessibility translator: every operation
// resolves the element its query names through the simulator's
// accessibility commands for its transport kind (SimulatorAccessibilityCommands.hpp),
// acts on that element through host-side accessibility calls (reads,
// presses, custom actions, scrolls, values) and closes it before it
// returns. A tap is an accessibility press, never a touch; drag is the one
// operation that sends HID input; quiescence is not offered.
#pragma once

#include <memory>

#include "QZSimulatorAX/automation/UIAutomation.hpp"
#include "QZSimulatorAX/automation/UIAutomationError.hpp"
#include "QZSimulatorAX/translation/AccessibilityElement.hpp"

namespace QZSimulatorAX {

class AccessibilityUIAutomation final : public UIAutomation {
 public:
  /// `bridge` is the backend "accessibility" (the simulator's accessibility
  /// service, else CoreSimulator's client); `coreSimulator` the backend
  /// "ax-coresimulator" (CoreSimulator's client only).
  AccessibilityUIAutomation(std::shared_ptr<QZSimulatorControl::Simulator> simulator,
                            AXTranslationTransportKind transport);

  UIAutomationBackend backend() const;
  UIAutomationBackendName backendName() const;

  AccessibilityElementsResponse describe(const AccessibilityElementQuery& query,
                                         const AccessibilityRequestOptions& options) override;
  /// Never absent: nothing at the point fails with noTranslationObject.
  std::optional<AccessibilityElementsResponse> hitTest(double x, double y,
                                                       const AccessibilityRequestOptions& options) override;
  void tap(const AccessibilityElementQuery& query, const TapOptions& options) override;
  void performCustomAction(const std::string& name, const AccessibilityElementQuery& query) override;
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
  /// The element with the read profile (the options' client type, timing
  /// and stall observer) or, without options, the action profile.
  std::unique_ptr<AccessibilityElement> lookUp(const AccessibilityElementQuery& query,
                                               const AccessibilityRequestOptions* readProfile = nullptr);
  /// Runs an operation with elementNotFound of the lookup or the element
  /// told as this backend's.
  template <class Operation>
  auto translatingNotFound(const AccessibilityElementQuery& query, Operation&& operation) -> decltype(operation());
  AccessibilityElementsResponse serialized(AccessibilityElement& element, const AccessibilityRequestOptions& options);

  std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
  AXTranslationTransportKind transport_;
};

}  // namespace QZSimulatorAX

/*
 * Maps the backend variant to a concrete automation object. The bridge case hands on its three
 * settings and the display, while the remaining cases share one translator class and differ only
 * in the transport kind given to it.
 */
#include "QZSimulatorAX/automation/UIAutomationFactory.hpp"

#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/translation/AccessibilityUIAutomation.hpp"

namespace QZSimulatorAX {

std::shared_ptr<UIAutomation> uiAutomation(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                           const UIAutomationBackend& backend,
                                           const QZControlCore::DisplaySelection& display) {
  if (auto bridge = std::get_if<UIAutomationBackend::AXBridge>(&backend.value))
    return AXBridgeUIAutomation::make(simulator, bridge->persistence, bridge->frontmostMethod, bridge->automationMode,
                                      display);
  // The translator automation is built without a display argument, so another selection has to be
  // refused here or it would be dropped silently.
  if (!(display == QZControlCore::DisplaySelection::active()))
    throw UIAutomationError::operationUnsupported(backend, "Selecting a display other than the active one");
  // Whatever is neither bridge nor Accessibility takes the coreSimulator transport, including an
  // alternative added to the variant later.
  auto kind = std::holds_alternative<UIAutomationBackend::Accessibility>(backend.value)
                  ? AXTranslationTransportKind::bridge
                  : AXTranslationTransportKind::coreSimulator;
  return std::make_shared<AccessibilityUIAutomation>(simulator, kind);
}

}  // namespace QZSimulatorAX

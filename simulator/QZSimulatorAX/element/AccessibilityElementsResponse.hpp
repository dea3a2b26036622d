// The result of every accessibility read (AccessibilityElementsResponse:
// elements, reports, provenance) and the AccessibilityDocument that
// "inspect" prints for the complete format; the printed bytes of a read in
// each output format (compact JSON, keys sorted).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorAX/automation/UIAutomationError.hpp"
#include "QZSimulatorAX/element/AccessibilityCoverage.hpp"
#include "QZSimulatorAX/element/AccessibilityDocumentElement.hpp"
#include "QZSimulatorAX/element/AccessibilityProfiling.hpp"
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"

namespace QZSimulatorAX {

struct AccessibilityDocument {
  std::vector<AccessibilityDocumentElement> elements;
  std::optional<AccessibilityModalInfo> modal;
  bool truncated = false;
  std::optional<AccessibilityScreenInfo> screen;
  std::optional<UIAutomationBackendName> backend;
  std::optional<AccessibilityTargetDescriptor> target;
  std::optional<AccessibilityProfile> profile;
  std::optional<AccessibilityCoverage> coverage;
  std::optional<AccessibilityInteractionSummary> interaction;
  std::optional<AccessibilityFrameSummary> frames;
  std::optional<AccessibilityAutomationState> automation;
  std::optional<AccessibilityNarrowing> narrowing;
  std::optional<AccessibilityClientReport> client;
};
nlohmann::json json(const AccessibilityDocument& document);

struct AccessibilityElementsResponse {
  AccessibilityElementPayload elements = AccessibilityElementPayload::empty();
  std::optional<AccessibilityProfile> profilingData;
  std::optional<AccessibilityCoverage> coverage;
  std::optional<AccessibilityModalInfo> modal;
  bool truncated = false;
  std::optional<AccessibilityScreenInfo> screen;
  std::optional<UIAutomationBackendName> backend;
  std::optional<AccessibilityTargetDescriptor> target;
  std::optional<AccessibilityAutomationState> automation;
  std::optional<AccessibilityNarrowing> narrowing;
  std::optional<AccessibilityClientReport> client;
  std::optional<AccessibilityTranslatorReadMetrics> translatorMetrics;

  /// Present arguments replace their fields; absent ones leave them.
  AccessibilityElementsResponse withProvenance(std::optional<UIAutomationBackendName> backend,
                                               std::optional<AccessibilityTargetDescriptor> target,
                                               std::optional<AccessibilityScreenInfo> screen,
                                               std::optional<bool> truncated) const;
  AccessibilityElementsResponse withClient(std::optional<AccessibilityClientReport> client) const;
  AccessibilityDocument document() const;
  std::string description() const;

  /// The printed bytes: the document for complete, else
  /// {"elements": the payload's legacy object}.
  std::string formattedOutputJSON(AccessibilityOutputFormat format) const;
  static std::string emptyOutputJSON(AccessibilityOutputFormat format, const UIAutomationBackend& backend,
                                     const AccessibilityTargetDescriptor& target);
};

}  // namespace QZSimulatorAX

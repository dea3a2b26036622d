/*
 * Assembles the result of a read and prints it in the requested format. For the complete format,
 * document normalizes the elements and computes summaries from them, and json writes the outcome.
 * Other formats skip the document and print only the payload's legacy object. The with methods
 * return changed copies, so a response can be completed step by step without altering the
 * original.
 */
#include "QZSimulatorAX/element/AccessibilityElementsResponse.hpp"

#include <nlohmann/json.hpp>

namespace QZSimulatorAX {

using Json = nlohmann::json;

namespace {
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? json(*v) : Json(nullptr);
}
}  // namespace

Json json(const AccessibilityDocument& d) {
  Json elements = Json::array();
  for (const auto& e : d.elements) elements.push_back(json(e));
  // Every key in this list is written even when its report is missing, with null in its place.
  Json out{
      {"elements", std::move(elements)}, {"modal", orNull(d.modal)},           {"truncated", d.truncated},
      {"screen", orNull(d.screen)},      {"backend", orNull(d.backend)},       {"target", orNull(d.target)},
      {"profile", orNull(d.profile)},    {"coverage", orNull(d.coverage)},     {"interaction", orNull(d.interaction)},
      {"frames", orNull(d.frames)},      {"automation", orNull(d.automation)}, {"narrowing", orNull(d.narrowing)}};
  // Unlike the keys above, client is left out entirely when there is no report.
  if (d.client) out["client"] = json(*d.client);
  return out;
}

AccessibilityElementsResponse AccessibilityElementsResponse::withProvenance(
    std::optional<UIAutomationBackendName> backend, std::optional<AccessibilityTargetDescriptor> target,
    std::optional<AccessibilityScreenInfo> screen, std::optional<bool> truncated) const {
  auto copy = *this;
  if (backend) copy.backend = backend;
  if (target) copy.target = std::move(target);
  if (screen) copy.screen = std::move(screen);
  // The test is for presence, not truth: passing false resets a flag that was true.
  if (truncated) copy.truncated = *truncated;
  return copy;
}

AccessibilityElementsResponse AccessibilityElementsResponse::withClient(
    std::optional<AccessibilityClientReport> client) const {
  auto copy = *this;
  // Assigned without a test, so passing nothing clears an earlier report, unlike in
  // withProvenance.
  copy.client = client;
  return copy;
}

AccessibilityDocument AccessibilityElementsResponse::document() const {
  AccessibilityDocument d;
  for (const auto& e : elements.elements()) d.elements.push_back(e.reportingChildren());
  // Both summaries read the list filled just above, so they must stay after the loop.
  d.interaction = AccessibilityInteractionSummary::of(d.elements);
  d.frames = AccessibilityFrameSummary::of(d.elements);
  d.modal = modal;
  d.truncated = truncated;
  d.screen = screen;
  d.backend = backend;
  d.target = target;
  d.profile = profilingData;
  d.coverage = coverage;
  d.automation = automation;
  d.narrowing = narrowing;
  d.client = client;
  return d;
}

// The elements appear only as a fixed type name, and a missing report prints as nil.
std::string AccessibilityElementsResponse::description() const {
  auto render = [](const auto& v) { return v ? json(*v).dump() : std::string("nil"); };
  return "<AccessibilityElementsResponse: elements=AccessibilityElementPayload, profiling=" + render(profilingData) +
         ", coverage=" + render(coverage) + ", modal=" + render(modal) + ">";
}

// Without an indent argument dump gives one compact line, and it throws if a string is not valid
// UTF-8. An empty payload in the other formats prints {"elements":null}.
std::string AccessibilityElementsResponse::formattedOutputJSON(AccessibilityOutputFormat format) const {
  if (format == AccessibilityOutputFormat::complete) return json(document()).dump();
  return Json{{"elements", elements.legacyObject()}}.dump();
}

// Goes through the normal formatting with a default response. The complete format shows an empty
// elements list with the backend and target; the others show neither of those two.
std::string AccessibilityElementsResponse::emptyOutputJSON(AccessibilityOutputFormat format,
                                                           const UIAutomationBackend& backend,
                                                           const AccessibilityTargetDescriptor& target) {
  AccessibilityElementsResponse response;
  response.backend = backend.name();
  response.target = target;
  return response.formattedOutputJSON(format);
}

}  // namespace QZSimulatorAX

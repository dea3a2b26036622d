/*
 * Condenses how a read or search ended into small values fit for a report. A failed read arrives
 * as an exception pointer and leaves as an outcome or nothing, a search's unmatched values are cut
 * to a bounded size, and a modal is copied into its own type and written as JSON. The stall
 * accessors read single numbers out of the optional host activity.
 */
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"

#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"

namespace QZSimulatorAX {

using QZSimulatorBridgeProtocol::rawValue;

AccessibilityModalInfo AccessibilityModalInfo::from(const QZSimulatorBridgeProtocol::BridgeAXModal& modal) {
  // Whatever is not app becomes system.
  return {modal.kind == QZSimulatorBridgeProtocol::BridgeAXModal::Kind::app ? Kind::app : Kind::system,
          modal.elementType, modal.label};
}

nlohmann::json json(const AccessibilityModalInfo& modal) {
  return {{"kind", rawValue(modal.kind)},
          {"element_type", modal.elementType},
          {"label", modal.label ? nlohmann::json(*modal.label) : nlohmann::json(nullptr)}};
}

// Rethrowing is how the stored exception's type is found out. The pointer must not be null, as
// std::rethrow_exception requires.
std::optional<AccessibilityReadOutcome> readOutcome(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AccessibilityError& e) {
    // An AccessibilityError without a silence, such as elementNotFound, leaves the handler and
    // ends at nullopt below: the error names no outcome.
    if (auto silence = e.silence()) {
      return std::holds_alternative<AccessibilityServiceSilence::Query>(silence->value)
                 ? AccessibilityReadOutcome::abortedDeadline
                 : AccessibilityReadOutcome::abortedUnanswered;
    }
  } catch (const QZControlCore::CancellationError&) {
    return AccessibilityReadOutcome::cancelled;
  } catch (...) {}
  return std::nullopt;
}

AccessibilitySearchDiagnostics AccessibilitySearchDiagnostics::make(std::vector<std::string> values, bool truncated,
                                                                    std::optional<std::string> readError) {
  // Starts from the caller's flag, which the cuts below can set but not clear.
  AccessibilitySearchDiagnostics d{{}, truncated, std::move(readError)};
  // With 60 values the last 10 go before any text is cut, so a long value among them costs
  // nothing.
  if (values.size() > maximumValues) {
    values.resize(maximumValues);
    d.truncated = true;
  }
  for (auto& value : values) {
    auto [kept, cut] = prefixCharacters(value, maximumCharacters);
    if (cut) d.truncated = true;
    d.unmatchedValues.push_back(std::move(kept));
  }
  return d;
}

namespace {
// Folds two layers of absence into one: no host activity at all and an activity lacking this
// number both give nullopt.
template <class Member>
std::optional<std::int64_t> activity(const std::optional<AXHostActivity>& a, Member member) {
  if (!a) return std::nullopt;
  return (*a).*member;
}
}  // namespace

std::optional<std::int64_t> AccessibilityStallObservation::userCPUMilliseconds() const {
  return activity(hostActivity, &AXHostActivity::userCPUMilliseconds);
}
std::optional<std::int64_t> AccessibilityStallObservation::activeSimulators() const {
  return activity(hostActivity, &AXHostActivity::activeSimulators);
}
std::optional<std::int64_t> AccessibilityStallObservation::ownSimulatorCPUMilliseconds() const {
  return activity(hostActivity, &AXHostActivity::ownSimulatorCPUMilliseconds);
}
std::optional<std::int64_t> AccessibilityStallObservation::otherSimulatorsCPUMilliseconds() const {
  return activity(hostActivity, &AXHostActivity::otherSimulatorsCPUMilliseconds);
}

}  // namespace QZSimulatorAX

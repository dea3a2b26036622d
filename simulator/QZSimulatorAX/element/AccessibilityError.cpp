/*
 * Turns each way an accessibility read or write can fail into an AccessibilityError with a Kind to
 * branch on and a finished text to show. The constructor is private, so callers come through these
 * factories. Each one composes its text first, because the text goes to the base class at
 * construction. serviceNotAnswering is the only factory that also fills the silence, elapsed and
 * behindAbandoned fields; readOutcome later reads the silence to tell a missed query deadline from
 * an unanswered request.
 */
#include "QZSimulatorAX/element/AccessibilityError.hpp"

#include <fmt/format.h>

#include "QZControlCore/runtime/Text.hpp"

namespace QZSimulatorAX {

using K = AccessibilityError::Kind;

// The operation lands in the middle of the sentence, so pass a bare verb: "press" gives "Cannot
// press a closed element".
AccessibilityError AccessibilityError::closedElement(const std::string& operation) {
  return {K::closedElement, "Cannot " + operation + " a closed element"};
}
AccessibilityError AccessibilityError::noStringValue(const std::string& key) {
  return {K::noStringValue, "No string value for key " + key};
}
// The caller joins the action names into one string. It is appended as it stands, so an empty
// string leaves the text ending after "Supported: ".
AccessibilityError AccessibilityError::pressUnsupported(const std::string& supportedActions) {
  return {K::pressUnsupported, "Element does not support pressing. Supported: " + supportedActions};
}
AccessibilityError AccessibilityError::customActionUnsupported(const std::string& name,
                                                               const std::string& supportedActions) {
  return {K::customActionUnsupported,
          "Element does not expose custom action '" + name + "'. Supported: " + supportedActions};
}
// The count is only reported here, not checked: 2 and "Delete" give "Element exposes 2 custom
// actions named 'Delete'; the action is ambiguous".
AccessibilityError AccessibilityError::customActionAmbiguous(const std::string& name, std::int64_t count) {
  return {K::customActionAmbiguous,
          "Element exposes " + std::to_string(count) + " custom actions named '" + name + "'; the action is ambiguous"};
}
AccessibilityError AccessibilityError::customActionFailed(const std::string& name) {
  return {K::customActionFailed, "Custom action '" + name + "' reported failure"};
}
// The search arguments are repeated in the text: key "label", value "Save" and depth 10 give
// "Element with label containing 'Save' not found within depth 10".
AccessibilityError AccessibilityError::elementNotFound(const std::string& key, const std::string& value,
                                                       std::uint64_t depth) {
  return {K::elementNotFound,
          "Element with " + key + " containing '" + value + "' not found within depth " + std::to_string(depth)};
}
AccessibilityError AccessibilityError::simulatorNotBooted(const std::string& description) {
  return {K::simulatorNotBooted, "Cannot run accessibility commands against " + description + " as it is not booted"};
}

// Two different limits can be missed, and the text names the right one. For a Request of kind
// "attribute" with a timeout of 2 and an elapsed time of 3.5 it reads "did not answer a attribute
// request within 2.0s, 3.5s into the read". behindAbandoned is stored on the error but does not
// appear in the text.
AccessibilityError AccessibilityError::serviceNotAnswering(AccessibilityServiceSilence silence, double elapsed,
                                                           std::int64_t behindAbandoned) {
  std::string text;
  if (auto q = std::get_if<AccessibilityServiceSilence::Query>(&silence.value))
    text = fmt::format(
        "The simulator's accessibility service did not answer within the query's {:.1f}s timeout, {:.1f}s into the "
        "read; retry the read.",
        q->timeout, elapsed);
  else {
    // The variant has two alternatives, so once get_if has ruled out Query this get finds a
    // Request.
    const auto& r = std::get<AccessibilityServiceSilence::Request>(silence.value);
    text = fmt::format(
        "The simulator's accessibility service did not answer a {} request within {:.1f}s, {:.1f}s into the read; "
        "retry the read.",
        r.kind, r.timeout, elapsed);
  }
  AccessibilityError error{K::serviceNotAnswering, std::move(text)};
  // Moved only now, because q and r above point into silence while the text is being formatted.
  error.silence_ = std::move(silence);
  error.elapsed_ = elapsed;
  error.behindAbandoned_ = behindAbandoned;
  return error;
}

// The text depends on what was asked for. No query means an element that was found earlier is
// gone; a point, a pid and the frontmost application each get their own explanation.
AccessibilityError AccessibilityError::noTranslationObject(const std::optional<AccessibilityElementQuery>& query) {
  if (!query) return {K::noTranslationObject, "The simulator's accessibility service no longer has this element"};
  // formatSeconds serves here as a plain number formatter for the coordinates; no time is
  // involved.
  if (auto p = std::get_if<AccessibilityElementQuery::Point>(&query->value))
    return {K::noTranslationObject, "No accessibility element at (" + QZControlCore::formatSeconds(p->x) + ", " +
                                        QZControlCore::formatSeconds(p->y) +
                                        "): the point may be off-screen or covered by a fullscreen dialog"};
  if (auto a = std::get_if<AccessibilityElementQuery::Application>(&query->value))
    return {K::noTranslationObject,
            "The simulator's accessibility service has no application with pid " + std::to_string(a->pid)};
  // Reached by whatever the two checks above did not take, so a new query alternative would get
  // this frontmost text until it has its own branch.
  return {K::noTranslationObject, "The simulator's accessibility service named no frontmost application"};
}

// A restart 2.5 seconds ago with old pid 412 gives "SpringBoard restarted 2.5 seconds ago" and
// "(pid 412)". The pid is that of the exited process, not of its successor.
AccessibilityError AccessibilityError::springBoardRestarting(std::int32_t exitedProcessIdentifier,
                                                             double restartedAgo) {
  return {K::springBoardRestarting,
          fmt::format("SpringBoard restarted {:.1f} seconds ago. The simulator's accessibility service still answers "
                      "for the SpringBoard that exited (pid {}) until it refreshes, which takes a few seconds; retry "
                      "the read.",
                      restartedAgo, exitedProcessIdentifier)};
}
AccessibilityError AccessibilityError::pressFailed() {
  return {K::pressFailed, "accessibilityPerformPress did not succeed"};
}
AccessibilityError AccessibilityError::accessibilityUnavailable() {
  return {K::accessibilityUnavailable,
          "-[SimDevice sendAccessibilityRequestAsync:completionQueue:completionHandler:] is not present on this host, "
          "you must install and/or use Xcode 12 to use accessibility."};
}
AccessibilityError AccessibilityError::dispatcherUnavailable() {
  return {K::dispatcherUnavailable, "Accessibility translation dispatcher is unavailable"};
}
// Unlike springBoardRestarting, this kind is not accepted by retryNothingWritten: the text asks
// for a boot or relaunch before the next try.
AccessibilityError AccessibilityError::springBoardNotRunning() {
  return {K::springBoardNotRunning,
          "SpringBoard is not running on the simulator, so there is no frontmost application to describe. "
          "Boot/relaunch the simulator (or restart SpringBoard) and retry."};
}

}  // namespace QZSimulatorAX

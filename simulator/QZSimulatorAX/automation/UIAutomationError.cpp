/*
 * Builds the texts of UIAutomationError and sorts failures into retry advice. The static factories
 * compose a sentence, mostly from the backend's display name, and store it with a Kind and the
 * backend. That Kind later decides the advice: UIAutomationError::retry() and the free retry()
 * overloads map each error to a UIAutomationRetry case, and verdict() and reason() project the
 * case onto two coarser scales. forError() is the entry for an exception of unknown type and
 * dispatches to these mappings. Nothing here keeps state between calls.
 */
#include "QZSimulatorAX/automation/UIAutomationError.hpp"

#include <cctype>

#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"

namespace QZSimulatorAX {

using QZControlCore::formatSeconds;
using K = UIAutomationError::Kind;
using R = UIAutomationRetry::Case;

namespace {

// Wraps the text in double quotes as it stands: quotes inside the value are not escaped, so the
// result is for reading and not for parsing.
std::string quoted(const std::string& v) { return "\"" + v + "\""; }

// Completes "the application …" in two messages: pid 42 gives "with pid 42", an absent pid gives
// "at that point".
std::string application(std::optional<std::int32_t> pid) {
  return pid ? "with pid " + std::to_string(*pid) : "at that point";
}

// Needs both the pid and the bundle id; with either missing it returns an empty string, which
// callers test to leave out the sentence and its separator.
std::string pidSentence(std::optional<std::int32_t> pid, const std::optional<std::string>& bundleID) {
  if (!pid || !bundleID) return {};
  return "Pid " + std::to_string(*pid) + " is " + *bundleID + ".";
}

}  // namespace

// The method and mode reach the result only through the three bridge names, which differ in
// persistence alone; for the other two names both arguments are dropped.
UIAutomationBackend UIAutomationBackend::resolved(UIAutomationBackendName name,
                                                  QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod method,
                                                  std::optional<bool> automationMode) {
  switch (name) {
    case UIAutomationBackendName::ax:
      return {Accessibility{}};
    case UIAutomationBackendName::axCoreSimulator:
      return {CoreSimulatorAccessibility{}};
    case UIAutomationBackendName::axBridgeOneShot:
      return axBridge(AXBridgePersistence::oneShot, method, automationMode);
    case UIAutomationBackendName::axBridgePersistent:
      return axBridge(AXBridgePersistence::shared, method, automationMode);
    case UIAutomationBackendName::axBridgeExclusive:
      return axBridge(AXBridgePersistence::exclusive, method, automationMode);
  }
  // Reached only by a name that no case above handles, which then selects the accessibility
  // backend.
  return {Accessibility{}};
}

// Inverse of resolved() as far as the name goes: the frontmost method and automation mode are not
// part of it, so two unequal bridge backends can share one name.
UIAutomationBackendName UIAutomationBackend::name() const {
  if (std::holds_alternative<Accessibility>(value)) return UIAutomationBackendName::ax;
  if (std::holds_alternative<CoreSimulatorAccessibility>(value)) return UIAutomationBackendName::axCoreSimulator;
  // The two checks above leave AXBridge as the only alternative, so this get cannot pick the wrong
  // one. A fourth alternative in the variant would need its own check before this line, or get
  // would throw std::bad_variant_access.
  switch (std::get<AXBridge>(value).persistence) {
    case AXBridgePersistence::oneShot:
      return UIAutomationBackendName::axBridgeOneShot;
    case AXBridgePersistence::shared:
      return UIAutomationBackendName::axBridgePersistent;
    case AXBridgePersistence::exclusive:
      return UIAutomationBackendName::axBridgeExclusive;
  }
  return UIAutomationBackendName::axBridgePersistent;
}

// All three bridge persistences share one display name, so error texts do not tell a one-shot
// bridge from a shared one; name() does.
std::string UIAutomationBackend::displayName() const {
  if (std::holds_alternative<Accessibility>(value)) return "The accessibility backend";
  if (std::holds_alternative<CoreSimulatorAccessibility>(value)) return "The ax-coresimulator backend";
  return "The axbridge backend";
}

std::string UIAutomationBackend::inlineName() const {
  auto name = displayName();
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values. Indexing the first letter relies on displayName() never being empty.
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Folds five cases into three verdicts: outcomeUnknown and willNotChange both take the default and
// become unsafe, as would a case added later without its own label.
UIAutomationRetry::Verdict UIAutomationRetry::verdict() const {
  switch (value) {
    case R::nothingWritten:
    case R::idempotent:
      return Verdict::safe;
    case R::rereadFirst:
      return Verdict::safeAfterReread;
    default:
      return Verdict::unsafe;
  }
}

// Cuts the same cases differently from verdict(): rereadFirst shares the reason nothingWritten but
// not its verdict. A moved element thus reports safeAfterReread with nothingWritten, while a
// missing one reports safe with the same reason.
UIAutomationRetry::Reason UIAutomationRetry::reason() const {
  switch (value) {
    case R::nothingWritten:
    case R::rereadFirst:
      return Reason::nothingWritten;
    case R::idempotent:
      return Reason::idempotent;
    case R::outcomeUnknown:
      return Reason::outcomeUnknown;
    default:
      return Reason::willNotChange;
  }
}

// Bridge kinds not listed fall to willNotChange, so a new kind is treated as not worth retrying
// until it is added here.
UIAutomationRetry retry(const QZSimulatorServices::AXBridgeError& error) {
  using BK = QZSimulatorServices::AXBridgeError::Kind;
  switch (error.kind()) {
    case BK::frontmostUnresolved:
    case BK::applicationUnavailable:
    case BK::applicationNotResponding:
    case BK::guestFailure:
    case BK::guestNotAnswering:
      return {R::nothingWritten};
    // A failed assertion also counts as nothing written, but the caller's expectation no longer
    // matches the element, so the advice is to read again before repeating the action.
    case BK::assertionFailed:
      return {R::rereadFirst};
    default:
      return {R::willNotChange};
  }
}

// Defined through retry() so that both agree on which bridge failures may pass. Adding a kind to
// the nothingWritten group there also makes it transient here; an assertion failure maps to
// rereadFirst and is therefore not transient.
bool isTransientDuringMarkerWait(const QZSimulatorServices::AXBridgeError& error) {
  return retry(error).value == R::nothingWritten;
}

// Unlike the bridge overload, this one can give no advice at all: an error that does not report
// nothingWritten yields nothing rather than willNotChange.
std::optional<UIAutomationRetry> retry(const AccessibilityError& error) {
  if (error.retryNothingWritten()) return UIAutomationRetry{R::nothingWritten};
  return std::nullopt;
}

// Rethrowing is how the dynamic type behind the pointer is recovered. The pointer must not be
// null, which std::rethrow_exception requires. No exception leaves this function by way of the
// rethrow, since the last handler takes whatever the others do not.
std::optional<UIAutomationRetry> UIAutomationRetry::forError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UIAutomationError& e) {
    return e.retry();
  } catch (const QZSimulatorServices::AXBridgeError& e) {
    return QZSimulatorAX::retry(e);
  } catch (const AccessibilityError& e) {
    return QZSimulatorAX::retry(e);
  } catch (...) {
    return std::nullopt;
  }
}

// Six kinds take the default: the two target requirements, the poll interval, the unsupported
// operation and the two traversal conflicts. They come from the request itself, so the same call
// would fail again.
UIAutomationRetry UIAutomationError::retry() const {
  switch (kind_) {
    case K::elementNotFound:
    case K::elementNotOnScreen:
    case K::frameUnavailable:
    case K::noElementAtPoint:
    case K::timedOut:
    case K::applicationUnavailable:
    case K::applicationNotResponding:
      return {R::nothingWritten};
    case K::valueMismatch:
    case K::elementMoved:
      return {R::rereadFirst};
    case K::writeUnconfirmed:
      // The only use of idempotent_: the write may have taken effect, so repeating it is advised
      // only when a second write does no harm.
      return {idempotent_ ? R::idempotent : R::outcomeUnknown};
    default:
      return {R::willNotChange};
  }
}

UIAutomationError UIAutomationError::elementNotFound(Backend b, const std::string& key, const std::string& value) {
  // The text is finished before b is moved into the error, because displayName() reads b. The
  // factories below that name the backend keep the same order.
  auto text = b.displayName() + " found no element whose " + key + " contains " + quoted(value);
  return {K::elementNotFound, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::elementNotOnScreen(Backend b, const std::string& key, const std::string& value) {
  auto text =
      b.displayName() + " matched an element whose " + key + " contains " + quoted(value) + ", but it is off-screen";
  return {K::elementNotOnScreen, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::frameUnavailable(Backend b, const AccessibilityElementQuery& query) {
  auto text = b.displayName() + " read " + query.description() + ", but the result had no frame";
  return {K::frameUnavailable, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::noElementAtPoint(Backend b, double x, double y) {
  auto text = b.displayName() + " found no element at (" + formatSeconds(x) + ", " + formatSeconds(y) + ")";
  return {K::noElementAtPoint, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::timedOut(Backend b, const std::string& key, const std::string& value,
                                              double timeout,
                                              std::optional<AccessibilitySearchDiagnostics> diagnostics) {
  auto text = b.displayName() + " timed out after " + formatSeconds(timeout) + "s waiting for an element whose " + key +
              " contains " + quoted(value);
  // Built as a named object because the constructor takes no diagnostics; they are attached
  // afterwards.
  UIAutomationError error{K::timedOut, std::move(b), std::move(text)};
  error.diagnostics_ = std::move(diagnostics);
  return error;
}
UIAutomationError UIAutomationError::markerRequired(Backend b, const std::string& operation) {
  return {K::markerRequired, std::move(b), operation + " requires a marker target, not a point or a whole-tree query"};
}
UIAutomationError UIAutomationError::pointOrMarkerRequired(Backend b, const std::string& operation) {
  return {K::pointOrMarkerRequired, std::move(b),
          operation + " requires a point or marker target, not a whole-tree query"};
}
UIAutomationError UIAutomationError::invalidPollInterval(Backend b, double pollInterval) {
  auto text = b.displayName() + " was given a negative poll interval (" + formatSeconds(pollInterval) +
              "s); it must be zero or positive";
  return {K::invalidPollInterval, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::operationUnsupported(Backend b, const std::string& operation) {
  // Puts the operation first and the backend mid-sentence, hence the lower-case name: "Custom
  // actions is not supported over the accessibility backend".
  auto text = operation + " is not supported over " + b.inlineName();
  return {K::operationUnsupported, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::applicationUnavailable(Backend b, std::optional<std::int32_t> pid,
                                                            std::optional<std::string> bundleID) {
  // With pid 42 and bundle id com.example.app, "Pid 42 is com.example.app." lands between the
  // cause and the advice. Without both, the two sentences simply follow each other.
  auto sentence = pidSentence(pid, bundleID);
  auto text = b.displayName() + " could not read the application " + application(pid) +
              ": it is not a running app, or its accessibility server has not started. " +
              (sentence.empty() ? "" : sentence + " ") +
              "If reads consistently return nothing, the app's accessibility server is likely not running: set "
              "ApplicationAccessibilityEnabled (com.apple.Accessibility) before the app launches — e.g. `xcrun "
              "simctl spawn <UDID> defaults write com.apple.Accessibility ApplicationAccessibilityEnabled -bool "
              "true` — then relaunch the app.";
  return {K::applicationUnavailable, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::applicationNotResponding(Backend b, std::optional<std::int32_t> pid,
                                                              std::optional<std::string> bundleID) {
  auto sentence = pidSentence(pid, bundleID);
  // Ends without a full stop when the pid or bundle id is absent; otherwise ". " joins the extra
  // sentence, which brings its own.
  auto text = "The application " + application(pid) +
              " did not respond to an accessibility request before it timed out" +
              (sentence.empty() ? "" : ". " + sentence);
  return {K::applicationNotResponding, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::valueMismatch(Backend b, const std::string& key, const std::string& expected,
                                                   const std::string& actual) {
  auto text = b.displayName() + " expected " + key + " to equal " + quoted(expected) + " before tapping, but it was " +
              quoted(actual);
  return {K::valueMismatch, std::move(b), std::move(text)};
}
UIAutomationError UIAutomationError::elementMoved(Backend b, const std::string& key, const std::string& value) {
  auto text = b.displayName() + " found an element whose " + key + " contains " + quoted(value) +
              ", but it moved before the write, so nothing was written";
  return {K::elementMoved, std::move(b), std::move(text)};
}
// The underlying text becomes the whole message, without the backend's name; the flag is kept for
// retry() and does not show in the text.
UIAutomationError UIAutomationError::writeUnconfirmed(Backend b, bool idempotent, const std::string& underlying) {
  return {K::writeUnconfirmed, std::move(b), underlying, idempotent};
}
UIAutomationError UIAutomationError::traversalCannotAnswer(Backend b, const std::string& traversal,
                                                           const std::vector<std::string>& keys) {
  std::string joined;
  // Puts the separator before every key but the first, so the keys "a", "b" and "c" give "a, b,
  // c".
  for (std::size_t i = 0; i < keys.size(); ++i) joined += (i ? ", " : "") + keys[i];
  return {K::traversalCannotAnswer, std::move(b),
          "the " + traversal + " traversal cannot read " + joined +
              "; drop --traversal to let the backend choose, or name view-hierarchy"};
}
UIAutomationError UIAutomationError::clientNeedsTranslatorVocabulary(Backend b, const std::string& traversal) {
  return {K::clientNeedsTranslatorVocabulary, std::move(b),
          "a client applies only to the semantic traversal: the " + traversal +
              " traversal reads XCTest's attributes and makes no translator request; drop --traversal to let the "
              "backend choose, or name semantic"};
}

}  // namespace QZSimulatorAX

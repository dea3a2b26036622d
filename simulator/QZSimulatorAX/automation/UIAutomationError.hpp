// The automation backends (UIAutomationBackend), the failures every backend
// reports (UIAutomationError) with their texts, and the retry advice for a
// failed action (UIAutomationRetry) over these, the bridge's and the
// accessibility service's errors.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"

namespace QZSimulatorServices {
// Declaring the class is enough, since this header only takes it by reference; the source file
// includes the full definition.
class AXBridgeError;
}

namespace QZSimulatorAX {

// Declared ahead for the same reason; code that catches it or calls its members needs its own
// header.
class AccessibilityError;

// Each value corresponds to one bridge name: oneShot to axBridgeOneShot, shared to
// axBridgePersistent and exclusive to axBridgeExclusive. A new value needs a case in both
// resolved() and name().
enum class AXBridgePersistence { oneShot, shared, exclusive };

// A value type: the variant says which backend it is, and only the bridge alternative carries
// settings. Errors hold a copy, so they stay valid after the automation that raised them is gone.
struct UIAutomationBackend {
  struct AXBridge {
    AXBridgePersistence persistence = AXBridgePersistence::shared;
    QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod frontmostMethod =
        QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod::centerPoint;
    // Three-valued: absent is distinct from false, and the two compare unequal.
    std::optional<bool> automationMode;
    bool operator==(const AXBridge&) const = default;
  };
  struct Accessibility {
    bool operator==(const Accessibility&) const = default;
  };
  struct CoreSimulatorAccessibility {
    bool operator==(const CoreSimulatorAccessibility&) const = default;
  };
  // AXBridge stands first, so a default-constructed backend is a shared bridge with the
  // centerPoint method and no automation mode.
  std::variant<AXBridge, Accessibility, CoreSimulatorAccessibility> value;

  static UIAutomationBackend axBridge(AXBridgePersistence persistence,
                                      QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod method,
                                      std::optional<bool> automationMode = std::nullopt) {
    return {AXBridge{persistence, method, automationMode}};
  }
  /// The backend a name selects; method and mode kept for the bridge only.
  static UIAutomationBackend resolved(UIAutomationBackendName name,
                                      QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod method,
                                      std::optional<bool> automationMode);
  UIAutomationBackendName name() const;
  /// "The axbridge backend", "The accessibility backend", "The ax-coresimulator backend".
  std::string displayName() const;
  /// The display name with a lower-case first letter.
  std::string inlineName() const;
  // Compares the settings as well as the alternative, so two bridges with different frontmost
  // methods are unequal. Compare name() when only the kind of backend matters.
  bool operator==(const UIAutomationBackend&) const = default;
};

// Stores one case, from which verdict() says whether to repeat the action and reason() says why.
// Both are computed on request, so they cannot disagree with the stored case.
struct UIAutomationRetry {
  // outcomeUnknown and willNotChange are both unsafe for different reasons: in the first the
  // action may already have happened, in the second a repeat would fail the same way.
  enum class Case { nothingWritten, idempotent, rereadFirst, outcomeUnknown, willNotChange };
  enum class Verdict { safe, safeAfterReread, unsafe };
  enum class Reason { nothingWritten, idempotent, outcomeUnknown, willNotChange };
  // Starts at the most cautious case, so advice that was never filled in reads as unsafe.
  Case value = Case::willNotChange;

  Verdict verdict() const;
  Reason reason() const;
  /// The advice for any error, in the order UIAutomationError,
  /// AXBridgeError, AccessibilityError; nothing for other errors.
  static std::optional<UIAutomationRetry> forError(std::exception_ptr error);
  bool operator==(const UIAutomationRetry&) const = default;
};
// Always gives advice, whereas the AccessibilityError overload may give none.
UIAutomationRetry retry(const QZSimulatorServices::AXBridgeError& error);
// True for failures that retry() classes as nothingWritten, such as an application that is not
// responding.
bool isTransientDuringMarkerWait(const QZSimulatorServices::AXBridgeError& error);
std::optional<UIAutomationRetry> retry(const AccessibilityError& error);

// Created only through the static factories, since the constructor is private; this keeps each
// Kind paired with its text. Callers should branch on kind() or retry() rather than on the
// message.
class UIAutomationError : public QZControlCore::ControlCoreError {
 public:
  // A kind added here gets willNotChange from retry() until it is listed there.
  enum class Kind {
    elementNotFound,
    elementNotOnScreen,
    frameUnavailable,
    noElementAtPoint,
    timedOut,
    markerRequired,
    pointOrMarkerRequired,
    invalidPollInterval,
    operationUnsupported,
    applicationUnavailable,
    applicationNotResponding,
    valueMismatch,
    elementMoved,
    writeUnconfirmed,
    traversalCannotAnswer,
    clientNeedsTranslatorVocabulary
  };
  using Backend = UIAutomationBackend;

  static UIAutomationError elementNotFound(Backend b, const std::string& key, const std::string& value);
  static UIAutomationError elementNotOnScreen(Backend b, const std::string& key, const std::string& value);
  static UIAutomationError frameUnavailable(Backend b, const AccessibilityElementQuery& query);
  static UIAutomationError noElementAtPoint(Backend b, double x, double y);
  // The only factory that fills diagnostics(); for errors from the others it is empty.
  static UIAutomationError timedOut(Backend b, const std::string& key, const std::string& value, double timeout,
                                    std::optional<AccessibilitySearchDiagnostics> diagnostics = std::nullopt);
  static UIAutomationError markerRequired(Backend b, const std::string& operation);
  static UIAutomationError pointOrMarkerRequired(Backend b, const std::string& operation);
  static UIAutomationError invalidPollInterval(Backend b, double pollInterval);
  static UIAutomationError operationUnsupported(Backend b, const std::string& operation);
  static UIAutomationError applicationUnavailable(Backend b, std::optional<std::int32_t> pid,
                                                  std::optional<std::string> bundleID);
  static UIAutomationError applicationNotResponding(Backend b, std::optional<std::int32_t> pid,
                                                    std::optional<std::string> bundleID);
  static UIAutomationError valueMismatch(Backend b, const std::string& key, const std::string& expected,
                                         const std::string& actual);
  static UIAutomationError elementMoved(Backend b, const std::string& key, const std::string& value);
  // Pass idempotent as true only if writing the same thing twice leaves the same result, because
  // retry() then declares a repeat safe.
  static UIAutomationError writeUnconfirmed(Backend b, bool idempotent, const std::string& underlying);
  static UIAutomationError traversalCannotAnswer(Backend b, const std::string& traversal,
                                                 const std::vector<std::string>& keys);
  static UIAutomationError clientNeedsTranslatorVocabulary(Backend b, const std::string& traversal);

  Kind kind() const { return kind_; }
  const Backend& backend() const { return backend_; }
  UIAutomationRetry retry() const;
  /// The last search's diagnostics of a timed-out wait (not in the text).
  const std::optional<AccessibilitySearchDiagnostics>& diagnostics() const { return diagnostics_; }

 private:
  // The idempotent flag defaults to false, and only writeUnconfirmed passes it; for the other
  // kinds it has no effect.
  UIAutomationError(Kind kind, Backend backend, std::string text, bool idempotent = false)
      : ControlCoreError(std::move(text)), kind_(kind), backend_(std::move(backend)), idempotent_(idempotent) {}
  Kind kind_;
  Backend backend_;
  bool idempotent_;
  std::optional<AccessibilitySearchDiagnostics> diagnostics_;
};

}  // namespace QZSimulatorAX

namespace QZSimulatorBridgeProtocol {
// One word per Verdict enumerator, in declaration order; reordering or extending the enum means
// changing this array with it.
template <>
struct Words<QZSimulatorAX::UIAutomationRetry::Verdict> {
  static constexpr auto values = std::to_array<std::string_view>({"safe", "safe_after_reread", "unsafe"});
};
// Follows the order of Reason, not of Case: rereadFirst has no word here because reason() reports
// it as nothingWritten.
template <>
struct Words<QZSimulatorAX::UIAutomationRetry::Reason> {
  static constexpr auto values =
      std::to_array<std::string_view>({"nothing_written", "idempotent", "outcome_unknown", "will_not_change"});
};
}  // namespace QZSimulatorBridgeProtocol

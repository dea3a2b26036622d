// The errors of accessibility reads and writes through the simulator's
// accessibility service, with their texts, and the time limit a silent
// service missed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"

namespace QZSimulatorAX {

// Records which time limit passed without an answer: that of a single request or that of the whole
// query. readOutcome maps Query to abortedDeadline and Request to abortedUnanswered. A
// default-constructed value holds an empty Request, the first alternative.
struct AccessibilityServiceSilence {
  struct Request {
    std::string kind;
    // Seconds, like the timeout of Query; both are printed with one decimal and an "s".
    double timeout = 0;
    bool operator==(const Request&) const = default;
  };
  struct Query {
    double timeout = 0;
    bool operator==(const Query&) const = default;
  };
  std::variant<Request, Query> value;
  bool operator==(const AccessibilityServiceSilence&) const = default;
};

// Can be caught as a ControlCoreError for its text alone, or by its own type when the handler
// needs the Kind or the silence details.
class AccessibilityError : public QZControlCore::ControlCoreError {
 public:
  enum class Kind {
    closedElement,
    noStringValue,
    pressUnsupported,
    customActionUnsupported,
    customActionAmbiguous,
    customActionFailed,
    elementNotFound,
    simulatorNotBooted,
    serviceNotAnswering,
    noTranslationObject,
    springBoardRestarting,
    pressFailed,
    accessibilityUnavailable,
    dispatcherUnavailable,
    springBoardNotRunning
  };

  static AccessibilityError closedElement(const std::string& operation);
  static AccessibilityError noStringValue(const std::string& key);
  static AccessibilityError pressUnsupported(const std::string& supportedActions);
  static AccessibilityError customActionUnsupported(const std::string& name, const std::string& supportedActions);
  static AccessibilityError customActionAmbiguous(const std::string& name, std::int64_t count);
  static AccessibilityError customActionFailed(const std::string& name);
  static AccessibilityError elementNotFound(const std::string& key, const std::string& value, std::uint64_t depth);
  static AccessibilityError simulatorNotBooted(const std::string& description);
  // Takes the silence by value and moves it into the error after the text has been built from it.
  static AccessibilityError serviceNotAnswering(AccessibilityServiceSilence silence, double elapsed,
                                                std::int64_t behindAbandoned);
  static AccessibilityError noTranslationObject(const std::optional<AccessibilityElementQuery>& query);
  static AccessibilityError springBoardRestarting(std::int32_t exitedProcessIdentifier, double restartedAgo);
  static AccessibilityError pressFailed();
  static AccessibilityError accessibilityUnavailable();
  static AccessibilityError dispatcherUnavailable();
  static AccessibilityError springBoardNotRunning();

  Kind kind() const { return kind_; }
  // Set for serviceNotAnswering and empty for the other kinds. Test it before using elapsed or
  // behindAbandoned, which stay 0 elsewhere and then carry no meaning.
  const std::optional<AccessibilityServiceSilence>& silence() const { return silence_; }
  double elapsed() const { return elapsed_; }
  std::int64_t behindAbandoned() const { return behindAbandoned_; }
  /// Safe to retry (nothing was written) for a silent service and a
  /// restarting SpringBoard.
  bool retryNothingWritten() const {
    // A kind belongs here only if the failure proves that nothing was written. pressFailed and
    // customActionFailed are left out, as they come from attempts to act.
    return kind_ == Kind::serviceNotAnswering || kind_ == Kind::springBoardRestarting;
  }

 private:
  // Private so that a kind and its text are paired in one place, the factories.
  AccessibilityError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::optional<AccessibilityServiceSilence> silence_;
  double elapsed_ = 0;
  std::int64_t behindAbandoned_ = 0;
};

}  // namespace QZSimulatorAX

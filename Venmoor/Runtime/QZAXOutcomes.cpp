/*
 * Turns accessibility error numbers into text and into the outcomes that callers branch on. The
 * functions that sort errors first pick out the numbers with a status of their own, -25216 for an
 * application that does not respond and -25215 for one that is unavailable, and pass what is left
 * to a general failure. A failed read keeps the caller's error object, while a failed hit-test or
 * write gets a reason built from QZAXErrorDescription along with the number.
 */
#include "Venmoor/Runtime/QZAXOutcomes.hpp"

#include <map>

namespace VenmoorRuntime {

std::string QZAXErrorDescription(std::int32_t error) {
  // Built on the first call and only read afterwards. -25204 gives "AX error -25204
  // (kAXErrorCannotComplete)", while a number outside the table, such as 7, gives just "AX error
  // 7".
  static const std::map<std::int32_t, const char*> names{{0, "kAXErrorSuccess"},
                                                         {-25200, "kAXErrorFailure"},
                                                         {-25201, "kAXErrorIllegalArgument"},
                                                         {-25202, "kAXErrorInvalidUIElement"},
                                                         {-25203, "kAXErrorInvalidUIElementObserver"},
                                                         {-25204, "kAXErrorCannotComplete"},
                                                         {-25205, "kAXErrorAttributeUnsupported"},
                                                         {-25206, "kAXErrorActionUnsupported"},
                                                         {-25207, "kAXErrorNotificationUnsupported"},
                                                         {-25208, "kAXErrorNotImplemented"},
                                                         {-25209, "kAXErrorNotificationAlreadyRegistered"},
                                                         {-25210, "kAXErrorNotificationNotRegistered"},
                                                         {-25211, "kAXErrorAPIDisabled"},
                                                         {-25212, "kAXErrorNoValue"},
                                                         {-25213, "kAXErrorParameterizedAttributeUnsupported"},
                                                         {-25214, "kAXErrorCalledOnNonMainThread"},
                                                         {-25215, "kAXErrorServerNotFound"},
                                                         {-25216, "kAXErrorIPCTimeout"}};
  auto found = names.find(error);
  auto text = "AX error " + std::to_string(error);
  return found == names.end() ? text : text + " (" + found->second + ")";
}

AXErrorObject QZAXMakeError(std::string domain, std::int64_t code, std::string description) {
  return AXErrorObject{std::move(domain), code, std::move(description), std::nullopt};
}

// Tests the optional axError, not the general code: an error without an accessibility number
// equals neither constant and ends as failed. The error object is kept in all three cases.
QZAXReadOutcome QZAXReadOutcome::failureForAttributeError(AXErrorObject error) {
  if (error.axError == -25216) return {applicationNotResponding, {}, std::move(error)};
  if (error.axError == -25215) return {applicationUnavailable, {}, std::move(error)};
  return makeFailed(std::move(error));
}

QZAXHitTestOutcome QZAXHitTestOutcome::failedWithAXError(std::int32_t error) {
  auto outcome = makeFailed("the hit-test failed with " + QZAXErrorDescription(error));
  // makeFailed fills in only the reason, so the number has to be added here for callers that read
  // axError.
  outcome.axError = error;
  return outcome;
}

// Success with an element must be tested first, because the next line takes any remaining 0 as
// empty. So (0, true) returns nothing, (0, false) and -25202 return empty, and -25200 returns
// failed with its number.
std::optional<QZAXHitTestOutcome> QZAXHitTestOutcome::outcomeForHitTestError(std::int32_t error, bool hasElement) {
  if (error == 0 && hasElement) return std::nullopt;
  if (error == 0 || error == -25202) return make(empty);
  if (error == -25216) return make(applicationNotResponding);
  if (error == -25215) return make(applicationUnavailable);
  return failedWithAXError(error);
}

QZAXWriteOutcome QZAXWriteOutcome::failedWithAXError(std::int32_t error) {
  return makeFailed("the accessibility runtime rejected the write with " + QZAXErrorDescription(error), error);
}

QZAXWriteOutcome QZAXWriteOutcome::outcomeForWriteError(std::int32_t error) {
  if (error == 0) return make(written);
  // These two outcomes carry the status alone; only the general failure below has a reason and a
  // number.
  if (error == -25216) return make(applicationNotResponding);
  if (error == -25215) return make(applicationUnavailable);
  return failedWithAXError(error);
}

QZAXWriteOutcome QZAXWriteOutcome::outcomeForPressError(std::int32_t error,
                                                        const std::function<QZAXWriteOutcome()>& fallback) {
  // The fallback is called here, before this returns, and only for -25200; its outcome is passed
  // on unchanged.
  return error == -25200 ? fallback() : outcomeForWriteError(error);
}

}  // namespace VenmoorRuntime

// The results of the accessibility runtime as small immutable outcomes whose
// status says what happened, the error of a guarded call (QZAXError), and
// the text of accessibility error numbers.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Venmoor/platform/AXValue.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::AXErrorObject;
using VenmoorPlatform::AXUIElementRef;
using VenmoorPlatform::AXValue;

/// "AX error N (name)" for the runtime's known numbers, else "AX error N".
std::string QZAXErrorDescription(std::int32_t error);

/// An error a client call answers instead of a value (an exception of the
/// platform turned into an error object, or a reason the runtime gave).
class QZAXError : public std::exception {
 public:
  explicit QZAXError(AXErrorObject error) : error_(std::move(error)) {}
  const AXErrorObject& error() const { return error_; }
  const std::string& description() const { return error_.description; }
  const char* what() const noexcept override { return error_.description.c_str(); }

 private:
  AXErrorObject error_;
};

/// An error object with the localized description.
AXErrorObject QZAXMakeError(std::string domain, std::int64_t code, std::string description);

struct QZAXReadOutcome {
  enum Status : unsigned { read = 0, applicationUnavailable = 1, applicationNotResponding = 2, failed = 3 };
  Status status = failed;
  std::optional<VenmoorPlatform::AXDictionary> attributes;
  std::optional<AXErrorObject> error;

  static QZAXReadOutcome makeRead(VenmoorPlatform::AXDictionary attributes) {
    return {read, std::move(attributes), {}};
  }
  static QZAXReadOutcome makeFailed(AXErrorObject error) { return {failed, {}, std::move(error)}; }
  /// Not responding for -25216, unavailable for -25215, failed otherwise.
  static QZAXReadOutcome failureForAttributeError(AXErrorObject error);
  /// The error's accessibility error number.
  std::optional<std::int32_t> axError() const { return error ? error->axError : std::nullopt; }
};

struct QZAXHitTestOutcome {
  enum Status : unsigned { hit = 0, empty = 1, applicationUnavailable = 2, applicationNotResponding = 3, failed = 4 };
  Status status = failed;
  AXUIElementRef element;
  std::int32_t owningProcessIdentifier = 0;
  std::optional<std::string> failureReason;
  std::optional<std::int32_t> axError;

  static QZAXHitTestOutcome makeHit(AXUIElementRef element, std::int32_t pid) {
    return {hit, std::move(element), pid, {}, {}};
  }
  static QZAXHitTestOutcome make(Status status) { return {status, nullptr, 0, {}, {}}; }
  static QZAXHitTestOutcome makeFailed(std::string reason) { return {failed, nullptr, 0, std::move(reason), {}}; }
  static QZAXHitTestOutcome failedWithAXError(std::int32_t error);
  /// Nothing for success with an element (the caller goes on).
  static std::optional<QZAXHitTestOutcome> outcomeForHitTestError(std::int32_t error, bool hasElement);
};

struct QZAXWriteOutcome {
  enum Status : unsigned {
    written = 0,
    empty = 1,
    assertionFailed = 2,
    applicationUnavailable = 3,
    applicationNotResponding = 4,
    failed = 5
  };
  Status status = failed;
  std::optional<std::string> failureReason;
  std::optional<std::int32_t> axError;

  static QZAXWriteOutcome make(Status status) { return {status, {}, {}}; }
  static QZAXWriteOutcome makeFailed(std::string reason, std::optional<std::int32_t> axError = std::nullopt) {
    return {failed, std::move(reason), axError};
  }
  static QZAXWriteOutcome assertion(std::string reason) { return {assertionFailed, std::move(reason), {}}; }
  static QZAXWriteOutcome failedWithAXError(std::int32_t error);
  static QZAXWriteOutcome outcomeForWriteError(std::int32_t error);
  /// A generic failure (-25200) takes the fallback's outcome.
  static QZAXWriteOutcome outcomeForPressError(std::int32_t error, const std::function<QZAXWriteOutcome()>& fallback);
};

struct QZAXFrontmostOutcome {
  enum Status : unsigned { resolved = 0, applicationUnavailable = 1, applicationNotResponding = 2, unresolved = 3 };
  Status status = unresolved;
  std::int32_t processIdentifier = 0;
  std::optional<std::string> failureReason;

  static QZAXFrontmostOutcome makeResolved(std::int32_t pid) { return {resolved, pid, {}}; }
  static QZAXFrontmostOutcome make(Status status, std::string reason) { return {status, 0, std::move(reason)}; }
};

struct QZAXDisplayIdentity {
  std::string uniqueID;
  std::uint32_t displayID = 0;
};

struct QZAXDisplayInventoryOutcome {
  enum Status : unsigned { available = 0, unavailable = 1, failed = 2 };
  Status status = failed;
  std::vector<QZAXDisplayIdentity> displays;
  std::optional<std::string> failureReason;
};

struct QZAXDeviceSettingOutcome {
  enum Status : unsigned { resolved = 0, unavailable = 1, failed = 2 };
  bool enabled = false;
  Status status = failed;
  std::optional<std::string> failureReason;
};

class QZAXDeviceSettingMonitor {
 public:
  virtual ~QZAXDeviceSettingMonitor() = default;
  virtual void invalidate() = 0;
};

struct QZAXDeviceSettingMonitorOutcome {
  enum Status : unsigned { resolved = 0, unavailable = 1, failed = 2 };
  Status status = failed;
  std::shared_ptr<QZAXDeviceSettingMonitor> monitor;
  std::optional<std::string> failureReason;
};

}  // namespace VenmoorRuntime

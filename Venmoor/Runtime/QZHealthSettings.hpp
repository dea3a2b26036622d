// The guest's client of HealthKit's authorization store (HKAuthorizationStore,
// found by name once HealthKit is opened by path): seeding a request for
// types on an app's behalf, writing a status per type, resetting and listing
// an app's records. Each store call completes asynchronously and is awaited
// for at most 5 seconds; a platform exception inside HealthKit is thrown as
// QZHealthSettingsException.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VenmoorRuntime {

/// Domain "QZHealthSettingsException", code 1; the text is the exception's
/// reason.
class QZHealthSettingsException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QZHealthOperationResult {
  bool success = false;
  std::uint64_t status = 0;  ///< 0 completed, 1 the wait timed out
  std::optional<std::string> operationError;
  bool hasError() const { return operationError.has_value(); }
};

struct QZHealthAuthorizationRecord {
  std::optional<std::string> identifier;
  std::optional<bool> sharingAuthorizationAllowed, readingAuthorizationAllowed;
};

struct QZHealthRecordsResult : QZHealthOperationResult {
  std::vector<QZHealthAuthorizationRecord> records;
};

/// The chosen HealthKit types, each once, in the order first resolved.
class QZHealthTypeSelection {
 public:
  /// Whether a type class's factory knows the identifier (adding it).
  bool resolveIdentifier(const std::string& identifier);
  bool isEmpty() const { return types_.empty(); }
  const std::vector<std::string>& types() const { return types_; }

 private:
  std::vector<std::string> types_;
};

class QZHealthSettingsClient {
 public:
  /// Nothing when HealthKit, HKHealthStore or HKAuthorizationStore is missing (logged).
  static std::unique_ptr<QZHealthSettingsClient> liveClient();

  QZHealthOperationResult seedAuthorization(const std::string& bundleID, const QZHealthTypeSelection& selection);
  /// Nothing when the store declares no known status-writing method.
  std::optional<QZHealthOperationResult> setAuthorization(const std::string& bundleID,
                                                          const QZHealthTypeSelection& selection, unsigned status);
  QZHealthOperationResult clearAuthorization(const std::string& bundleID);
  QZHealthRecordsResult fetchRecords(const std::string& bundleID);
};

}  // namespace VenmoorRuntime

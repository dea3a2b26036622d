/*
 * Turns HealthKit's callback-style authorization calls into blocking ones that return a result
 * struct. A selection first gathers identifiers HealthKit knows; the client then hands them to the
 * store, and each store call waits on a shared one-shot completion until the callback comes or the
 * time runs out. Callers have three endings to tell apart: status 0 when the callback came, status
 * 1 when the wait ended first, and a thrown QZHealthSettingsException. The client keeps no state
 * between calls.
 */
#include "Venmoor/Runtime/QZHealthSettings.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "Venmoor/platform/HealthKit.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

namespace {

namespace HK = VenmoorPlatform::HealthKit;
using VenmoorPlatform::platformMissing;
using VenmoorPlatform::systemLog;

// The first result a completion delivers; waited for at most 5 seconds. A
// completion that comes after the wait still stores its result, unread.
template <class T>
class QZHealthCompletion {
 public:
  void completeWithResult(T result) {
    std::lock_guard guard(lock_);
    if (result_) return;
    result_ = std::move(result);
    signalled_.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock guard(lock_);
    // The predicate is checked under the lock before sleeping, so a callback that ran before
    // wait() began is not missed and the call returns at once. It also guards against spurious
    // wakeups.
    signalled_.wait_for(guard, std::chrono::seconds(5), [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex lock_;
  std::condition_variable signalled_;
  std::optional<T> result_;
};

/// The exception guard around every call into HealthKit: a raised platform
/// exception is logged and thrown as QZHealthSettingsException.
template <class F>
auto performHealthOperation(F&& call) -> decltype(call()) {
  // PlatformException alone is translated; another exception type passes through unlogged and
  // unchanged.
  try {
    return call();
  } catch (const VenmoorPlatform::PlatformException& raised) {
    systemLog(std::string("[Health] Command raised: ") + raised.what());
    throw QZHealthSettingsException(raised.reasonOrName());
  }
}

// Status 1 with no error text sets a timeout apart from a refusal, which has success false but
// status 0.
QZHealthOperationResult timedOut() { return QZHealthOperationResult{false, 1, std::nullopt}; }

QZHealthOperationResult await(const std::function<void(HK::Completion)>& call) {
  return performHealthOperation([&] {
    // The callback holds its own share of the completion because it may run after this frame has
    // returned. If it comes after 6 seconds, the caller already got timedOut() at 5, and the late
    // result lands in an object that is still alive.
    auto completion = std::make_shared<QZHealthCompletion<QZHealthOperationResult>>();
    call([completion](bool success, std::optional<std::string> error) {
      completion->completeWithResult(QZHealthOperationResult{success, 0, std::move(error)});
    });
    return completion->wait().value_or(timedOut());
  });
}

}  // namespace

bool QZHealthTypeSelection::resolveIdentifier(const std::string& identifier) {
  for (const char* type :
       {"HKQuantityType", "HKCategoryType", "HKCharacteristicType", "HKCorrelationType", "HKDocumentType"}) {
    // A type class the platform lacks is skipped, not treated as an error, and the first class
    // that knows the identifier ends the search.
    if (platformMissing(type) || !HK::knownType(type, identifier)) continue;
    // A repeated identifier still returns true but is not added again: resolving the same one
    // twice leaves a single entry.
    if (std::find(types_.begin(), types_.end(), identifier) == types_.end()) types_.push_back(identifier);
    return true;
  }
  return false;
}

std::unique_ptr<QZHealthSettingsClient> QZHealthSettingsClient::liveClient() {
  if (platformMissing(HK::frameworkPath)) {
    systemLog(std::string("[Health] Failed to load HealthKit.framework: dlopen(") + HK::frameworkPath +
              ", 2): image not found");
    return nullptr;
  }
  if (platformMissing("HKHealthStore")) {
    systemLog("[Health] HKHealthStore class not found");
    return nullptr;
  }
  if (platformMissing("HKAuthorizationStore")) {
    systemLog("[Health] HKAuthorizationStore class not found");
    return nullptr;
  }
  try {
    // The store made here is discarded; the call is a probe, so that a store that raises on
    // creation gives no client instead of failing later. The guard has already logged the reason.
    performHealthOperation(HK::makeAuthorizationStore);
  } catch (const QZHealthSettingsException&) {
    return nullptr;
  }
  return std::make_unique<QZHealthSettingsClient>();
}

QZHealthOperationResult QZHealthSettingsClient::seedAuthorization(const std::string& bundleID,
                                                                  const QZHealthTypeSelection& selection) {
  return await([&](HK::Completion done) { HK::setRequestedAuthorization(bundleID, selection.types(), done); });
}

std::optional<QZHealthOperationResult> QZHealthSettingsClient::setAuthorization(const std::string& bundleID,
                                                                                const QZHealthTypeSelection& selection,
                                                                                unsigned status) {
  // Checked before anything is sent, so an empty optional means no change was requested, unlike a
  // result with success false.
  if (!HK::hasStatusWriter()) return std::nullopt;
  std::map<std::string, unsigned> statuses;
  // The same status goes to each selected type: two types with status 1 give two entries of 1. An
  // empty selection gives an empty map, which is still sent.
  for (const auto& type : selection.types()) statuses[type] = status;
  return await([&](HK::Completion done) { HK::setAuthorizationStatuses(bundleID, statuses, done); });
}

QZHealthOperationResult QZHealthSettingsClient::clearAuthorization(const std::string& bundleID) {
  return await([&](HK::Completion done) { HK::resetAuthorization(bundleID, done); });
}

QZHealthRecordsResult QZHealthSettingsClient::fetchRecords(const std::string& bundleID) {
  auto completion = std::make_shared<QZHealthCompletion<QZHealthRecordsResult>>();
  // The guard covers starting the fetch; the wait comes after it, on a completion shared with the
  // callback for the same lifetime reason as in await.
  performHealthOperation([&] {
    HK::fetchAuthorizationRecords(
        bundleID, [completion](std::vector<HK::Record> records, std::optional<std::string> error) {
          QZHealthRecordsResult result;
          // An error does not discard the records: whatever the callback delivered is passed on
          // beside the error text.
          result.operationError = std::move(error);
          for (auto& record : records)
            result.records.push_back({std::move(record.identifier), record.sharingAllowed, record.readingAllowed});
          completion->completeWithResult(std::move(result));
        });
  });
  if (auto result = completion->wait()) return *result;
  // The same shape as timedOut(), with an empty record list; status is what tells it from an app
  // that has no records.
  QZHealthRecordsResult none;
  none.status = 1;
  return none;
}

}  // namespace VenmoorRuntime

/*
 * Keeps each app's requested types and written statuses in a JSON file. The store calls first
 * raise if told to, on the caller's thread, and then hand their work to later, which runs the file
 * access and the completion on a new detached thread. Two calls made in a row may therefore finish
 * in either order. Writers go through updateStore and report its false result as one fixed error
 * text.
 */
#include "Venmoor/platform/HealthKit.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Venmoor/platform/ServiceStore.hpp"

namespace VenmoorPlatform::HealthKit {

namespace {

const char* storeFile = "health.json";

// The file is read on each call, so a changed knob counts from the next call on. A missing entry,
// a value that is not a boolean, or an unreadable store counts as false.
bool knob(const char* name) {
  auto store = readStore(storeFile).value_or(nlohmann::json::object());
  auto found = store.find(name);
  return found != store.end() && found->is_boolean() && found->get<bool>();
}

// Runs the store's work and its completion on a thread of its own.
void later(std::function<void()> work) {
  // Checked before the thread starts, so with the knob set the work is dropped along with the
  // completion and nothing is written.
  if (knob("neverCompletes")) return;
  // Nobody can wait for a detached thread, so the work must own all it uses; the callers capture
  // by copy for that reason.
  std::thread(std::move(work)).detach();
}

const char* writeFailure = "The authorization store could not be written";

}  // namespace

bool knownType(const std::string& className, const std::string& identifier) {
  static const std::map<std::string, std::set<std::string>> types{
      {"HKQuantityType",
       {"HKQuantityTypeIdentifierStepCount", "HKQuantityTypeIdentifierHeartRate",
        "HKQuantityTypeIdentifierActiveEnergyBurned", "HKQuantityTypeIdentifierDistanceWalkingRunning",
        "HKQuantityTypeIdentifierBodyMass", "HKQuantityTypeIdentifierHeight",
        "HKQuantityTypeIdentifierBasalEnergyBurned", "HKQuantityTypeIdentifierFlightsClimbed",
        "HKQuantityTypeIdentifierRestingHeartRate", "HKQuantityTypeIdentifierOxygenSaturation"}},
      {"HKCategoryType",
       {"HKCategoryTypeIdentifierSleepAnalysis", "HKCategoryTypeIdentifierMindfulSession",
        "HKCategoryTypeIdentifierAppleStandHour"}},
      {"HKCharacteristicType",
       {"HKCharacteristicTypeIdentifierBiologicalSex", "HKCharacteristicTypeIdentifierDateOfBirth",
        "HKCharacteristicTypeIdentifierBloodType"}},
      {"HKCorrelationType", {"HKCorrelationTypeIdentifierBloodPressure", "HKCorrelationTypeIdentifierFood"}},
      {"HKDocumentType", {"HKDocumentTypeIdentifierCDA"}}};
  // An identifier counts only under its own class: HKQuantityTypeIdentifierHeight is known to
  // HKQuantityType but not to HKCategoryType.
  auto found = types.find(className);
  return found != types.end() && found->second.contains(identifier);
}

void makeAuthorizationStore() { raiseWhenAsked(storeFile, "initWithHealthStore:"); }

void setRequestedAuthorization(const std::string& bundleID, const std::vector<std::string>& types,
                               Completion completion) {
  raiseWhenAsked(storeFile, "setRequestedAuthorizationForBundleIdentifier:shareTypes:readTypes:completion:");
  later([=] {
    bool ok = updateStore(storeFile, [&](nlohmann::json& store) {
      // Indexing creates the app's object and a null entry when they are absent, and the null then
      // becomes an empty array.
      auto& requested = store[bundleID]["requested"];
      if (!requested.is_array()) requested = nlohmann::json::array();
      for (const auto& type : types) {
        // Types already listed keep their place: a stored [A] with a request for A and B becomes
        // [A, B].
        if (std::find(requested.begin(), requested.end(), type) == requested.end()) requested.push_back(type);
      }
    });
    completion(ok, ok ? std::nullopt : std::optional<std::string>(writeFailure));
  });
}

bool hasStatusWriter() { return !knob("noStatusWriter"); }

void setAuthorizationStatuses(const std::string& bundleID, const std::map<std::string, unsigned>& statuses,
                              Completion completion) {
  raiseWhenAsked(storeFile,
                 "setAuthorizationStatuses:authorizationModes:modeInfos:forBundleIdentifier:options:completion:");
  later([=] {
    bool ok = updateStore(storeFile, [&](nlohmann::json& store) {
      // Only the types given are overwritten; statuses of other types and the requested list stay.
      for (const auto& [type, status] : statuses) store[bundleID]["statuses"][type] = status;
    });
    completion(ok, ok ? std::nullopt : std::optional<std::string>(writeFailure));
  });
}

void resetAuthorization(const std::string& bundleID, Completion completion) {
  raiseWhenAsked(storeFile, "resetAuthorizationStatusForBundleIdentifier:completion:");
  later([=] {
    // Drops the app's whole entry, requested types as well as statuses.
    bool ok = updateStore(storeFile, [&](nlohmann::json& store) { store.erase(bundleID); });
    completion(ok, ok ? std::nullopt : std::optional<std::string>(writeFailure));
  });
}

void fetchAuthorizationRecords(const std::string& bundleID,
                               std::function<void(std::vector<Record>, std::optional<std::string>)> completion) {
  raiseWhenAsked(storeFile, "fetchAuthorizationRecordsForBundleIdentifier:completion:");
  later([=] {
    auto store = readStore(storeFile);
    if (!store) return completion({}, "The authorization store cannot be read");
    std::vector<Record> records;
    // An app with no entry, or with no statuses, is not a failure: it gets an empty list and no
    // error.
    auto app = store->find(bundleID);
    if (app != store->end() && app->is_object()) {
      auto statuses = app->find("statuses");
      if (statuses != app->end() && statuses->is_object()) {
        for (const auto& [type, status] : statuses->items()) {
          // The one status sets both flags: 101 gives true for sharing and reading, while 104 or a
          // value that is not a number gives false for both.
          bool granted = status.is_number() && status.get<unsigned>() == 101;
          records.push_back({type, granted, granted});
        }
      }
    }
    completion(std::move(records), std::nullopt);
  });
}

}  // namespace VenmoorPlatform::HealthKit

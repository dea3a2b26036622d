// HealthKit's authorization store on the simulated device:
// platform/health.json, one object per bundle identifier with the types an
// app asked for ("requested") and the status written for each type
// ("statuses": type -> 101 granted, 104 denied). Calls complete on a thread
// of the store's own, like HealthKit's queues. Knobs in the same file:
// "neverCompletes": true (no completion is ever called) and
// "noStatusWriter": true (the store declares no setAuthorizationStatuses:
// method), "raises" (ServiceStore.hpp; initWithHealthStore: and the store
// calls by selector).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VenmoorPlatform::HealthKit {

inline constexpr const char* frameworkPath = "/System/Library/Frameworks/HealthKit.framework/HealthKit";

/// The factory of `className` knows the identifier.
bool knownType(const std::string& className, const std::string& identifier);

using Completion = std::function<void(bool success, std::optional<std::string> error)>;
struct Record {
  std::string identifier;
  std::optional<bool> sharingAllowed, readingAllowed;
};

/// HKAuthorizationStore's initWithHealthStore:.
void makeAuthorizationStore();
void setRequestedAuthorization(const std::string& bundleID, const std::vector<std::string>& types,
                               Completion completion);
bool hasStatusWriter();
void setAuthorizationStatuses(const std::string& bundleID, const std::map<std::string, unsigned>& statuses,
                              Completion completion);
void resetAuthorization(const std::string& bundleID, Completion completion);
void fetchAuthorizationRecords(const std::string& bundleID,
                               std::function<void(std::vector<Record>, std::optional<std::string>)> completion);

}  // namespace VenmoorPlatform::HealthKit

// Health authorization of an app: "approve" and "revoke" seed a request for
// the types on the app's behalf and write a status for each (101 granted,
// 104 denied); "clear" resets the app, "list" reports its records. Without
// type identifiers "approve" and "revoke" apply to five default types, which
// the answer names among its resolved types and the log line lists.
#include <iostream>

#include "Venmoor/Runtime/QZHealthSettings.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

using QZSimulatorBridgeProtocol::BridgeHealthAnswer;
using QZSimulatorBridgeProtocol::BridgeHealthRecord;
using VenmoorPlatform::systemLog;
using namespace VenmoorRuntime;

// These go through the same resolution as identifiers named by the caller, so one that does not
// resolve is skipped and reported like any other.
const std::vector<std::string> defaultTypes{"HKQuantityTypeIdentifierStepCount", "HKQuantityTypeIdentifierHeartRate",
                                            "HKQuantityTypeIdentifierActiveEnergyBurned",
                                            "HKQuantityTypeIdentifierDistanceWalkingRunning",
                                            "HKQuantityTypeIdentifierBodyMass"};

std::int32_t fail(BridgeOutput* output, const std::string& text) {
  if (output) output->failure(text);
  return 1;
}

// Gives the answer to the output if there is one, otherwise prints it as one line. An answer that
// cannot be encoded still prints a line, "(null)". The exit status is left to the callers.
void printHealthJSON(const BridgeHealthAnswer& answer, BridgeOutput* output) {
  if (output) {
    output->write(BridgeAnswer{answer});
    return;
  }
  std::string line;
  try {
    line = BridgeAnswer{answer}.jsonLine();
  } catch (const std::exception&) {
    line = "(null)";
  }
  std::cout << line << std::endl;
}

// Works in three steps: resolve the identifiers into a selection, seed the request for that
// selection, then write `statusCode` for it. The action is passed both as an enumerator for the
// answers and as a word for the log and the fallback error.
std::int32_t setAction(QZHealthSettingsClient& client, const std::string& bundleID,
                       const std::vector<std::string>& typeIdentifiers, unsigned statusCode,
                       BridgeHealthAnswer::WriteAction action, const std::string& actionName, BridgeOutput* output) {
  const auto& identifiers = typeIdentifiers.empty() ? defaultTypes : typeIdentifiers;
  if (typeIdentifiers.empty()) {
    std::string names;
    for (const auto& type : defaultTypes) names += (names.empty() ? "" : ", ") + type;
    systemLog("[Health] No types named for " + actionName + "; applying it to the default types: " + names);
  }
  QZHealthTypeSelection selection;
  std::vector<std::string> resolved, unresolved;
  // An unresolved identifier does not stop the others. With one known and one unknown name, the
  // request goes on for the known one, and the answer reports one in each list.
  for (const auto& identifier : identifiers) {
    if (selection.resolveIdentifier(identifier)) {
      resolved.push_back(identifier);
    } else {
      systemLog("[Health] Skipping unresolved HK type identifier: " + identifier);
      unresolved.push_back(identifier);
    }
  }
  // With an empty selection there is nothing to seed or write, so the function leaves before it
  // asks the client to change anything.
  if (selection.isEmpty()) {
    printHealthJSON(BridgeHealthAnswer::nothingResolved(action, bundleID, unresolved), output);
    return fail(output, BridgeHealthAnswer::nothingResolvedError);
  }
  // The seed comes before the write, because the statuses are written for the types it requests.
  // Apart from the timeout case below, a failed seed does not end the action: the write is still
  // tried and the failure counts in `ok`.
  auto seed = client.seedAuthorization(bundleID, selection);
  // The timed-out answer takes the wider Action enumeration, which also covers clear and list, so
  // the WriteAction has to be translated for it.
  auto actionWord = action == BridgeHealthAnswer::WriteAction::approve ? BridgeHealthAnswer::Action::approve
                                                                       : BridgeHealthAnswer::Action::revoke;
  // Status 1 is the timeout. It gets its own answer only when there is an output; without one, the
  // result continues down the ordinary path.
  if (output && seed.status == 1) {
    printHealthJSON(BridgeHealthAnswer::timedOut(actionWord, bundleID, "Health seed timed out"), output);
    return fail(output, "Health seed timed out");
  }
  auto write = client.setAuthorization(bundleID, selection, statusCode);
  // An empty result differs from a failed write: it is answered as a missing authorization
  // spelling, together with the types that had been resolved.
  if (!write) {
    printHealthJSON(BridgeHealthAnswer::noAuthorizationSpelling(action, bundleID, resolved, unresolved), output);
    return fail(output, BridgeHealthAnswer::noAuthorizationSpellingError);
  }
  if (output && write->status == 1) {
    printHealthJSON(BridgeHealthAnswer::timedOut(actionWord, bundleID, "Health authorization write timed out"), output);
    return fail(output, "Health authorization write timed out");
  }
  // Both steps must succeed. The answer is sent before the exit status is chosen, so a failed
  // action delivers the two operation errors as well as the failure text.
  bool ok = seed.success && write->success;
  printHealthJSON(
      BridgeHealthAnswer::write(action, bundleID, ok, resolved, unresolved, seed.operationError, write->operationError),
      output);
  if (ok) return 0;
  // The write's error takes precedence over the seed's, and the generic text is used when neither
  // has one. If the seed failed with an error and the write succeeded without one, the seed's
  // error is reported.
  return fail(output, write->operationError.value_or(seed.operationError.value_or("Health " + actionName + " failed")));
}

// Needs no type selection, since the reset concerns the whole app. The answer goes out on success
// and on failure alike; the failure text is added only for the latter.
std::int32_t clearAction(QZHealthSettingsClient& client, const std::string& bundleID, BridgeOutput* output) {
  auto result = client.clearAuthorization(bundleID);
  if (output && result.status == 1) {
    printHealthJSON(BridgeHealthAnswer::timedOut(BridgeHealthAnswer::Action::clear, bundleID, "Health clear timed out"),
                    output);
    return fail(output, "Health clear timed out");
  }
  printHealthJSON(BridgeHealthAnswer::clear(bundleID, result.success, result.operationError), output);
  if (result.success) return 0;
  return fail(output, result.operationError.value_or("Health clear failed"));
}

// Success is judged by hasError() and not by the number of records, so an app without records
// gives an empty list and status 0.
std::int32_t listAction(QZHealthSettingsClient& client, const std::string& bundleID, BridgeOutput* output) {
  auto result = client.fetchRecords(bundleID);
  if (output && result.status == 1) {
    printHealthJSON(BridgeHealthAnswer::timedOut(BridgeHealthAnswer::Action::list, bundleID, "Health list timed out"),
                    output);
    return fail(output, "Health list timed out");
  }
  // The client's records are copied in their order into the protocol's own record type. They are
  // included in the answer even when the fetch reports an error.
  std::vector<BridgeHealthRecord> records;
  for (const auto& record : result.records)
    records.push_back({record.identifier, record.sharingAuthorizationAllowed, record.readingAuthorizationAllowed});
  printHealthJSON(BridgeHealthAnswer::list(bundleID, !result.hasError(), result.operationError, records), output);
  if (!result.hasError()) return 0;
  return fail(output, result.operationError.value_or("Health list failed"));
}

}  // namespace

std::int32_t healthAction(const std::string& action, const std::optional<std::string>& bundleID,
                          const std::vector<std::string>& typeIDs, BridgeOutput* output) {
  // The client is obtained before the arguments are looked at, so an unavailable API is reported
  // ahead of a missing bundle identifier, and that ahead of an unknown action.
  auto client = QZHealthSettingsClient::liveClient();
  if (!client) return fail(output, "The Health authorization private API is unavailable");
  if (!bundleID) {
    systemLog("[Health] bundleID is required for action '" + action + "'");
    return fail(output, "Health requires a bundle identifier");
  }
  if (action == "list") return listAction(*client, *bundleID, output);
  if (action == "clear") return clearAction(*client, *bundleID, output);
  if (action == "approve")
    return setAction(*client, *bundleID, typeIDs, 101, BridgeHealthAnswer::WriteAction::approve, "approve", output);
  if (action == "revoke")
    return setAction(*client, *bundleID, typeIDs, 104, BridgeHealthAnswer::WriteAction::revoke, "revoke", output);
  systemLog("[Health] Unknown action '" + action + "'. Supported: list, clear, approve, revoke");
  return fail(output, "Unknown Health action: " + action);
}

}  // namespace VenmoorSupport

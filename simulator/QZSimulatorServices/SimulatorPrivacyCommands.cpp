/*
 * Grants and revokes app permissions on a simulator and edits its list of approved URL schemes.
 * Both service entry points check their input and pass to update(), which works on a shrinking
 * copy of the requested set: each mechanism removes the services it takes, and whatever remains at
 * the end is reported as unhandled. The order of the steps therefore decides which mechanism
 * serves location. Scheme edits are separate: under a lock for the device's data directory they
 * read the property list, change one key and write the whole file back.
 */
#include "QZSimulatorServices/SimulatorPrivacyCommands.hpp"

#include <plist/plist.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/data/SimulatorDefaults.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Files.hpp"
#include "platform/Registry.hpp"
#include "platform/plist/PlistNodes.hpp"

namespace QZSimulatorControl {

namespace fs = std::filesystem;

namespace {

/// One lock per device data directory, for the read-modify-write.
std::mutex& editLock(const std::string& dataDirectory) {
  // Guards only the table and is released on return; the caller then locks the returned mutex for
  // the length of its edit. Entries are never removed, so the reference stays valid, and edits of
  // different directories don't wait for each other.
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(tableLock);
  auto& lock = locks[dataDirectory];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// Owns the node and frees it on every way out, including exceptions. Don't copy it: two copies
// would free the same node.
struct Plist {
  plist_t node = nullptr;
  ~Plist() {
    if (node) plist_free(node);
  }
};

/// The file's dictionary; an empty one, and false, when there is no file.
/// A file that is there but cannot be read is refused, never replaced.
bool readApprovals(const std::string& path, Plist& plist) {
  // Tells an absent file apart from one that failed to read. The first is a normal starting state;
  // treating the second the same way would let the next write wipe out existing approvals.
  bool missing = false;
  std::string ignored;
  auto read = simplat::readPropertyListBytes(path, missing, ignored);
  if (missing) {
    plist.node = plist_new_dict();
    return false;
  }
  if (!read) throw SimulatorPrivacyError::schemeApprovalPlistUnreadable(path);
  // Through the bounded reader: the file is the device's, not ours.
  plist.node = simplat::PlistNodes::read(*read);
  // The top level must be a dictionary, because callers set and remove keys on it directly. A node
  // of another type is still freed by the caller's Plist when this throws.
  if (!plist.node || plist_get_node_type(plist.node) != PLIST_DICT) {
    throw SimulatorPrivacyError::schemeApprovalPlistUnreadable(path);
  }
  return true;
}

void writeApprovals(const std::string& path, const Plist& plist) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(plist.node, &xml, &length);
  if (!xml) throw SimulatorPrivacyError::schemeApprovalPlistWriteFailed();
  // Copied so that the library's buffer can be freed before the write, which may throw.
  std::string text(xml, length);
  plist_to_xml_free(xml);
  try {
    // Replaces the file as a whole, so a failed write doesn't leave a half-written list; the cause
    // is dropped in favour of one general write error.
    simplat::writeAtomically(path, text);
  } catch (const std::exception&) {
    throw SimulatorPrivacyError::schemeApprovalPlistWriteFailed();
  }
}

}  // namespace

namespace {

using QZControlCore::TargetSettingsService;

// The opening bracket makes the length 1, so a greater length means an item is already there and a
// comma is due. The set {a, b} gives ["a", "b"], and an empty set gives [].
std::string quotedList(const std::set<std::string>& items) {
  std::string text = "[";
  for (const auto& item : items) text += (text.size() > 1 ? ", \"" : "\"") + item + "\"";
  return text + "]";
}

std::string serviceList(const SimulatorPrivacyError::Services& services) {
  std::vector<std::string> names;
  for (auto service : services) names.push_back(QZControlCore::rawValue(service));
  return QZControlCore::CollectionInformation::oneLineDescription(names);
}

/// The service CoreSimulator's privacy call names.
const std::map<TargetSettingsService, std::string>& coreSimulatorSettingMapping() {
  // Location is the only service sent through this call. An entry added here is taken by update()
  // before the guest mappings are tried, but only where the device offers the call.
  static const std::map<TargetSettingsService, std::string> mapping{
      {TargetSettingsService::location, "__CoreLocationAlways"}};
  return mapping;
}

/// The service names of the guest's privacy command line.
const std::map<TargetSettingsService, std::string>& privacyServiceMapping() {
  // Shared by update(), which uses the keys to pick services, and privacyInvocations(), which uses
  // the values as arguments, so a service added here reaches both.
  static const std::map<TargetSettingsService, std::string> mapping{{TargetSettingsService::contacts, "contacts"},
                                                                    {TargetSettingsService::photos, "photos"},
                                                                    {TargetSettingsService::camera, "camera"},
                                                                    {TargetSettingsService::microphone, "microphone"}};
  return mapping;
}

/// Takes the services of `working` that `mapping` names out of it.
SimulatorPrivacyError::Services take(SimulatorPrivacyError::Services& working,
                                     const std::map<TargetSettingsService, std::string>& mapping) {
  // Moves the matching services from one set to the other, so no later step can handle them again.
  // With {location, camera} and the guest mapping, camera is returned and location stays in the
  // working set. Erasing yields the next iterator, which keeps the loop valid.
  SimulatorPrivacyError::Services taken;
  for (auto it = working.begin(); it != working.end();) {
    if (mapping.contains(*it)) {
      taken.insert(*it);
      it = working.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace

SimulatorPrivacyError SimulatorPrivacyError::noServicesToGrant(const std::set<std::string>& bundleIDs) {
  return {Kind::noServicesToGrant,
          "Cannot approve any services for " + quotedList(bundleIDs) + " since no services were provided"};
}
SimulatorPrivacyError SimulatorPrivacyError::noBundleIDsToGrant(const Services& services) {
  return {Kind::noBundleIDsToGrant, "Cannot approve " + serviceList(services) + " since no bundle ids were provided"};
}
SimulatorPrivacyError SimulatorPrivacyError::unhandledGrantServices(const Services& services) {
  return {Kind::unhandledGrantServices,
          "Cannot approve " + serviceList(services) + " since there is no handling of it"};
}
SimulatorPrivacyError SimulatorPrivacyError::noServicesToRevoke(const std::set<std::string>& bundleIDs) {
  return {Kind::noServicesToRevoke,
          "Cannot revoke any services for " + quotedList(bundleIDs) + " since no services were provided"};
}
SimulatorPrivacyError SimulatorPrivacyError::noBundleIDsToRevoke(const Services& services) {
  return {Kind::noBundleIDsToRevoke, "Cannot revoke " + serviceList(services) + " since no bundle ids were provided"};
}
SimulatorPrivacyError SimulatorPrivacyError::unhandledRevokeServices(const Services& services) {
  return {Kind::unhandledRevokeServices,
          "Cannot revoke " + serviceList(services) + " since there is no handling of it"};
}
SimulatorPrivacyError SimulatorPrivacyError::emptyScheme(const std::string& operation) {
  return {Kind::emptyScheme, "Empty scheme provided to " + operation};
}
SimulatorPrivacyError SimulatorPrivacyError::emptyBundleIDs(const std::string& operation) {
  return {Kind::emptyBundleIDs, "Empty bundleID set provided to " + operation};
}
SimulatorPrivacyError SimulatorPrivacyError::multipleBundleIDsForScheme(const std::string& operation,
                                                                        std::size_t count) {
  return {Kind::multipleBundleIDsForScheme,
          "A scheme is approved for one bundleID, but " + std::to_string(count) + " were provided to " + operation};
}
SimulatorPrivacyError SimulatorPrivacyError::schemeApprovalPlistUnreadable(const std::string& path) {
  return {Kind::schemeApprovalPlistUnreadable, "Failed to read the file at " + path};
}
SimulatorPrivacyError SimulatorPrivacyError::schemeApprovalDirectoryCreationFailed(const std::string&) {
  return {Kind::schemeApprovalDirectoryCreationFailed, "Failed to create folders for scheme approval plist"};
}
SimulatorPrivacyError SimulatorPrivacyError::noDataDirectoryForPlists() {
  return {Kind::noDataDirectoryForPlists, "The Simulator has no data directory, so its plists cannot be located"};
}
SimulatorPrivacyError SimulatorPrivacyError::schemeApprovalPlistWriteFailed() {
  return {Kind::schemeApprovalPlistWriteFailed, "Failed to write scheme approval plist"};
}

void SimulatorPrivacyCommands::grantAccessToDeeplink(const std::set<std::string>& bundleIDs,
                                                     const std::string& scheme) {
  const std::string operation = "url approve";
  if (scheme.empty()) throw SimulatorPrivacyError::emptyScheme(operation);
  if (bundleIDs.empty()) throw SimulatorPrivacyError::emptyBundleIDs(operation);
  // Refused before anything is read or locked, so a rejected call leaves the file as it was.
  if (bundleIDs.size() > 1) throw SimulatorPrivacyError::multipleBundleIDsForScheme(operation, bundleIDs.size());
  auto data = simulator_->dataDirectory();
  if (!data) throw SimulatorPrivacyError::noDataDirectoryForPlists();
  auto directory = *data + "/Library/Preferences";
  auto path = directory + "/" + schemeApprovalFile;
  // Held from the read to the end of the write. Without it, two concurrent approvals could both
  // start from the same contents and the later write would lose the earlier one's scheme.
  std::lock_guard guard(editLock(*data));
  Plist approvals;
  // The result is ignored because a missing file already yields an empty dictionary to fill.
  readApprovals(path, approvals);
  // The dictionary takes ownership of the new string node, so it isn't freed here. An existing
  // approval of the same scheme is replaced, whichever app held it. For the scheme "demo" the key
  // is the prefix followed directly by "demo".
  plist_dict_set_item(approvals.node, (schemeKeyPrefix + scheme).c_str(), plist_new_string(bundleIDs.begin()->c_str()));
  std::error_code error;
  // Needed on a device that has no preferences directory yet; one that already exists is not an
  // error. It must come before the write, which needs somewhere to put the file.
  fs::create_directories(directory, error);
  if (error) throw SimulatorPrivacyError::schemeApprovalDirectoryCreationFailed(error.message());
  writeApprovals(path, approvals);
}

void SimulatorPrivacyCommands::revokeAccessToDeeplink(const std::set<std::string>& bundleIDs,
                                                      const std::string& scheme) {
  const std::string operation = "url revoke";
  if (scheme.empty()) throw SimulatorPrivacyError::emptyScheme(operation);
  // The ids are required but not compared with the stored value, and several are accepted, since
  // removal goes by scheme alone.
  if (bundleIDs.empty()) throw SimulatorPrivacyError::emptyBundleIDs(operation);
  auto data = simulator_->dataDirectory();
  if (!data) throw SimulatorPrivacyError::noDataDirectoryForPlists();
  auto path = *data + "/Library/Preferences/" + schemeApprovalFile;
  std::lock_guard guard(editLock(*data));
  Plist approvals;
  // With no file there is no approval to remove, so the call succeeds without creating one.
  if (!readApprovals(path, approvals)) return;
  plist_dict_remove_item(approvals.node, (schemeKeyPrefix + scheme).c_str());
  writeApprovals(path, approvals);
}

std::vector<SimulatorPrivacyCommands::PrivacyInvocation> SimulatorPrivacyCommands::privacyInvocations(
    const std::set<std::string>& bundleIDs, const Services& services, bool approve) {
  // A set gives the names in text order without repeats, so equal requests give equal invocations.
  std::set<std::string> names;
  for (auto service : services) {
    if (auto found = privacyServiceMapping().find(service); found != privacyServiceMapping().end())
      names.insert(found->second);
  }
  std::vector<PrivacyInvocation> invocations;
  for (const auto& bundleID : bundleIDs) {
    PrivacyInvocation invocation{approve ? "approve" : "revoke", {bundleID}};
    // For the app "a.b" with photos and camera approved, the result is the action "approve" with
    // the arguments "a.b", "camera", "photos". If no service maps, the invocation holds the bundle
    // id alone; update() avoids this by calling only with a non-empty set.
    invocation.arguments.insert(invocation.arguments.end(), names.begin(), names.end());
    invocations.push_back(std::move(invocation));
  }
  return invocations;
}

void SimulatorPrivacyCommands::grantAccess(const std::set<std::string>& bundleIDs, const Services& services) {
  // Services are tested first, so a call with both sets empty reports the missing services.
  if (services.empty()) throw SimulatorPrivacyError::noServicesToGrant(bundleIDs);
  if (bundleIDs.empty()) throw SimulatorPrivacyError::noBundleIDsToGrant(services);
  update(bundleIDs, services, true);
}

void SimulatorPrivacyCommands::revokeAccess(const std::set<std::string>& bundleIDs, const Services& services) {
  if (services.empty()) throw SimulatorPrivacyError::noServicesToRevoke(bundleIDs);
  if (bundleIDs.empty()) throw SimulatorPrivacyError::noBundleIDsToRevoke(services);
  update(bundleIDs, services, false);
}

// Runs the mechanisms in a fixed order and undoes nothing. An exception partway leaves earlier
// changes in place and later services untouched.
void SimulatorPrivacyCommands::update(const std::set<std::string>& bundleIDs, const Services& services, bool approve) {
  using namespace QZSimulatorBridgeProtocol;
  auto working = services;
  auto& device = *simulator_->device();
  // Where the device lacks this call, nothing is taken here and location stays in the working set
  // for the fallback further down.
  if (simplat::Registry::shared()->respondsTo("SimDevice", "-setPrivacyAccessForService:bundleID:granted:error:")) {
    auto taken = take(working, coreSimulatorSettingMapping());
    for (const auto& bundleID : bundleIDs) {
      for (auto service : taken) {
        const auto& name = coreSimulatorSettingMapping().at(service);
        simplat::ErrorPtr error;
        // Revoking resets the app's entry through a separate call rather than storing a refusal.
        bool done = approve ? device.setPrivacyAccessForService(name, bundleID, true, &error)
                            : device.resetPrivacyAccessForService(name, bundleID, &error);
        if (!done) throwPlatformError(error);
      }
    }
  }
  // The emptiness test keeps a request with none of these services from starting a guest run for
  // each app.
  if (auto taken = take(working, privacyServiceMapping()); !taken.empty()) {
    for (const auto& invocation : privacyInvocations(bundleIDs, taken, approve))
      QZSimulatorServices::runVenmoor(simulator_, "privacy", invocation.action, invocation.arguments);
  }
  // Still present only if the device call above was unavailable. Moving this step earlier would
  // bypass that call. All apps are passed in one go, unlike the per-app loops around it.
  if (working.erase(TargetSettingsService::location)) {
    std::vector<std::string> list(bundleIDs.begin(), bundleIDs.end());
    SimulatorDefaults defaults(simulator_);
    approve ? defaults.approveLocationServices(list) : defaults.revokeLocationServices(list);
  }
  if (working.erase(TargetSettingsService::notification)) {
    for (const auto& bundleID : bundleIDs) {
      // Starts as a revocation and is switched to an approval when asked, so each app gets exactly
      // one command.
      BridgeCommands::Notifications command{BridgeCommands::Notifications::Revoke{bundleID}};
      if (approve) command.action = BridgeCommands::Notifications::Approve{bundleID};
      QZSimulatorServices::runVenmoor(simulator_, BridgeCommand{command});
    }
  }
  if (working.erase(TargetSettingsService::health)) {
    for (const auto& bundleID : bundleIDs) {
      BridgeCommands::Health command{BridgeCommands::Health::Revoke{bundleID, {}}};
      if (approve) command.action = BridgeCommands::Health::Approve{bundleID, {}};
      QZSimulatorServices::runVenmoor(simulator_, BridgeCommand{command});
    }
  }
  // Comes last so that the supported services are applied first. A grant of {camera, url} approves
  // camera for each app, then throws an error that names only url.
  if (!working.empty())
    throw approve ? SimulatorPrivacyError::unhandledGrantServices(working)
                  : SimulatorPrivacyError::unhandledRevokeServices(working);
}

}  // namespace QZSimulatorControl

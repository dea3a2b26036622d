/*
 * Grants or resets one app's access to a list of privacy services, after checking that the
 * platform has what the change needs. The first overload checks the TCC framework and passes a
 * platform lookup to the second, which takes its resolver as a parameter and so can run with
 * another one. The second resolves its symbols, then changes the services in order. The outcome
 * tells something missing (unavailable) from a change that did not go through (failed).
 */
#include "Venmoor/Runtime/QZPrivacyBinding.hpp"

#include <exception>
#include <mutex>

#include "Venmoor/platform/ServiceStore.hpp"
#include "platform/PrivacyStore.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::platformMissing;

namespace {

// TCC's calls over the device's privacy store; false when the store
// refuses the change.
bool setAccess(const std::string& service, const std::string& bundleID) {
  // An exception becomes false so that the caller can name the service and app in its message; the
  // exception's own text is dropped.
  try {
    simplat::PrivacyStore::set(VenmoorPlatform::dataPath(), bundleID, {service}, simplat::PrivacyStore::allowed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool resetAccess(const std::string& service, const std::string& bundleID) {
  try {
    simplat::PrivacyStore::reset(VenmoorPlatform::dataPath(), bundleID, {service});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

QZPrivacyOutcome QZPrivacyBinding::updateBundleID(const std::string& bundleID, const std::vector<std::string>& services,
                                                  bool approved) {
  static std::once_flag opened;
  static bool handle = false;
  // The check runs once per process, even with concurrent callers, and its answer is kept: a
  // framework found missing the first time stays missing for later calls.
  std::call_once(opened, [] { handle = !platformMissing("/System/Library/PrivateFrameworks/TCC.framework/TCC"); });
  if (!handle) return QZPrivacyOutcome::unavailable("Could not load TCC.framework");
  return updateBundleID(bundleID, services, approved,
                        [](const std::string& symbol) { return !platformMissing(symbol); });
}

QZPrivacyOutcome QZPrivacyBinding::updateBundleID(const std::string& bundleID, const std::vector<std::string>& services,
                                                  bool approved, const Resolver& resolver) {
  try {
    const char* function = approved ? "TCCAccessSetForBundleIdWithOptions" : "TCCAccessResetForBundleIdWithOptions";
    // Both symbols are resolved before the first change, so a missing one leaves the store
    // untouched.
    if (!resolver(function)) return QZPrivacyOutcome::unavailable(std::string(function) + " unavailable");
    if (!resolver("kTCCSetNoKill")) return QZPrivacyOutcome::unavailable("kTCCSetNoKill unavailable");
    // Options: kTCCSetNoKill true, and for a grant "auth_value" 2; the
    // store records the grant's auth value.
    for (const auto& service : services) {
      // There is no rollback. If the second of three services is refused, the first stays changed
      // and the third is not tried, which is why the message warns about earlier services. An
      // empty list completes without touching the store.
      bool done = approved ? setAccess(service, bundleID) : resetAccess(service, bundleID);
      if (!done) {
        return QZPrivacyOutcome::failed(std::string("TCC ") + (approved ? "approval" : "reset") + " failed for " +
                                        bundleID + " (" + service + "); earlier services may already have changed");
      }
    }
    return QZPrivacyOutcome::completed();
  } catch (const std::exception& raised) {
    return QZPrivacyOutcome::failed(raised.what());
  }
}

}  // namespace VenmoorRuntime

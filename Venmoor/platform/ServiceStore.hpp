// The device's service stores as the guest's platform stand-ins keep them:
// JSON files under <data>/simplat/platform/ (contacts, photos, health,
// bulletin board, lock screen, motion), each changed under an flock on
// "<file>.lock" and replaced through a temporary sibling and rename; and
// whether a fault removed a part of the platform, so every "missing" path of
// the services can be reached. The data directory is the process's HOME.
// Faults are the device's guest faults (Frameworks.hpp): frameworks by
// path, classes by name, selectors as "Class.-selector" or
// "Class.+selector", symbols by name.
// A framework's calls raise through the "raises" knob of its store,
// {"<selector or function>": "<reason>"}, read on every call: the call then
// throws a PlatformException with that reason (an empty one: none), as the
// real framework raises an NSException.
// Siblings: DynamicStore.hpp (the configd store), and the stores the host
// writes too, in simulator/platform (notifications, privacy).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace VenmoorPlatform {

/// An exception a simulated framework raised (an NSException): what() is its
/// reason, which may be empty.
struct PlatformException : std::runtime_error {
  PlatformException(std::string name, const std::string& reason) : std::runtime_error(reason), name(std::move(name)) {}
  std::string name;
  /// The reason, or the name when it has none.
  std::string reasonOrName() const { return what()[0] ? std::string(what()) : name; }
};
/// The text an exception guard reports of anything caught: a platform
/// exception's reason or name, another exception's what().
std::string exceptionReason(const std::exception& raised);

/// Throws the PlatformException the device's guest-raises fault or the
/// store's "raises" knob names for the call.
void raiseWhenAsked(const std::string& file, const std::string& call);

/// The device's data directory ($HOME); empty when there is none.
std::string dataPath();
/// <data>/simplat/platform/<file>
std::string storePath(const std::string& file);

/// The store's object; an empty object when the file does not exist;
/// nothing when it cannot be read or is not a JSON object.
std::optional<nlohmann::json> readStore(const std::string& file);
/// Reads, edits and replaces the store under its lock. False (the store
/// left as it was) when it cannot be read as an object or written.
bool updateStore(const std::string& file, const std::function<void(nlohmann::json&)>& edit);

/// Whether a fault removed this framework, class, selector or symbol
/// (a framework's path, "SBSLockScreenService", "SCDynamicStoreSetValue",
/// "BBSectionInfo.-setShowsInLockScreen:" …). Read on every call.
bool platformMissing(const std::string& name);

}  // namespace VenmoorPlatform

// The device's service stores as the guest's platform stand-ins keep them:
// JSON files under <data>/simplat/platform/ (contacts, photos, health,
// bulletin board, lock screen, motion), each changed under an flock on
// "<file>.lock" and replaced through a temporary sibling and rename; and
// whether a fault removed a part of the platform, so every "missing" path of
// the services can be reached. The data directory is the process's HOME.
// Faults are the device's guest faults (Frameworks.hpp): frameworks by
// path, classes by name, selectors as "Class.-selector" or
// "Class.+selector", symbols by name.
// Siblings: DynamicStore.hpp (the configd store), and the stores the host
// writes too, in simulator/platform (notifications, privacy).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace VenmoorPlatform {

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

// The device's privacy (TCC) store: data/simplat/platform/tcc.json, one JSON
// object from a privacy service name ("kTCCServiceCamera", or the name
// CoreSimulator's privacy call is given, such as "__CoreLocationAlways") to
// an object from bundle identifier to its decision's auth value (0 denied,
// 2 allowed, as the real database keeps it). The host's CoreSimulator calls
// and the guest's privacy service share it: every change takes an flock on
// tcc.json.lock beside it and writes through a temporary sibling and rename.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simplat::PrivacyStore {

inline constexpr std::int64_t denied = 0;
inline constexpr std::int64_t allowed = 2;

/// service -> bundle id -> auth value.
using Decisions = std::map<std::string, std::map<std::string, std::int64_t>>;

/// <dataPath>/simplat/platform/tcc.json
std::string path(const std::string& dataPath);

/// Every decision; none when the store does not exist yet. A store that is
/// not such an object throws std::runtime_error naming the file.
Decisions read(const std::string& dataPath);
/// The bundle's decision for the service, if it has one.
std::optional<std::int64_t> authValue(const std::string& dataPath, const std::string& service,
                                      const std::string& bundleID);
/// Records `authValue` for the bundle in each service, in one update.
void set(const std::string& dataPath, const std::string& bundleID, const std::vector<std::string>& services,
         std::int64_t authValue);
/// Forgets the bundle's decision in each service, in one update.
void reset(const std::string& dataPath, const std::string& bundleID, const std::vector<std::string>& services);

}  // namespace simplat::PrivacyStore

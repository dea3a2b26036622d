// The simulated device's SystemConfiguration dynamic store (configd): one
// binary property list, <data>/simplat/platform/dynamic-store.plist, a
// dictionary from store key to value. The guest's SystemConfiguration
// stand-in reads and writes it; a fault that removes "SystemConfiguration"
// or one of its function names takes that call away.
#pragma once

#include <optional>
#include <string>

#include "platform/plist/BinaryPropertyList.hpp"

namespace VenmoorPlatform::SystemConfiguration {

/// SCError() after reading a key that holds no value.
inline constexpr int noKeyStatus = 1004;
/// SCError() after any other failure.
inline constexpr int failedStatus = 1001;

inline constexpr const char* frameworkPath =
    "/System/Library/Frameworks/SystemConfiguration.framework/SystemConfiguration";

/// The framework opens (nothing when a fault removed it).
bool frameworkAvailable();
/// The framework opens and exports the function.
bool functionAvailable(const std::string& name);

/// The key's value; nothing, with `status` noKeyStatus when the key holds
/// none and failedStatus when the store cannot be read.
std::optional<simplat::PlistValue> copyValue(const std::string& key, int& status);
/// false, with why in `why`, when the store cannot be read or written: a
/// store that cannot be read is never replaced.
bool setValue(const std::string& key, const simplat::PlistValue& value, std::string* why = nullptr);
bool removeValue(const std::string& key, std::string* why = nullptr);
/// Announces a change of the key: a post of the key's name on the
/// device's notify bus.
void notifyValue(const std::string& key);

}  // namespace VenmoorPlatform::SystemConfiguration

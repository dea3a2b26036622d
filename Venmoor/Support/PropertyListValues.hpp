// Conversions of the platform's property-list values (simplat::PlistValue)
// for the services: to libplist for BridgeOutput::writePropertyList, to JSON
// for network configurations, and the class name a value has on the
// platform for log lines.
#pragma once

#include <optional>

#include <plist/plist.h>
#include <nlohmann/json_fwd.hpp>

#include "platform/plist/BinaryPropertyList.hpp"

namespace VenmoorSupport {

/// A new libplist node; the caller frees it.
plist_t toLibplist(const simplat::PlistValue& value);
/// The value as JSON; nothing when it holds what JSON cannot (data, dates,
/// UIDs, non-finite numbers).
std::optional<nlohmann::json> toJSON(const simplat::PlistValue& value);
/// The value's class on the platform ("__NSCFString", "__NSDictionaryM" …).
std::string platformClassName(const simplat::PlistValue& value);

}  // namespace VenmoorSupport

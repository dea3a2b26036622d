// The attribute keys of a read (AXKeys: 23 cases, the first 16 the default
// set) and the nine searchable text attributes (AXSearchableKey). Their raw
// strings are also the keys of the legacy output objects.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QZSimulatorBridgeProtocol/Words.hpp"

namespace QZSimulatorAX {

enum class AXKeys {
  label,
  frame,
  value,
  uniqueID,
  type,
  title,
  frameDict,
  help,
  enabled,
  customActions,
  role,
  roleDescription,
  subrole,
  contentRequired,
  pid,
  traits,
  expanded,
  placeholder,
  hidden,
  focused,
  isRemote,
  interactable,
  occludedBy
};
using AXKeySet = std::set<AXKeys>;

namespace AXKeySets {
/// label … traits.
const AXKeySet& defaultSet();
const AXKeySet& everything();
/// interactable, frameDict, type, uniqueID, label.
const AXKeySet& occluderIdentityKeys();
/// interactable, occludedBy.
const AXKeySet& reachabilityKeys();
inline constexpr std::string_view everythingToken = "all";
/// "all", then the 23 raw strings in case order.
const std::vector<std::string>& allArgumentStrings();
bool acceptsArgument(std::string_view text);
/// Everything when any string is "all"; else the recognised ones.
AXKeySet requested(const std::vector<std::string>& strings);
/// The raw strings, sorted ascending.
std::vector<std::string> sortedRawValues(const AXKeySet& keys);
}  // namespace AXKeySets

enum class AXSearchableKey { label, uniqueID, value, title, role, roleDescription, subrole, help, placeholder };
/// The key that must be read for a search on the searchable key.
AXKeys serializationKey(AXSearchableKey key);

}  // namespace QZSimulatorAX

namespace QZSimulatorBridgeProtocol {
template <>
struct Words<QZSimulatorAX::AXKeys> {
  static constexpr auto values = std::to_array<std::string_view>({"AXLabel",    "AXFrame",
                                                                  "AXValue",    "AXUniqueId",
                                                                  "type",       "title",
                                                                  "frame",      "help",
                                                                  "enabled",    "custom_actions",
                                                                  "role",       "role_description",
                                                                  "subrole",    "content_required",
                                                                  "pid",        "traits",
                                                                  "expanded",   "placeholder",
                                                                  "hidden",     "focused",
                                                                  "is_remote",  "interactable",
                                                                  "occluded_by"});
};
template <>
struct Words<QZSimulatorAX::AXSearchableKey> {
  static constexpr auto values = std::to_array<std::string_view>(
      {"AXLabel", "AXUniqueId", "AXValue", "title", "role", "role_description", "subrole", "help", "placeholder"});
};
}  // namespace QZSimulatorBridgeProtocol

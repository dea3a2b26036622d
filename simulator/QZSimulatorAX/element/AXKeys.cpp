/*
 * Builds the key sets for reads and converts between keys and their raw strings. The fixed sets
 * and the argument list are function-local statics, built on first use and returned by reference,
 * so callers copy a set before adding to it. Command arguments are checked against the list and
 * then turned into a set.
 */
#include "QZSimulatorAX/element/AXKeys.hpp"

#include <algorithm>

namespace QZSimulatorAX {

using QZSimulatorBridgeProtocol::allCases;
using QZSimulatorBridgeProtocol::fromRawValue;
using QZSimulatorBridgeProtocol::rawValue;

namespace AXKeySets {

const AXKeySet& defaultSet() {
  static const AXKeySet set = [] {
    AXKeySet out;
    // Depends on enum order: a case inserted before traits joins the default set, one added after
    // it does not.
    for (int i = 0; i <= static_cast<int>(AXKeys::traits); ++i) out.insert(static_cast<AXKeys>(i));
    return out;
  }();
  return set;
}

const AXKeySet& everything() {
  static const AXKeySet set = [] {
    auto all = allCases<AXKeys>();
    return AXKeySet(all.begin(), all.end());
  }();
  return set;
}

const AXKeySet& occluderIdentityKeys() {
  static const AXKeySet set{AXKeys::interactable, AXKeys::frameDict, AXKeys::type, AXKeys::uniqueID, AXKeys::label};
  return set;
}

const AXKeySet& reachabilityKeys() {
  static const AXKeySet set{AXKeys::interactable, AXKeys::occludedBy};
  return set;
}

const std::vector<std::string>& allArgumentStrings() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out{std::string(everythingToken)};
    for (auto key : allCases<AXKeys>()) out.emplace_back(rawValue(key));
    return out;
  }();
  return list;
}

bool acceptsArgument(std::string_view text) {
  const auto& all = allArgumentStrings();
  return std::find(all.begin(), all.end(), text) != all.end();
}

AXKeySet requested(const std::vector<std::string>& strings) {
  // "all" wins wherever it stands in the list. Otherwise unknown strings are dropped, so
  // {"AXLabel", "bogus"} gives just label, and an empty list gives an empty set, not the default
  // one.
  if (std::find(strings.begin(), strings.end(), everythingToken) != strings.end()) return everything();
  AXKeySet out;
  for (const auto& s : strings)
    if (auto key = fromRawValue<AXKeys>(s)) out.insert(*key);
  return out;
}

std::vector<std::string> sortedRawValues(const AXKeySet& keys) {
  std::vector<std::string> out;
  for (auto key : keys) out.emplace_back(rawValue(key));
  // The set iterates in enum order, not text order: label, type, help becomes "AXLabel", "help",
  // "type".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace AXKeySets

// Mapped by name because the two enums number their cases differently; uniqueID is 1 in one and 3
// in the other.
AXKeys serializationKey(AXSearchableKey key) {
  switch (key) {
    case AXSearchableKey::label:
      return AXKeys::label;
    case AXSearchableKey::uniqueID:
      return AXKeys::uniqueID;
    case AXSearchableKey::value:
      return AXKeys::value;
    case AXSearchableKey::title:
      return AXKeys::title;
    case AXSearchableKey::role:
      return AXKeys::role;
    case AXSearchableKey::roleDescription:
      return AXKeys::roleDescription;
    case AXSearchableKey::subrole:
      return AXKeys::subrole;
    case AXSearchableKey::help:
      return AXKeys::help;
    case AXSearchableKey::placeholder:
      return AXKeys::placeholder;
  }
  return AXKeys::label;
}

}  // namespace QZSimulatorAX

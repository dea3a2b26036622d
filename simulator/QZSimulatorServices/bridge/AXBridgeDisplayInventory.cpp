/*
 * Checks the display list reported by the guest and turns a display's unique id into the guest's
 * numeric accessibility id. A lookup tries the identity cache first; on a miss it asks the guest,
 * decodes the answer, finds the entry, validates the display and only then fills the cache.
 * Decoding tests failure answers, then required capabilities, then the list itself, so a guest
 * lacking a capability is reported as such even if its list is also bad.
 */
#include "QZSimulatorServices/bridge/AXBridgeDisplayInventory.hpp"

#include <set>

#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "QZSimulatorServices/Characters.hpp"
#include "QZSimulatorServices/bridge/AXBridgeResponse.hpp"

namespace QZSimulatorServices {

using namespace QZSimulatorBridgeProtocol;
using QZSimulatorControl::SimulatorDisplayInteractionError;

namespace {

bool isValid(const std::vector<BridgeAXDisplayInventory::Display>& displays) {
  // An empty list passes all these checks; the lookup then fails for want of a match.
  if (displays.size() > 32) return false;
  std::set<std::string> ids;
  std::set<std::uint32_t> numbers;
  for (const auto& d : displays) {
    // The second value says whether the text had to be cut, so an id of 1024 characters passes and
    // one of 1025 fails. A display id of zero is refused as well.
    if (d.uniqueID.empty() || prefixCharacters(d.uniqueID, 1024).second || d.displayID == 0) return false;
  }
  // Both ids must be unique, since the lookup maps one to the other; insert reports false for a
  // repeat.
  for (const auto& d : displays)
    if (!ids.insert(d.uniqueID).second) return false;
  for (const auto& d : displays)
    if (!numbers.insert(d.displayID).second) return false;
  return true;
}

}  // namespace

std::vector<BridgeAXDisplayInventory::Display> AXBridgeDisplayInventory::decode(const BridgeAXAnswer& answer,
                                                                                AXBridgeDisplayCapabilities requiring) {
  auto result = AXBridgeResponse::outcome<BridgeAXDisplayInventory>(answer, "display inventory");
  if (auto failure = std::get_if<BridgeAXFailure>(&result)) {
    if (failure->kind == BridgeAXWire::ErrorKind::capabilityUnavailable)
      throw SimulatorDisplayInteractionError::unsupportedCapability("accessibility display discovery");
    throw AXBridgeResponse::failure(*failure, std::nullopt, std::nullopt);
  }
  const auto& inventory = std::get<BridgeAXDisplayInventory>(result);
  using namespace AXBridgeDisplayCapability;
  // Each bit is tested on its own: a requirement of 5 (1 + 4) checks interactions and quiescence
  // and ignores trees.
  if ((requiring & scopedInteractions) && !inventory.displayScopedInteractions)
    throw SimulatorDisplayInteractionError::unsupportedCapability(
        "display-scoped accessibility interactions in this guest");
  if ((requiring & scopedTrees) && !inventory.displayScopedTrees)
    throw SimulatorDisplayInteractionError::unsupportedCapability("display-scoped accessibility trees in this guest");
  if ((requiring & scopedQuiescence) && !inventory.displayScopedQuiescence)
    throw SimulatorDisplayInteractionError::unsupportedCapability("display-scoped quiescence in this guest");
  if (!isValid(inventory.displays)) throw AXBridgeError::guestFailure("Invalid accessibility display inventory");
  return inventory.displays;
}

std::uint32_t accessibilityID(QZSimulatorControl::DisplayCommands& displays,
                              const QZSimulatorControl::SimulatorDisplay& display, AXBridgeTransport& transport,
                              AXBridgeDisplayCapabilities requiring, double receiveTimeout) {
  // The required capabilities are part of the lookup, and a hit returns without any guest traffic.
  if (auto cached = displays.identities().accessibilityID(display.uniqueID, requiring)) return *cached;
  auto reply = transport.send(BridgeAXRequest{BridgeAXRequests::Displays{}}, receiveTimeout);
  auto inventory = AXBridgeDisplayInventory::decode(reply.answer, requiring);
  std::optional<std::uint32_t> found;
  int matches = 0;
  for (const auto& entry : inventory)
    if (entry.uniqueID == display.uniqueID) {
      found = entry.displayID;
      ++matches;
    }
  // Decoding has already refused repeated ids, so in practice this catches a display the guest
  // doesn't list.
  if (matches != 1) throw SimulatorDisplayInteractionError::missingMapping(display.uniqueID);
  // If this throws, the cache stays as it was.
  displays.validate(QZSimulatorControl::SimulatorInteractionDisplay{display});
  std::vector<QZSimulatorControl::DisplayIdentityCache::InventoryDisplay> remembered;
  // The whole inventory is stored, not just the match, along with the capabilities it was checked
  // for.
  for (const auto& entry : inventory) remembered.push_back({entry.uniqueID, entry.displayID});
  displays.identities().remember(remembered, requiring);
  return *found;
}

}  // namespace QZSimulatorServices

// The guest's display inventory checked against the capabilities a caller
// needs (scoped interactions, trees, quiescence) and the sanity rules of a
// valid inventory; and the accessibility display id of a display, looked
// up through the display source's identity cache and, on a miss, the guest.
#pragma once

#include <cstdint>
#include <vector>

#include "QZSimulatorControl/display/DisplayCommands.hpp"
#include "QZSimulatorServices/bridge/AXBridgeTransport.hpp"

namespace QZSimulatorServices {

/// Option set: scopedInteractions 1, scopedTrees 2, scopedQuiescence 4.
using AXBridgeDisplayCapabilities = std::uint32_t;
namespace AXBridgeDisplayCapability {
inline constexpr AXBridgeDisplayCapabilities scopedInteractions = 1, scopedTrees = 2, scopedQuiescence = 4;
}

namespace AXBridgeDisplayInventory {
/// The inventory's displays in the guest's order. Throws unsupportedCapability
/// for a guest without display discovery or lacking a required capability,
/// guestFailure "Invalid accessibility display inventory" for a bad list,
/// and the AXBridgeError of any other failure answer.
std::vector<QZSimulatorBridgeProtocol::BridgeAXDisplayInventory::Display> decode(
    const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer, AXBridgeDisplayCapabilities requiring);
}  // namespace AXBridgeDisplayInventory

/// The guest's accessibility display id of the display: from the cache, or
/// asked over the transport (then the display is validated as current
/// before the inventory is remembered). Throws missingMapping unless the
/// inventory lists the display exactly once.
std::uint32_t accessibilityID(QZSimulatorControl::DisplayCommands& displays,
                              const QZSimulatorControl::SimulatorDisplay& display, AXBridgeTransport& transport,
                              AXBridgeDisplayCapabilities requiring, double receiveTimeout);

}  // namespace QZSimulatorServices

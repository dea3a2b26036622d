// Guest trees (BridgeAXNode) as element snapshots: role naming from the
// element type numbers, translator roles and subroles; frames, values,
// traits, hittability and the explaining node. Also the text of a wire
// scalar and AXElementIdentity, the comparable fingerprint of an element
// that the interactability refinement recognises elements by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorAX/element/AccessibilityDocumentElement.hpp"
#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXNode.hpp"

namespace QZSimulatorAX {

namespace AXBridgeSnapshotDecoder {
AXElementSnapshotPtr snapshot(const QZSimulatorBridgeProtocol::BridgeAXNode& tree, std::int32_t pid);
/// The one node with exactly the given children.
AXElementSnapshotPtr snapshot(const QZSimulatorBridgeProtocol::BridgeAXNode& node, std::int32_t pid,
                              std::vector<AXElementSnapshotPtr> children);
/// The zero rectangle without a frame; missing members read as +infinity.
AXRect frame(const QZSimulatorBridgeProtocol::BridgeAXNode& node);
std::optional<std::string> role(const QZSimulatorBridgeProtocol::BridgeAXNode& node);
std::optional<AXHittability> hittability(const QZSimulatorBridgeProtocol::BridgeAXNode& node);
}  // namespace AXBridgeSnapshotDecoder

/// A string as itself, an integer in decimal, true "1" and false "0", a
/// number as the platform prints it (whole values without fraction).
std::string text(const QZSimulatorBridgeProtocol::BridgeAXScalar& scalar);

struct AXElementIdentity {
  std::optional<std::string> type, identifier, label;
  /// Empty, or minimum x, minimum y, width, height rounded to hundredths.
  std::vector<double> frame;

  static AXElementIdentity make(std::optional<std::string> type, std::optional<std::string> identifier,
                                std::optional<std::string> label, std::optional<AXRect> rect);
  static AXElementIdentity of(const AccessibilityDocumentElement& element);
  auto operator<=>(const AXElementIdentity&) const = default;
};

}  // namespace QZSimulatorAX

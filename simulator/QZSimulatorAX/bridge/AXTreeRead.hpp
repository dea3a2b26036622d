// One raw read of the guest: its tree, owning process, truncation, modal
// view, screen, automation state and timings, decoded from a tree or
// hit-test answer; and the wire attributes a read plan asks the guest for.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorAX/element/AccessibilityProfiling.hpp"
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"

namespace QZSimulatorAX {

/// Seconds and bytes.
struct AXReadTimings {
  double roundTrip = 0, decode = 0;
  std::optional<double> traverse;
  std::optional<std::int64_t> machRoundTrips;
  std::int64_t responseBytes = 0;
  bool operator==(const AXReadTimings&) const = default;
};

struct AXTreeRead {
  QZSimulatorBridgeProtocol::BridgeAXNode tree;
  std::int32_t pid = 0;
  bool truncated = false;
  std::optional<AccessibilityModalInfo> modal;
  std::optional<AccessibilityScreenInfo> screen;
  std::optional<AccessibilityAutomationState> automation;
  std::optional<AXReadTimings> timings;
  QZSimulatorBridgeProtocol::BridgeAXGuestPhases phases;

  /// A pid read's answer (context "pid <pid>").
  static AXTreeRead wholeTree(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer, std::int32_t pid);
  /// A fused frontmost answer; a pid below 1 is a guestFailure.
  static AXTreeRead frontmost(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer,
                              QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod method);
  /// Nothing when the guest found no element.
  static std::optional<AXTreeRead> hitTest(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer);
  /// A refused assertion, or a failure that says nothing was written.
  static bool writeSentNothing(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer);
};

/// The guest attributes to fetch for the plan; nothing when they are the
/// guest's default list.
std::optional<std::vector<QZSimulatorBridgeProtocol::BridgeAXWire::Node>> fetchList(const AXReadPlan& plan);

}  // namespace QZSimulatorAX

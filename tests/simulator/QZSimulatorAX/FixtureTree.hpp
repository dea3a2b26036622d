// The accessibility tree of a small app as the guest sends it (a 390 x 844
// screen): a button, a hidden group with a label inside and a button off
// the right edge, a zero-size image and a text field.
#pragma once

#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"

namespace QZSimulatorAX::fixture {

using QZSimulatorBridgeProtocol::BridgeAXNode;
using QZSimulatorBridgeProtocol::BridgeAXPoint;
using QZSimulatorBridgeProtocol::BridgeAXRect;
using QZSimulatorBridgeProtocol::BridgeAXScalar;

inline BridgeAXNode node(std::int64_t type, std::optional<std::string> label, BridgeAXRect frame,
                         std::optional<BridgeAXPoint> visibleAt, std::vector<BridgeAXNode> children = {}) {
  BridgeAXNode n;
  n.elementType = BridgeAXScalar{type};
  if (label) n.label = BridgeAXScalar{*label};
  n.frame = frame;
  n.isVisible = visibleAt.has_value();
  n.visiblePoint = visibleAt;
  if (!children.empty()) n.children = std::move(children);
  return n;
}

inline BridgeAXNode tree() {
  auto ok = node(9, "OK", {20, 100, 80, 44}, BridgeAXPoint{60, 122});
  ok.identifier = BridgeAXScalar{std::string("ok")};
  ok.isEnabled = true;
  auto title = node(48, "Book title", {10, 210, 200, 20}, BridgeAXPoint{110, 220});
  auto off = node(9, "Off", {380, 210, 50, 20}, std::nullopt);
  auto group = node(3, std::nullopt, {0, 200, 390, 300}, std::nullopt, {title, off});
  group.setExplainedBy(title);
  auto image = node(43, "", {0, 0, 0, 0}, std::nullopt);
  auto field = node(49, std::nullopt, {10, 600, 370, 40}, BridgeAXPoint{195, 620});
  field.identifier = BridgeAXScalar{std::string("search")};
  field.value = BridgeAXScalar{std::string("ok then")};
  auto root = node(0, "Demo", {0, 0, 390, 844}, BridgeAXPoint{195, 422}, {ok, group, image, field});
  root.automationType = BridgeAXScalar{std::int64_t{2}};
  return root;
}

inline constexpr std::int32_t pid = 4242;

inline QZSimulatorBridgeProtocol::BridgeAXTreeResponse response() {
  QZSimulatorBridgeProtocol::BridgeAXTreeResponse r;
  r.tree = tree();
  r.pid = pid;
  r.automation = QZSimulatorBridgeProtocol::BridgeAXAutomationState{true, false};
  return r;
}

}  // namespace QZSimulatorAX::fixture

/*
 * Turns decoded guest answers into tree reads and works out which attributes to request.
 * Whole-tree and frontmost answers share one conversion and differ in where the pid comes from:
 * the caller or the answer itself. A hit-test fills in just the tree and pid. Failures surface as
 * exceptions from decoding, except in the write check, which inspects the raw answer.
 */
#include "QZSimulatorAX/bridge/AXTreeRead.hpp"

#include "QZSimulatorServices/bridge/AXBridgeResponse.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using QZSimulatorServices::AXBridgeError;
namespace Response = QZSimulatorServices::AXBridgeResponse;

namespace {

// The pid is passed in because the callers get it from different places. Screen and timings stay
// unset here.
AXTreeRead fromTree(const BridgeAXTreeResponse& r, std::int32_t pid) {
  AXTreeRead read;
  read.tree = r.tree;
  read.pid = pid;
  read.truncated = r.truncated;
  if (r.modal) read.modal = AccessibilityModalInfo::from(*r.modal);
  if (r.automation) read.automation = AccessibilityAutomationState{r.automation->enabled, r.automation->asserted};
  if (r.phases) read.phases = *r.phases;
  return read;
}

}  // namespace

AXTreeRead AXTreeRead::wholeTree(const BridgeAXAnswer& answer, std::int32_t pid) {
  return fromTree(Response::decode<BridgeAXTreeResponse>(answer, "pid " + std::to_string(pid), pid), pid);
}

AXTreeRead AXTreeRead::frontmost(const BridgeAXAnswer& answer, BridgeAXFrontmostMethod method) {
  auto r = Response::decode<BridgeAXTreeResponse>(answer, "fused frontmost describe", std::nullopt, method);
  // Decoding can succeed without a real process, so the pid is checked before it labels the read.
  if (r.pid < 1) throw AXBridgeError::guestFailure("fused frontmost describe response without a resolved pid");
  return fromTree(r, r.pid);
}

std::optional<AXTreeRead> AXTreeRead::hitTest(const BridgeAXAnswer& answer) {
  auto r = Response::decode<BridgeAXHitTestResponse>(answer, "hit-test");
  auto element = std::get_if<BridgeAXHitTestResponse::Element>(&r.value);
  if (!element) return std::nullopt;
  if (element->pid < 1) throw AXBridgeError::guestFailure("hit-test response without an owning pid");
  AXTreeRead read;
  read.tree = element->tree;
  read.pid = element->pid;
  return read;
}

bool AXTreeRead::writeSentNothing(const BridgeAXAnswer& answer) {
  // An answer that is not a failure counts as sent. A refused assertion counts as nothing sent
  // whatever effect it reports.
  auto failure = std::get_if<BridgeAXFailure>(&answer.value);
  if (!failure) return false;
  return failure->kind == BridgeAXWire::ErrorKind::assertionFailed || failure->effect == BridgeAXWire::Effect::none;
}

std::optional<std::vector<BridgeAXWire::Node>> fetchList(const AXReadPlan& plan) {
  // The default list: elementType through children.
  std::vector<BridgeAXWire::Node> nodes;
  // Relies on the wire enum running without gaps from zero to children; reordering it changes this
  // list.
  for (int i = 0; i <= static_cast<int>(BridgeAXWire::Node::children); ++i)
    nodes.push_back(static_cast<BridgeAXWire::Node>(i));
  auto defaults = nodes;
  if (!plan.has(AXReadPlan::Attribute::traits)) std::erase(nodes, BridgeAXWire::Node::xcTraits);
  if (plan.has(AXReadPlan::Attribute::hittability))
    for (auto node : BridgeAXWire::interactableAttributes()) nodes.push_back(node);
  // Traits without hittability leaves the list unchanged, so nothing is returned.
  if (nodes == defaults) return std::nullopt;
  return nodes;
}

}  // namespace QZSimulatorAX

/*
 * Turns a guest node tree into element snapshots, children first, so that each parent is built
 * around its finished list. The single-node conversion gathers frame, role and hittability from
 * their own functions and fills in fixed values where the node is not consulted. The identity half
 * reduces a document element to rounded, comparable fields. It shares no state with the
 * conversion, and every function works on its arguments alone.
 */
#include "QZSimulatorAX/bridge/AXBridgeSnapshotDecoder.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "QZSimulatorAX/element/AXRoleVocabulary.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;

namespace {

// Accepts only a scalar that holds an integer; text such as "9" gives nothing, which lets role
// move on to its next source.
std::optional<std::int64_t> integer(const std::optional<BridgeAXScalar>& scalar) {
  if (!scalar) return std::nullopt;
  if (auto i = std::get_if<std::int64_t>(&scalar->value)) return *i;
  return std::nullopt;
}

std::optional<std::string> textOf(const std::optional<BridgeAXScalar>& scalar) {
  if (!scalar) return std::nullopt;
  return text(*scalar);
}

std::optional<AccessibilityAttributeValue> valueOf(const std::optional<BridgeAXScalar>& scalar) {
  if (!scalar) return std::nullopt;
  return std::visit([](const auto& v) { return AccessibilityAttributeValue{v}; }, scalar->value);
}

template <class T>
T from(const std::optional<T>& v, T fallback) {
  return v ? *v : fallback;
}

}  // namespace

std::string text(const BridgeAXScalar& scalar) {
  if (auto s = std::get_if<std::string>(&scalar.value)) return *s;
  if (auto i = std::get_if<std::int64_t>(&scalar.value)) return std::to_string(*i);
  if (auto b = std::get_if<bool>(&scalar.value)) return *b ? "1" : "0";
  return fmt::format("{}", std::get<double>(scalar.value));
}

AXRect AXBridgeSnapshotDecoder::frame(const BridgeAXNode& node) {
  if (!node.frame) return {};
  // Infinity marks a missing member while keeping the others: a frame with only a width of 10
  // becomes infinity, infinity, 10, infinity.
  constexpr double missing = std::numeric_limits<double>::infinity();
  const auto& f = *node.frame;
  return {from(f.x, missing), from(f.y, missing), from(f.width, missing), from(f.height, missing)};
}

// Tries the sources from most to least telling and returns the first usable name. If
// automationType names "Any" and elementType names "Button", the result is "Button"; "Any" is
// given only when no later source has a name.
std::optional<std::string> AXBridgeSnapshotDecoder::role(const BridgeAXNode& node) {
  bool sawAny = false;
  if (auto number = integer(node.automationType))
    if (auto name = AXRoleVocabulary::elementTypeName(*number)) {
      if (*name != "Any") return name;
      sawAny = true;
    }
  if (auto number = integer(node.elementType))
    if (auto name = AXRoleVocabulary::elementTypeName(*number)) return name;
  // The subrole is tried ahead of the role because it is the narrower of the two.
  if (node.translatorSubrole)
    if (auto subrole = BridgeAXTranslatorRoles::subroleFromRawValue(*node.translatorSubrole))
      return BridgeAXTranslatorRoles::name(*subrole);
  if (node.translatorRole)
    if (auto role = BridgeAXTranslatorRoles::roleFromRawValue(*node.translatorRole))
      return BridgeAXTranslatorRoles::name(*role);
  // An elementType sent as text was passed over by the integer lookup above and is used as the
  // name here.
  if (node.elementType)
    if (auto s = std::get_if<std::string>(&node.elementType->value)) return *s;
  if (sawAny) return "Any";
  // A number without a known name is still reported as its digits, so an unnamed 9999 gives "9999"
  // and not an absent role.
  if (node.automationType) return text(*node.automationType);
  if (node.elementType) return text(*node.elementType);
  return std::nullopt;
}

// Nothing is returned when visibility is unknown, which keeps "not reported" apart from "not
// hittable".
std::optional<AXHittability> AXBridgeSnapshotDecoder::hittability(const BridgeAXNode& node) {
  if (!node.isVisible) return std::nullopt;
  AXHittability h;
  h.isHittable = *node.isVisible;
  h.isHidden = false;
  h.isEnabled = node.isEnabled;
  h.isUserInteractionEnabled = node.userInteractionEnabled;
  // Half a point is useless for a tap, so the point stays unset unless both coordinates came.
  if (node.visiblePoint && node.visiblePoint->x && node.visiblePoint->y)
    h.hittablePoint = AXHittability::Point{*node.visiblePoint->x, *node.visiblePoint->y};
  return h;
}

AXElementSnapshotPtr AXBridgeSnapshotDecoder::snapshot(const BridgeAXNode& node, std::int32_t pid,
                                                       std::vector<AXElementSnapshotPtr> children) {
  auto s = std::make_shared<AXElementSnapshot>();
  s->frame = frame(node);
  s->pid = pid;
  s->role = role(node);
  s->label = textOf(node.label);
  s->value = valueOf(node.value);
  // Set only for text; a numeric or boolean value is found in value alone.
  if (node.value)
    if (auto str = std::get_if<std::string>(&node.value->value)) s->stringValue = *str;
  s->identifier = textOf(node.identifier);
  s->isEnabled = node.isEnabled;
  // Custom actions, required, expanded, hidden and focused get fixed values here and say nothing
  // about the node itself.
  s->customActionNames = std::vector<std::string>{};
  s->isRequired = false;
  // When both trait fields are present xcTraits wins; they are not merged.
  if (node.xcTraits)
    s->traits = AXExtractTraits(*node.xcTraits);
  else if (node.traits)
    s->traits = AXExtractTraits(*node.traits);
  s->isExpanded = false;
  s->isHidden = false;
  s->isFocused = false;
  s->hittability = hittability(node);
  // The explaining node is converted without its children, but an explaining node of its own would
  // be followed in turn.
  if (auto explaining = node.explainedBy()) s->explainedBy = snapshot(*explaining, pid, {});
  s->children = std::move(children);
  return s;
}

AXElementSnapshotPtr AXBridgeSnapshotDecoder::snapshot(const BridgeAXNode& tree, std::int32_t pid) {
  std::vector<AXElementSnapshotPtr> children;
  if (tree.children)
    for (const auto& child : *tree.children) children.push_back(snapshot(child, pid));
  return snapshot(tree, pid, std::move(children));
}

AXElementIdentity AXElementIdentity::make(std::optional<std::string> type, std::optional<std::string> identifier,
                                          std::optional<std::string> label, std::optional<AXRect> rect) {
  AXElementIdentity id{std::move(type), std::move(identifier), std::move(label), {}};
  if (rect) {
    double x = rect->x, y = rect->y, w = rect->width, h = rect->height;
    // Turns a negative size into the same rectangle seen from its minimum corner: x 50 with width
    // -20 becomes x 30 with width 20.
    if (w < 0) {
      x += w;
      w = -w;
    }
    if (h < 0) {
      y += h;
      h = -h;
    }
    // Identities are compared exactly, so rounding absorbs small differences: 10.001 and 10.004
    // both become 10. Without a rectangle the list stays empty, which differs from four zeros.
    for (double v : {x, y, w, h}) id.frame.push_back(std::round(v * 100) / 100);
  }
  return id;
}

AXElementIdentity AXElementIdentity::of(const AccessibilityDocumentElement& e) {
  // A field that is unset and one that is set to null both become nullopt, so the two compare
  // equal.
  auto field = [](const Tri<std::string>& f) { return f ? *f : std::nullopt; };
  std::optional<AXRect> rect;
  if (e.frame && *e.frame)
    if (auto r = (*e.frame)->rect()) rect = AXRect{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
  return make(field(e.type), field(e.identifier), field(e.label), rect);
}

}  // namespace QZSimulatorAX

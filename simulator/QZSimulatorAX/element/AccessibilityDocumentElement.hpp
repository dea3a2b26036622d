// One element of an accessibility read, with three-state fields (absent:
// not requested; null: requested, no value; a value), its JSON of the
// complete format and its legacy object of the default and nested formats,
// and the element payload of a read (a list, one element, or none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorAX/element/AXKeys.hpp"
#include "QZSimulatorAX/element/AccessibilityValues.hpp"

namespace QZSimulatorAX {

struct AccessibilityDocumentElement {
  Tri<std::string> label;
  Tri<AccessibilityAttributeValue> value;
  Tri<std::string> identifier;
  Tri<std::string> type;
  Tri<std::string> title;
  Tri<std::string> help;
  Tri<std::string> roleDescription;
  Tri<std::string> subrole;
  Tri<std::string> placeholder;
  Tri<AccessibilityFrame> frame;
  Tri<bool> enabled;
  Tri<bool> contentRequired;
  Tri<bool> expanded;
  Tri<bool> hidden;
  Tri<bool> focused;
  Tri<bool> isRemote;
  Tri<AccessibilityInteractable> interactable;
  Tri<std::vector<std::string>> customActions;
  Tri<std::vector<std::string>> traits;
  Tri<std::int64_t> pid;
  Tri<std::string> role;                               ///< legacy object only
  Tri<std::string> axFrame;                            ///< legacy object only
  std::optional<AccessibilityElementRef> explainedBy;  ///< never written
  std::optional<std::vector<AccessibilityDocumentElement>> children;

  static AccessibilityDocumentElement withChildren(std::optional<std::vector<AccessibilityDocumentElement>> children) {
    AccessibilityDocumentElement e;
    e.children = std::move(children);
    return e;
  }
  /// A copy with a children list (empty at leaves) at every level.
  AccessibilityDocumentElement reportingChildren() const;
  /// The text for a searchable key: value only when it is a string; role,
  /// not type, for role. Absent and null give nothing.
  std::optional<std::string> searchableValue(AXSearchableKey key) const;
  bool operator==(const AccessibilityDocumentElement&) const = default;
};

/// Every element plus all its descendants.
std::size_t nodeCount(const std::vector<AccessibilityDocumentElement>& elements);

nlohmann::json json(const AccessibilityDocumentElement& element);
nlohmann::json legacy(const AccessibilityDocumentElement& element);

struct AccessibilityElementPayload {
  struct Tree {
    std::vector<AccessibilityDocumentElement> elements;
    bool operator==(const Tree&) const = default;
  };
  struct Single {
    AccessibilityDocumentElement element;
    bool operator==(const Single&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Tree, Single, Empty> value;

  static AccessibilityElementPayload tree(std::vector<AccessibilityDocumentElement> elements) {
    return {Tree{std::move(elements)}};
  }
  static AccessibilityElementPayload single(AccessibilityDocumentElement element) {
    return {Single{std::move(element)}};
  }
  static AccessibilityElementPayload empty() { return {Empty{}}; }

  std::vector<AccessibilityDocumentElement> elements() const;
  AccessibilityElementPayload reportingChildren() const;
  /// A list for tree, one object for single, null for empty.
  nlohmann::json legacyObject() const;
  bool operator==(const AccessibilityElementPayload&) const = default;
};

}  // namespace QZSimulatorAX

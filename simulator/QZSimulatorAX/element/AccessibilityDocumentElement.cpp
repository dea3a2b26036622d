/*
 * Converts accessibility elements into JSON, copies them with explicit children lists, and answers
 * text lookups on single elements. The put helpers carry the three-state rule into both writers:
 * an absent field leaves no key, while a requested field without a value becomes null. The writers
 * json and legacy walk the same tree recursively but use different key names and field sets. The
 * payload methods at the end apply these element functions to a list, a single element or nothing.
 */
#include "QZSimulatorAX/element/AccessibilityDocumentElement.hpp"

#include <nlohmann/json.hpp>

namespace QZSimulatorAX {

using Json = nlohmann::json;

namespace {

Json plain(const std::string& v) { return v; }
Json plain(bool v) { return v; }
Json plain(std::int64_t v) { return v; }
Json plain(const std::vector<std::string>& v) { return v; }

// Stores the field under the key unless it is absent.
template <class T, class Convert>
void put(Json& out, const char* key, const Tri<T>& field, Convert convert) {
  // The outer level of the field tells whether it was requested, so an absent field must not even
  // leave a null key behind.
  if (!field) return;
  // The inner level holds the value; it is tested before the second dereference, so a null field
  // never reaches the converter.
  out[key] = *field ? convert(**field) : Json(nullptr);
}
// Serves the types that have a plain overload; other types, such as frames, must pass their own
// converter.
template <class T>
void put(Json& out, const char* key, const Tri<T>& field) {
  put(out, key, field, [](const T& v) { return plain(v); });
}

// Folds absent and null into the same empty result, because a search has no use for the
// difference.
std::optional<std::string> text(const Tri<std::string>& field) { return field ? *field : std::nullopt; }

}  // namespace

// Works depth first and returns a new tree, leaving this element unchanged. A leaf whose children
// are absent comes back with an empty list, so json then writes "children": [] for it instead of
// omitting the key.
AccessibilityDocumentElement AccessibilityDocumentElement::reportingChildren() const {
  auto copy = *this;
  std::vector<AccessibilityDocumentElement> list;
  if (children)
    for (const auto& child : *children) list.push_back(child.reportingChildren());
  copy.children = std::move(list);
  return copy;
}

std::optional<std::string> AccessibilityDocumentElement::searchableValue(AXSearchableKey key) const {
  switch (key) {
    case AXSearchableKey::label:
      return text(label);
    case AXSearchableKey::uniqueID:
      return text(identifier);
    case AXSearchableKey::value:
      // Both levels must be present before the variant inside is inspected; a value of another
      // type, such as a number, falls through to nothing.
      if (value && *value)
        if (auto s = std::get_if<std::string>(&(*value)->value)) return *s;
      return std::nullopt;
    case AXSearchableKey::title:
      return text(title);
    case AXSearchableKey::role:
      return text(role);
    case AXSearchableKey::roleDescription:
      return text(roleDescription);
    case AXSearchableKey::subrole:
      return text(subrole);
    case AXSearchableKey::help:
      return text(help);
    case AXSearchableKey::placeholder:
      return text(placeholder);
  }
  // Reached only for a key value outside the cases above, since each of them returns.
  return std::nullopt;
}

// Counts each element as one and adds its subtree; absent children add 0. A root with two leaves
// gives 1 + (1 + 1) = 3.
std::size_t nodeCount(const std::vector<AccessibilityDocumentElement>& elements) {
  std::size_t count = 0;
  for (const auto& e : elements) count += 1 + (e.children ? nodeCount(*e.children) : 0);
  return count;
}

// Writes the complete format. The fields role, axFrame and explainedBy are left out here, so a
// change to them does not show in this output. The order of the put calls does not matter, because
// the default nlohmann object sorts its keys.
Json json(const AccessibilityDocumentElement& e) {
  Json out = Json::object();
  put(out, "label", e.label);
  put(out, "value", e.value, [](const auto& v) { return json(v); });
  put(out, "identifier", e.identifier);
  put(out, "type", e.type);
  put(out, "title", e.title);
  put(out, "help", e.help);
  put(out, "role_description", e.roleDescription);
  put(out, "subrole", e.subrole);
  put(out, "placeholder", e.placeholder);
  put(out, "frame", e.frame, [](const auto& v) { return json(v); });
  put(out, "enabled", e.enabled);
  put(out, "content_required", e.contentRequired);
  put(out, "expanded", e.expanded);
  put(out, "hidden", e.hidden);
  put(out, "focused", e.focused);
  put(out, "is_remote", e.isRemote);
  put(out, "interactable", e.interactable, [](const auto& v) { return json(v); });
  put(out, "custom_actions", e.customActions);
  put(out, "traits", e.traits);
  put(out, "pid", e.pid);
  // An absent list writes no key and an empty one writes []; reportingChildren is what turns the
  // first case into the second.
  if (e.children) {
    Json list = Json::array();
    for (const auto& child : *e.children) list.push_back(json(child));
    out["children"] = std::move(list);
  }
  return out;
}

// Uses its own key names for some fields, such as AXLabel and AXUniqueId, and adds role. The frame
// can appear twice: as text under AXFrame and, converted by legacy, under frame.
Json legacy(const AccessibilityDocumentElement& e) {
  Json out = Json::object();
  put(out, "AXLabel", e.label);
  put(out, "AXFrame", e.axFrame);
  put(out, "AXValue", e.value, [](const auto& v) { return legacy(v); });
  put(out, "AXUniqueId", e.identifier);
  put(out, "type", e.type);
  put(out, "title", e.title);
  put(out, "frame", e.frame, [](const auto& v) { return legacy(v); });
  put(out, "help", e.help);
  put(out, "enabled", e.enabled);
  put(out, "custom_actions", e.customActions);
  put(out, "role", e.role);
  put(out, "role_description", e.roleDescription);
  put(out, "subrole", e.subrole);
  put(out, "content_required", e.contentRequired);
  put(out, "pid", e.pid);
  put(out, "traits", e.traits);
  put(out, "expanded", e.expanded);
  put(out, "placeholder", e.placeholder);
  put(out, "hidden", e.hidden);
  put(out, "focused", e.focused);
  put(out, "is_remote", e.isRemote);
  put(out, "interactable", e.interactable, [](const auto& v) { return legacy(v); });
  if (e.children) {
    Json list = Json::array();
    for (const auto& child : *e.children) list.push_back(legacy(child));
    out["children"] = std::move(list);
  }
  return out;
}

// Returns copies, so changing the result does not affect the payload. A single element becomes a
// list of one.
std::vector<AccessibilityDocumentElement> AccessibilityElementPayload::elements() const {
  if (auto t = std::get_if<Tree>(&value)) return t->elements;
  if (auto s = std::get_if<Single>(&value)) return {s->element};
  return {};
}

// Keeps the kind of payload: a list stays a list, even with one element in it, and a single
// element stays single.
AccessibilityElementPayload AccessibilityElementPayload::reportingChildren() const {
  if (auto t = std::get_if<Tree>(&value)) {
    std::vector<AccessibilityDocumentElement> out;
    for (const auto& e : t->elements) out.push_back(e.reportingChildren());
    return tree(std::move(out));
  }
  if (auto s = std::get_if<Single>(&value)) return single(s->element.reportingChildren());
  return empty();
}

// A tree without elements gives [], which differs from the null of an empty payload.
Json AccessibilityElementPayload::legacyObject() const {
  if (auto t = std::get_if<Tree>(&value)) {
    Json list = Json::array();
    for (const auto& e : t->elements) list.push_back(legacy(e));
    return list;
  }
  if (auto s = std::get_if<Single>(&value)) return legacy(s->element);
  return nullptr;
}

}  // namespace QZSimulatorAX

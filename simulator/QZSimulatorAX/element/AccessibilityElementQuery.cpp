/*
 * Words a query for messages and reports, chooses the attributes a read must fetch, and supports
 * element snapshots with text lookup and teardown. The two query methods test the variant's
 * alternatives in turn and treat the remaining one as the frontmost application. A plan comes
 * either from a set of requested keys or from the one key being searched.
 */
#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"

#include "QZControlCore/runtime/Text.hpp"

namespace QZSimulatorAX {

using QZSimulatorBridgeProtocol::rawValue;

// A marker's depth is not part of the text, so two queries that differ only in depth read the
// same. An application query with pid 42 gives "the application with pid 42".
std::string AccessibilityElementQuery::description() const {
  using QZControlCore::formatSeconds;
  if (auto p = std::get_if<Point>(&value))
    return "the element at (" + formatSeconds(p->x) + ", " + formatSeconds(p->y) + ")";
  if (auto m = std::get_if<Marker>(&value))
    return "the element whose " + std::string(rawValue(m->key)) + " contains \"" + m->value + "\"" +
           (m->ignoresCase ? " (ignoring case)" : "");
  if (auto a = std::get_if<Application>(&value)) return "the application with pid " + std::to_string(a->pid);
  return "the frontmost application";
}

// Only the marker's text and key name are passed on; depth and ignoresCase are dropped.
AccessibilityTargetDescriptor AccessibilityElementQuery::targetDescriptor() const {
  if (auto p = std::get_if<Point>(&value)) return AccessibilityTargetDescriptor::point(p->x, p->y);
  if (auto m = std::get_if<Marker>(&value))
    return AccessibilityTargetDescriptor::marker(m->value, std::string(rawValue(m->key)));
  if (auto a = std::get_if<Application>(&value)) return AccessibilityTargetDescriptor::application(a->pid);
  return AccessibilityTargetDescriptor::frontmost();
}

// Keys and attributes do not match one to one, and the set removes the duplicates. Asking for
// role, type and interactable matches four rows but yields three attributes: role, hittability and
// explainedBy. A key without a row adds nothing to the plan.
AXReadPlan AXReadPlan::forKeys(const AXKeySet& keys, Depth depth) {
  using A = Attribute;
  struct Row {
    AXKeys key;
    A attribute;
  };
  // A key that needs two attributes has two rows, as interactable and occludedBy do.
  static const Row rows[] = {
      {AXKeys::role, A::role},
      {AXKeys::type, A::role},
      {AXKeys::label, A::label},
      {AXKeys::value, A::value},
      {AXKeys::uniqueID, A::identifier},
      {AXKeys::title, A::title},
      {AXKeys::help, A::help},
      {AXKeys::enabled, A::enabled},
      {AXKeys::customActions, A::customActions},
      {AXKeys::roleDescription, A::roleDescription},
      {AXKeys::subrole, A::subrole},
      {AXKeys::contentRequired, A::required},
      {AXKeys::traits, A::traits},
      {AXKeys::expanded, A::expanded},
      {AXKeys::placeholder, A::placeholder},
      {AXKeys::hidden, A::hidden},
      {AXKeys::focused, A::focused},
      {AXKeys::interactable, A::hittability},
      {AXKeys::interactable, A::explainedBy},
      {AXKeys::occludedBy, A::hittability},
      {AXKeys::occludedBy, A::explainedBy},
  };
  AXReadPlan plan{{}, depth};
  for (const auto& row : rows)
    if (keys.contains(row.key)) plan.attributes.insert(row.attribute);
  return plan;
}

AXReadPlan AXReadPlan::searching(AXSearchableKey key, Depth depth) {
  using A = Attribute;
  // Indexed by the numeric value of the key, so the entries must follow the order of the
  // enumerators in AXSearchableKey, and a new key needs its entry at the same position.
  static const A byKey[] = {A::label,           A::identifier, A::value, A::title,      A::role,
                            A::roleDescription, A::subrole,    A::help,  A::placeholder};
  return {{byKey[static_cast<int>(key)]}, depth};
}

AXElementSnapshot::~AXElementSnapshot() {
  // Each step takes the next link out before the current one dies, so that one's destructor finds
  // nothing to follow and a long chain cannot exhaust the stack. The loop stops at a link with
  // another owner, which keeps the rest alive. In a solely owned chain A, B, C, destroying A frees
  // B and then C.
  auto link = std::move(explainedBy);
  while (link && link.use_count() == 1) link = std::move(link->explainedBy);
}

std::optional<std::string> AXElementSnapshot::searchableValue(AXSearchableKey key) const {
  switch (key) {
    case AXSearchableKey::label:
      return label;
    case AXSearchableKey::uniqueID:
      return identifier;
    // Reads the separate text field, not the typed value.
    case AXSearchableKey::value:
      return stringValue;
    case AXSearchableKey::title:
      return title;
    case AXSearchableKey::role:
      return role;
    case AXSearchableKey::roleDescription:
      return roleDescription;
    case AXSearchableKey::subrole:
      return subrole;
    case AXSearchableKey::help:
      return help;
    case AXSearchableKey::placeholder:
      return placeholder;
  }
  return std::nullopt;
}

}  // namespace QZSimulatorAX

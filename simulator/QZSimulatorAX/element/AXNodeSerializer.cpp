/*
 * Turns a tree of accessibility snapshots into document elements and searches lists of such
 * elements for a marker text. Both serialisers, flat and nested, go through one helper that builds
 * a node's requested fields, records its process and reports the fetches to an optional profiling
 * collector. The searches then read the text stored under a key, so that field must have been
 * among the requested keys for a marker to find it. They walk the list they are given and do not
 * descend into children, so a nested result has to be flattened before its inner elements can be
 * found.
 */
#include "QZSimulatorAX/element/AXNodeSerializer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "QZSimulatorAX/bridge/AXBridgeSnapshotDecoder.hpp"
#include "QZSimulatorAX/element/AXRoleVocabulary.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"

namespace QZSimulatorAX {

using R = AccessibilityInteractable::Reason;

namespace {

// Profiling is optional: with a null collector the fetch goes unrecorded and serialisation carries
// on as usual.
void fetched(AccessibilityProfilingCollector* collector, const char* key) {
  if (collector) collector->recordAttributeFetch(key);
}

AccessibilityFrame documentFrame(const AXRect& r) { return AccessibilityFrame::make(r.x, r.y, r.width, r.height); }

std::string number(double v) { return fmt::format("{}", v); }

}  // namespace

// The prefix has to go before demangling, because demangle recognises a mangled name by its very
// first characters. "AXButton" becomes "Button", which demangle hands back unchanged.
std::string AXNodeSerializer::derivedType(const std::string& role) {
  std::string_view rest = role;
  if (rest.starts_with("AX")) rest.remove_prefix(2);
  return demangle(rest);
}

std::string AXNodeSerializer::rectText(const AXRect& f) {
  return "{{" + number(f.x) + ", " + number(f.y) + "}, {" + number(f.width) + ", " + number(f.height) + "}}";
}

// Every blocking reason is gathered before deciding, so an element that is both hidden and
// disabled reports both. A single reason outweighs a hittable point. With no reason and no usable
// point the result is empty, meaning no verdict rather than blocked.
std::optional<AccessibilityInteractable> AXNodeSerializer::interactable(const AXHittability& h, const AXRect& frame) {
  std::vector<R> reasons;
  if (frame.width == 0 || frame.height == 0) reasons.push_back(R::of(R::Kind::zeroSize));
  if (h.isHidden) reasons.push_back(R::of(R::Kind::hidden));
  if (h.isEnabled == false) reasons.push_back(R::of(R::Kind::disabled));
  if (h.isUserInteractionEnabled == false) reasons.push_back(R::of(R::Kind::userInteractionDisabled));
  if (!h.isHittable) reasons.push_back(R::of(R::Kind::notHittable));
  if (!reasons.empty()) return AccessibilityInteractable::blocked(mostSpecificFirst(std::move(reasons)));
  if (h.hittablePoint)
    if (auto point = AccessibilityPoint::make(h.hittablePoint->x, h.hittablePoint->y))
      return AccessibilityInteractable::actionable(*point);
  return std::nullopt;
}

// Fills a field only when its key is requested. Readers elsewhere test fields such as frame and
// label at two levels: the outer one tells whether the field is there at all, the inner one
// whether it holds a value. Keep that distinction when adding a field, since the frame summary
// counts on it.
AccessibilityDocumentElement AXNodeSerializer::nodeElement(const AXElementSnapshot& s, const AXKeySet& keys,
                                                           AccessibilityProfilingCollector* collector) {
  AccessibilityDocumentElement e;
  if (collector) collector->recordElement();
  // Recorded for every node whatever the keys are, which is why the rectangle text below adds no
  // fetch of its own.
  fetched(collector, "AXFrame");
  auto wants = [&](AXKeys key) { return keys.contains(key); };
  // An absent role gives an absent type, not an empty string.
  auto type = [&](const std::optional<std::string>& role) -> std::optional<std::string> {
    if (!role) return std::nullopt;
    return derivedType(*role);
  };
  if (wants(AXKeys::role)) {
    e.role = tri(s.role);
    fetched(collector, "role");
  }
  if (wants(AXKeys::type)) {
    e.type = tri(type(s.role));
    // The type is computed from the role, so it costs no fetch of its own when a role was already
    // recorded with a value. With both keys requested, a node with a role records "role" alone,
    // and a node without one records "role" and "type".
    if (!(wants(AXKeys::role) && s.role)) fetched(collector, "type");
  }
  if (wants(AXKeys::label)) {
    e.label = tri(s.label);
    fetched(collector, "AXLabel");
  }
  if (wants(AXKeys::frame)) e.axFrame = tri<std::string>(rectText(s.frame));
  if (wants(AXKeys::value)) {
    e.value = tri(s.value);
    fetched(collector, "AXValue");
  }
  if (wants(AXKeys::uniqueID)) {
    e.identifier = tri(s.identifier);
    fetched(collector, "AXUniqueId");
  }
  if (wants(AXKeys::title)) {
    e.title = tri(s.title);
    fetched(collector, "title");
  }
  if (wants(AXKeys::frameDict)) {
    e.frame = tri<AccessibilityFrame>(documentFrame(s.frame));
    fetched(collector, "frame");
  }
  if (wants(AXKeys::help)) {
    e.help = tri(s.help);
    fetched(collector, "help");
  }
  if (wants(AXKeys::enabled)) {
    e.enabled = tri(s.isEnabled);
    fetched(collector, "enabled");
  }
  if (wants(AXKeys::customActions)) {
    e.customActions = tri(s.customActionNames);
    fetched(collector, "custom_actions");
  }
  if (wants(AXKeys::roleDescription)) {
    e.roleDescription = tri(s.roleDescription);
    fetched(collector, "role_description");
  }
  if (wants(AXKeys::subrole)) {
    e.subrole = tri(s.subrole);
    fetched(collector, "subrole");
  }
  if (wants(AXKeys::contentRequired)) {
    e.contentRequired = tri(s.isRequired);
    fetched(collector, "content_required");
  }
  if (wants(AXKeys::pid)) {
    e.pid = tri<std::int64_t>(s.pid);
    fetched(collector, "pid");
  }
  if (wants(AXKeys::traits)) {
    e.traits = tri(s.traits);
    fetched(collector, "traits");
  }
  if (wants(AXKeys::expanded)) {
    e.expanded = tri(s.isExpanded);
    fetched(collector, "expanded");
  }
  if (wants(AXKeys::placeholder)) {
    e.placeholder = tri(s.placeholder);
    fetched(collector, "placeholder");
  }
  if (wants(AXKeys::hidden)) {
    e.hidden = tri(s.isHidden);
    fetched(collector, "hidden");
  }
  if (wants(AXKeys::focused)) {
    e.focused = tri(s.isFocused);
    fetched(collector, "focused");
  }
  if (wants(AXKeys::interactable)) {
    e.interactable = tri(s.hittability ? interactable(*s.hittability, s.frame) : std::nullopt);
    fetched(collector, "interactable");
    // The element that explains the verdict comes along under the interactable key, with no key or
    // fetch record of its own.
    if (s.explainedBy) {
      const auto& x = *s.explainedBy;
      e.explainedBy = AccessibilityElementRef{type(x.role), x.identifier, x.label, documentFrame(x.frame), x.pid};
    }
  }
  return e;
}

namespace {

AccessibilityDocumentElement element(const AXElementSnapshot& s, const AXKeySet& keys,
                                     AccessibilityProfilingCollector* collector, SeenPIDs* seenPids) {
  auto e = AXNodeSerializer::nodeElement(s, keys, collector);
  // The process is noted even when the pid key is not requested, so the caller learns of each
  // process in the tree.
  if (seenPids) seenPids->pids.insert(s.pid);
  if (keys.contains(AXKeys::isRemote)) {
    fetched(collector, "is_remote");
    e.isRemote = tri<bool>(false);
  }
  return e;
}

// Appends the parent before its children into one shared vector, which gives pre-order without
// merging lists at each level. Child pointers are dereferenced unchecked and must not be null.
void flat(const AXElementSnapshot& s, const AXKeySet& keys, AccessibilityProfilingCollector* collector,
          SeenPIDs* seenPids, std::vector<AccessibilityDocumentElement>& out) {
  out.push_back(element(s, keys, collector, seenPids));
  for (const auto& child : s.children) flat(*child, keys, collector, seenPids, out);
}

}  // namespace

std::vector<AccessibilityDocumentElement> AXNodeSerializer::flatRecursiveDescription(
    const AXElementSnapshot& s, const AXKeySet& keys, AccessibilityProfilingCollector* collector, SeenPIDs* seenPids) {
  std::vector<AccessibilityDocumentElement> out;
  flat(s, keys, collector, seenPids, out);
  return out;
}

// Each call returns a vector of exactly one element, the node with its subtree inside. Children
// are built first, so the collector sees them before their parent, the reverse of the flat form. A
// node without children gets an empty list here, while the flat form leaves the field unset.
std::vector<AccessibilityDocumentElement> AXNodeSerializer::nestedRecursiveDescription(
    const AXElementSnapshot& s, const AXKeySet& keys, AccessibilityProfilingCollector* collector, SeenPIDs* seenPids) {
  std::vector<AccessibilityDocumentElement> children;
  for (const auto& child : s.children)
    for (auto& e : nestedRecursiveDescription(*child, keys, collector, seenPids)) children.push_back(std::move(e));
  auto e = element(s, keys, collector, seenPids);
  e.children = std::move(children);
  return {std::move(e)};
}

// Only the size of the decoded root's frame is used; its origin plays no part.
std::optional<AccessibilityScreenInfo> AXTreeWalk::screenInfo(const QZSimulatorBridgeProtocol::BridgeAXNode& tree) {
  auto root = AXBridgeSnapshotDecoder::snapshot(tree, 0, {});
  return AccessibilityScreenInfo::fromBounds(root->frame.width, root->frame.height);
}

namespace {

bool contains(const std::string& text, const std::string& marker, bool ignoresCase) {
  if (marker.empty()) return true;
  return ignoresCase ? containsIgnoringCase(text, marker) : text.find(marker) != std::string::npos;
}

// An empty marker counts as exact for any text, so the preferred match stops at the first
// resolvable element that has a text under the key.
bool exact(const std::string& text, const std::string& marker, bool ignoresCase) {
  if (marker.empty()) return true;
  return ignoresCase ? equalsIgnoringCase(text, marker) : text == marker;
}

// Looks for an exact match while holding on to the first partial one. For the marker "Save" and
// the texts "Save As" and "Save", the first is kept as a fallback, then the second replaces it and
// ends the loop. If "Save" cannot be resolved, "Save As" stays the result.
template <class Result>
AXTreeWalk::PreferredMatch<Result> prefer(
    const std::vector<AccessibilityDocumentElement>& elements, const std::string& marker, AXSearchableKey key,
    bool ignoresCase, const std::function<std::optional<Result>(const AccessibilityDocumentElement&)>& resolve) {
  AXTreeWalk::PreferredMatch<Result> out;
  bool fold = ignoresCase && !marker.empty();
  for (const auto& e : elements) {
    auto text = e.searchableValue(key);
    if (!text || !contains(*text, marker, fold)) continue;
    // Set before resolving, so a caller can tell a marker that no element carries from one whose
    // elements gave no result.
    out.matched = true;
    auto resolved = resolve(e);
    if (!resolved) continue;
    if (exact(*text, marker, fold)) {
      out.resolved = std::move(resolved);
      return out;
    }
    if (!out.resolved) out.resolved = std::move(resolved);
  }
  return out;
}

}  // namespace

// Takes the first element containing the marker and, unlike the preferred match, gives exact text
// no precedence. The texts passed over on the way are returned as diagnostics, also when a match
// follows them.
AccessibilitySearchResult<AccessibilityDocumentElement> AXTreeWalk::search(
    const std::vector<AccessibilityDocumentElement>& elements, const std::string& marker, AXSearchableKey key,
    bool ignoresCase) {
  AccessibilitySearchResult<AccessibilityDocumentElement> result;
  AccessibilitySearchDiagnostics diagnostics;
  bool fold = ignoresCase && !marker.empty();
  for (const auto& e : elements) {
    auto text = e.searchableValue(key);
    if (!text) continue;
    if (contains(*text, marker, fold)) {
      result.match = e;
      break;
    }
    if (diagnostics.unmatchedValues.size() < AccessibilitySearchDiagnostics::maximumValues) {
      auto [kept, cut] = prefixCharacters(*text, AccessibilitySearchDiagnostics::maximumCharacters);
      diagnostics.unmatchedValues.push_back(std::move(kept));
      if (cut) diagnostics.truncated = true;
    } else {
      // The flag covers both kinds of loss: a value cut short and a value dropped because the list
      // is full.
      diagnostics.truncated = true;
    }
  }
  result.diagnostics = std::move(diagnostics);
  return result;
}

std::optional<AccessibilityDocumentElement> AXTreeWalk::matchingElement(
    const std::vector<AccessibilityDocumentElement>& elements, const std::string& marker, AXSearchableKey key,
    bool ignoresCase) {
  return preferredMatch(elements, marker, key, ignoresCase).resolved;
}

std::optional<AXTreeWalk::MarkerTarget> AXTreeWalk::resolveMarkerTarget(const AccessibilityDocumentElement& e) {
  if (!e.frame || !*e.frame) return std::nullopt;
  auto rect = (*e.frame)->rect();
  // The negated comparisons also turn away a NaN size, which a test for zero or less would let
  // through.
  if (!rect || !((*rect)[2] > 0) || !((*rect)[3] > 0)) return std::nullopt;
  // A frame at (10, 20) of size 100 by 40 gives the point (60, 40).
  return MarkerTarget{MarkerTarget::Resolved{e, (*rect)[0] + (*rect)[2] * 0.5, (*rect)[1] + (*rect)[3] * 0.5}};
}

// The resolver copies the element and cannot fail, so here a match and a result go together.
AXTreeWalk::PreferredMatch<AccessibilityDocumentElement> AXTreeWalk::preferredMatch(
    const std::vector<AccessibilityDocumentElement>& elements, const std::string& marker, AXSearchableKey key,
    bool ignoresCase) {
  return prefer<AccessibilityDocumentElement>(elements, marker, key, ignoresCase,
                                              [](const auto& e) { return std::optional(e); });
}

AXTreeWalk::PreferredMatch<AXTreeWalk::MarkerTarget> AXTreeWalk::preferredMatch(
    const std::vector<AccessibilityDocumentElement>& elements, const std::string& marker, AXSearchableKey key,
    bool ignoresCase, const std::function<std::optional<MarkerTarget>(const AccessibilityDocumentElement&)>& resolve) {
  return prefer<MarkerTarget>(elements, marker, key, ignoresCase, resolve);
}

}  // namespace QZSimulatorAX

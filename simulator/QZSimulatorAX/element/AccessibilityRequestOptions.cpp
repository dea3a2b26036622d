/*
 * Decides what a read must fetch and which of the fetched elements it reports. Before the read,
 * serializationKeys widens the requested keys with those that the format, filter, match and frame
 * coverage depend on, and unsatisfiableKeys tells which of them a traversal cannot deliver.
 * Afterwards narrowing runs the filter and then the match over the element tree. Both go through
 * AccessibilityElementRetention, which lifts the kept descendants of a dropped element into its
 * place. AccessibilityNarrowing records the settings and the counts for the report.
 */
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"

#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorAX/element/AXRoleVocabulary.hpp"

namespace QZSimulatorAX {

using QZControlCore::formatSeconds;
using QZSimulatorBridgeProtocol::BridgeAXTraversal;
using QZSimulatorBridgeProtocol::rawValue;

namespace {

// The text folded code point by code point (simple case folding, no locale).
std::u32string folded(const std::string& text) {
  std::u32string out;
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(bytes + at, size - at, &cp);
    // Bytes that are not valid UTF-8 are taken as one code point each, so 0xFF becomes U+00FF.
    // Setting n to 1 also keeps the loop moving, as an error result is negative.
    if (n <= 0) {
      cp = static_cast<unsigned char>(text[at]);
      n = 1;
    }
    // Maps one code point to one code point, so "STRASSE" does not match "straße".
    out.push_back(static_cast<char32_t>(utf8proc_tolower(cp)));
    at += n;
  }
  return out;
}

// True only for a known frame with a width or height of exactly 0. A missing or unreadable frame
// does not count as empty, so it is no reason to drop the element.
bool emptyFrame(const AccessibilityDocumentElement& e) {
  if (!e.frame || !*e.frame) return false;
  auto rect = (*e.frame)->rect();
  return rect && ((*rect)[2] == 0 || (*rect)[3] == 0);
}

bool nonEmptyText(const Tri<std::string>& field) { return field && *field && !(*field)->empty(); }

}  // namespace

// Both sides are folded the same way before the search. An empty part is found in any text.
bool containsIgnoringCase(const std::string& text, const std::string& part) {
  return folded(text).find(folded(part)) != std::u32string::npos;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

std::optional<BridgeAXTraversal> traversal(AXTraversalStrategy strategy) {
  switch (strategy) {
    case AXTraversalStrategy::automatic:
      // No value means that the strategy names no particular traversal.
      return std::nullopt;
    case AXTraversalStrategy::viewHierarchy:
      return BridgeAXTraversal::viewHierarchy;
    case AXTraversalStrategy::semantic:
      return BridgeAXTraversal::semantic;
    case AXTraversalStrategy::singleFetch:
      return BridgeAXTraversal::singleFetch;
  }
  return std::nullopt;
}

AXKeySet unsatisfiableKeys(BridgeAXTraversal traversal) {
  // Only the semantic traversal lacks a key, the type; the others can deliver every key.
  if (traversal == BridgeAXTraversal::semantic) return {AXKeys::type};
  return {};
}

std::optional<AccessibilityMatch> AccessibilityMatch::make(std::string value, AXSearchableKey key, bool ignoresCase) {
  // An empty value would be found in every text present and select nearly everything, so no match
  // is made from it.
  if (value.empty()) return std::nullopt;
  return AccessibilityMatch{std::move(value), key, ignoresCase};
}

bool AccessibilityMatch::matches(const std::optional<std::string>& text) const {
  // An element without the searched attribute does not match.
  if (!text) return false;
  return ignoresCase ? containsIgnoringCase(*text, value) : text->find(value) != std::string::npos;
}

std::vector<AccessibilityDocumentElement> AccessibilityMatch::apply(
    const std::vector<AccessibilityDocumentElement>& elements) const {
  // Nothing is pruned, so a match deep below elements that do not match is still found and lifted
  // up.
  return AccessibilityElementRetention::retaining(
      elements, [this](const auto& e) { return matches(e.searchableValue(key)); }, [](const auto&) { return false; });
}

std::string AccessibilityMatch::description() const {
  return "<AccessibilityMatch: " + std::string(rawValue(key)) + " contains '" + value + "'" +
         (ignoresCase ? " (ignoring case)" : "") + ">";
}

std::string AccessibilityRemoteContentOptions::description() const {
  std::string regionText = "fullscreen";
  if (region)
    regionText = "(" + formatSeconds(region->x) + ", " + formatSeconds(region->y) + ", " +
                 formatSeconds(region->width) + ", " + formatSeconds(region->height) + ")";
  return "<AccessibilityRemoteContentOptions: stepSize=" + formatSeconds(gridStepSize) + ", region=" + regionText +
         ", maxPoints=" + std::to_string(maxPoints) + ">";
}

const AXKeySet& AccessibilityRequestOptions::frameCoverageKeys() {
  static const AXKeySet keys{AXKeys::frameDict, AXKeys::type, AXKeys::label};
  return keys;
}

// Returns the requested keys plus those needed along the way. In the complete format, {frame,
// role} with the interactable filter becomes frame, role, frameDict, type, label and uniqueID.
AXKeySet serializationKeys(const AXKeySet& requested, AccessibilityOutputFormat format,
                           AccessibilityElementFilter filter, const std::optional<AccessibilityMatch>& match,
                           bool collectFrameCoverage) {
  AXKeySet keys = requested;
  bool complete = format == AccessibilityOutputFormat::complete;
  if (requested.contains(AXKeys::occludedBy)) {
    const auto& extra = AXKeySets::occluderIdentityKeys();
    keys.insert(extra.begin(), extra.end());
  }
  // These checks look at requested, not at the growing keys, so a role added only for the filter
  // does not pull in type.
  if (complete && requested.contains(AXKeys::frame)) keys.insert(AXKeys::frameDict);
  if (complete && requested.contains(AXKeys::role)) keys.insert(AXKeys::type);
  // What the filter decides by: keepsAsInteractable reads label, identifier, role and frame, and
  // prunedByScreen reads the frame. Without these keys it would judge elements on missing data.
  if (filter == AccessibilityElementFilter::interactable)
    keys.insert({AXKeys::label, AXKeys::uniqueID, AXKeys::role, AXKeys::frameDict});
  if (match) {
    // The compared attribute has to be fetched even if the caller did not ask to see it.
    keys.insert(serializationKey(match->key));
    if (match->key == AXSearchableKey::role && complete) keys.insert(AXKeys::type);
  }
  if (collectFrameCoverage) {
    const auto& extra = AccessibilityRequestOptions::frameCoverageKeys();
    keys.insert(extra.begin(), extra.end());
  }
  return keys;
}

// The extra keys join before the widening, so they bring in their companions just as requested
// keys do.
AXKeySet AccessibilityRequestOptions::serializationKeys(const AXKeySet& including) const {
  AXKeySet all = keys;
  {
    const auto& extra = including;
    all.insert(extra.begin(), extra.end());
  }
  // Qualified because the member function of the same name hides the free one.
  return QZSimulatorAX::serializationKeys(all, format, filter, match, collectFrameCoverage);
}

// Checks the widened set, so it can name a key the caller never listed: in the complete format,
// role brings in type, which a semantic traversal cannot deliver.
AXKeySet AccessibilityRequestOptions::unsatisfiableKeys(BridgeAXTraversal traversal) const {
  AXKeySet out;
  auto cannot = QZSimulatorAX::unsatisfiableKeys(traversal);
  for (auto key : serializationKeys())
    if (cannot.contains(key)) out.insert(key);
  return out;
}

// The order of the tests matters. An actionable status wins even over an empty frame; any other
// status decides nothing and leaves it to the frame, then the texts, then the role.
bool keepsAsInteractable(const AccessibilityDocumentElement& e) {
  if (e.interactable && *e.interactable)
    return (*e.interactable)->status() == AccessibilityInteractable::Status::actionable;
  if (emptyFrame(e)) return false;
  if (nonEmptyText(e.label) || nonEmptyText(e.identifier)) return true;
  if (!e.role || !*e.role) return false;
  std::string_view role = **e.role;
  // Roles may come with the "AX" prefix, while the lookup is made without it: "AXButton" is looked
  // up from "Button".
  if (role.starts_with("AX")) role.remove_prefix(2);
  return AXRoleVocabulary::interactableRoles().contains(demangle(role));
}

// Tells whether an element lies wholly off screen, which drops its whole subtree. Without a usable
// screen or frame the answer is false. A zero-sized frame is also not pruned, so its children
// still get their own test.
bool prunedByScreen(const AccessibilityDocumentElement& e, const std::optional<AXRect>& screen) {
  if (!screen || screen->width <= 0 || screen->height <= 0) return false;
  if (!e.frame || !*e.frame) return false;
  auto rect = (*e.frame)->rect();
  if (!rect || (*rect)[2] == 0 || (*rect)[3] == 0) return false;
  // Standardised rectangles; touching edges do not intersect.
  auto span = [](double origin, double size) {
    return size < 0 ? std::pair{origin + size, origin} : std::pair{origin, origin + size};
  };
  auto [x0, x1] = span((*rect)[0], (*rect)[2]);
  auto [y0, y1] = span((*rect)[1], (*rect)[3]);
  // Strict comparisons leave out touching edges: on a screen 844 high from 0, a frame starting at
  // y 844 fails 844 < 844 and is pruned.
  bool intersects =
      x0 < screen->x + screen->width && screen->x < x1 && y0 < screen->y + screen->height && screen->y < y1;
  return !intersects;
}

std::vector<AccessibilityDocumentElement> apply(AccessibilityElementFilter filter,
                                                const std::vector<AccessibilityDocumentElement>& elements,
                                                const std::optional<AXRect>& screen) {
  // With no filter the screen is ignored too, so off-screen elements stay.
  if (filter == AccessibilityElementFilter::all) return elements;
  return AccessibilityElementRetention::retaining(elements, keepsAsInteractable,
                                                  [&](const auto& e) { return prunedByScreen(e, screen); });
}

std::vector<AccessibilityDocumentElement> AccessibilityRequestOptions::narrowing(
    const std::vector<AccessibilityDocumentElement>& elements, const std::optional<AXRect>& screen) const {
  // The filter goes first, so the match sees only what survived it and cannot bring back a pruned
  // element.
  auto kept = apply(filter, elements, screen);
  if (match) kept = match->apply(kept);
  return kept;
}

std::string AccessibilityRequestOptions::description() const {
  std::string keyText = "[";
  bool first = true;
  for (auto key : keys) {
    keyText += (first ? "" : ", ") + std::string(rawValue(key));
    first = false;
  }
  keyText += "]";
  std::string text = "<AccessibilityRequestOptions: format=" + std::string(rawValue(format)) + ", keys=" + keyText +
                     ", profiling=" + (enableProfiling ? "true" : "false") +
                     ", collectFrameCoverage=" + (collectFrameCoverage ? "true" : "false") +
                     ", remote=" + (remoteContentOptions ? remoteContentOptions->description() : "nil") +
                     ", filter=" + std::string(rawValue(filter)) +
                     ", match=" + (match ? match->description() : "none") +
                     ", traversal=" + std::string(rawValue(traversalStrategy));
  if (clientType) text += ", clientType=" + QZSimulatorBridgeProtocol::BridgeAXClientTypes::name(*clientType);
  return text + ">";
}

// Walks depth first and keeps the order of elements. If A holds B, B holds C, and keep accepts A
// and C, the result is A holding C.
std::vector<AccessibilityDocumentElement> AccessibilityElementRetention::retaining(
    const std::vector<AccessibilityDocumentElement>& elements,
    const std::function<bool(const AccessibilityDocumentElement&)>& keep,
    const std::function<bool(const AccessibilityDocumentElement&)>& prune) {
  std::vector<AccessibilityDocumentElement> out;
  for (const auto& e : elements) {
    // Tested before the children are visited, so pruning removes the whole subtree, unlike a
    // failed keep.
    if (prune(e)) continue;
    // Stays absent when the element had no children list, but becomes an empty list when it had
    // one and nothing in it was kept.
    std::optional<std::vector<AccessibilityDocumentElement>> children;
    if (e.children) children = retaining(*e.children, keep, prune);
    if (keep(e)) {
      auto kept = e;
      // Replaces the copied, unfiltered children with the filtered ones.
      kept.children = std::move(children);
      out.push_back(std::move(kept));
    } else if (children) {
      for (auto& child : *children) out.push_back(std::move(child));
    }
  }
  return out;
}

AccessibilityNarrowing AccessibilityNarrowing::make(AccessibilityElementFilter filter,
                                                    const std::optional<AccessibilityMatch>& match, std::int64_t walked,
                                                    std::int64_t matched) {
  AccessibilityNarrowing n;
  // Without a match the three match fields stay empty and are written as null.
  if (match) {
    n.match = match->value;
    n.matchKey = std::string(rawValue(match->key));
    n.ignoreCase = match->ignoresCase;
  }
  n.filter = filter == AccessibilityElementFilter::interactable ? "interactable" : "all";
  n.walked = walked;
  n.matched = matched;
  return n;
}

AccessibilityNarrowing AccessibilityNarrowing::make(AccessibilityElementFilter filter,
                                                    const std::optional<AccessibilityMatch>& match,
                                                    const std::vector<AccessibilityDocumentElement>& walked,
                                                    const std::vector<AccessibilityDocumentElement>& discovered,
                                                    const std::vector<AccessibilityDocumentElement>& reported) {
  // Elements discovered apart from the walk count as walked: node counts of 40 and 5 give 45.
  return make(filter, match, static_cast<std::int64_t>(nodeCount(walked) + nodeCount(discovered)),
              static_cast<std::int64_t>(nodeCount(reported)));
}

nlohmann::json json(const AccessibilityNarrowing& n) {
  using Json = nlohmann::json;
  auto orNull = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"match", orNull(n.match)},
          {"match_key", orNull(n.matchKey)},
          {"ignore_case", orNull(n.ignoreCase)},
          {"filter", n.filter},
          {"walked", n.walked},
          {"matched", n.matched}};
}

}  // namespace QZSimulatorAX

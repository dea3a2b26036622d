/*
 * Answers element queries by planning a read, fetching the guest tree and serialising it. The
 * options fix the traversal and the keys, the plan carries both through the fetch, and the raw
 * tree then becomes snapshots and document elements. A point query goes to the hit test instead, a
 * marker query picks one element out of the flat list, and other queries report the narrowed tree.
 * For those trees a last pass refines why blocked elements cannot be used, from the screen bounds
 * and from the node that explains the block.
 */
#include "QZSimulatorAX/bridge/AXBridgeTreeReader.hpp"

#include <algorithm>
#include <cmath>

#include "QZSimulatorAX/bridge/AXBridgeSnapshotDecoder.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using R = AccessibilityInteractable::Reason;

namespace {

bool sharesAny(const AXKeySet& a, const AXKeySet& b) {
  return std::any_of(a.begin(), a.end(), [&](AXKeys k) { return b.contains(k); });
}

// Gives nothing for an unset frame, a null frame or one that yields no full rectangle, so callers
// need a single test.
std::optional<AXRect> completeRect(const Tri<AccessibilityFrame>& frame) {
  if (!frame || !*frame) return std::nullopt;
  auto r = (*frame)->rect();
  if (!r) return std::nullopt;
  return AXRect{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
}

// One refined element together with the identities of itself and everything below it, which the
// parent needs for its own decision.
struct Refined {
  AccessibilityDocumentElement element;
  std::set<AXElementIdentity> identities;
};

// Walks depth first: the path of identities goes down to the children, and the sets of identities
// come back up. An element's reasons can be settled only after its children, because the
// explaining node may be one of its descendants.
Refined refine(AccessibilityDocumentElement e, const std::vector<AXElementIdentity>& ancestors,
               const std::optional<AccessibilityScreenInfo>& screen, bool occlusion) {
  auto identity = AXElementIdentity::of(e);
  auto path = ancestors;
  path.push_back(identity);
  std::set<AXElementIdentity> descendants;
  if (e.children) {
    for (auto& child : *e.children) {
      auto refined = refine(std::move(child), path, screen, occlusion);
      // The child was moved into the call, so its slot must be filled again with the refined
      // element.
      child = std::move(refined.element);
      descendants.insert(refined.identities.begin(), refined.identities.end());
    }
  }
  // Runs ahead of the occlusion step, whose loop copies the clipping reason through unchanged.
  e = AXScreenBoundsClassifier::notingScreenClipping(std::move(e), screen);
  if (occlusion && e.interactable && *e.interactable && e.explainedBy) {
    if (auto blocked = (*e.interactable)->blockedValue()) {
      const auto& ref = *e.explainedBy;
      std::optional<AXRect> rect;
      if (ref.frame)
        if (auto r = ref.frame->rect()) rect = AXRect{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
      // Built through make, like the identities it is compared with, so both sides have the same
      // rounding and corner rules; a raw comparison could miss the match.
      auto other = AXElementIdentity::make(ref.type, ref.identifier, ref.label, rect);
      // A match above or below means the element's own branch takes the touch, so the reason is
      // handledBy. If a button is explained by a label inside it, the label handles it; a banner
      // in another branch occludes it.
      bool inside =
          std::find(ancestors.begin(), ancestors.end(), other) != ancestors.end() || descendants.contains(other);
      std::vector<R> reasons;
      // Replaces reasons one for one and keeps their order. Only notHittable and an occlusion that
      // names no element are rewritten; an occlusion that already names one is kept.
      for (const auto& reason : blocked->reasons) {
        bool unexplainedOcclusion = reason.kind == R::Kind::occluded && !reason.by;
        if (reason.kind == R::Kind::notHittable || unexplainedOcclusion)
          reasons.push_back(R::of(inside ? R::Kind::handledBy : R::Kind::occluded, ref));
        else
          reasons.push_back(reason);
      }
      e.interactable = tri(std::optional(AccessibilityInteractable::blocked(std::move(reasons))));
    }
  }
  // Added after the search above, so an element is not taken for its own descendant, and then
  // handed up so that the parent can recognise it.
  descendants.insert(identity);
  return {std::move(e), std::move(descendants)};
}

}  // namespace

// Adds the clipping reason only to an element that is already blocked; one that is interactable
// stays so even if it reaches past the edge. An element that has the reason is returned as it is,
// so a second call adds nothing.
AccessibilityDocumentElement AXScreenBoundsClassifier::notingScreenClipping(
    AccessibilityDocumentElement e, const std::optional<AccessibilityScreenInfo>& screen) {
  if (!screen || !e.interactable || !*e.interactable) return e;
  auto blocked = (*e.interactable)->blockedValue();
  if (!blocked) return e;
  if (std::any_of(blocked->reasons.begin(), blocked->reasons.end(),
                  [](const R& r) { return r.kind == R::Kind::clippedByScreen; }))
    return e;
  auto rect = completeRect(e.frame);
  if (!rect) return e;
  // Taking the minimum and maximum allows for negative sizes. On a screen 390 wide, x 380 with
  // width 20 ends at 400 and is clipped, while x 370 with width 20 ends at 390 and is not.
  double minX = std::min(rect->x, rect->x + rect->width), maxX = std::max(rect->x, rect->x + rect->width);
  double minY = std::min(rect->y, rect->y + rect->height), maxY = std::max(rect->y, rect->y + rect->height);
  bool clipped = minX < 0 || minY < 0 || maxX > screen->width || maxY > screen->height;
  if (!clipped) return e;
  auto reasons = blocked->reasons;
  reasons.push_back(R::of(R::Kind::clippedByScreen));
  // The new reason was appended at the end, so the list is put in order again before it is stored.
  e.interactable = tri(std::optional(AccessibilityInteractable::blocked(mostSpecificFirst(std::move(reasons)))));
  return e;
}

// A client type decides first and leads to semantic. Otherwise the keys needed for output, filter
// and match are gathered, and a single reachability key among them is enough to require
// viewHierarchy; without one, singleFetch will do.
BridgeAXTraversal AXBridgeTreeReader::autoTraversal(const AccessibilityRequestOptions& options) const {
  if (options.clientType) return BridgeAXTraversal::semantic;
  auto keys =
      serializationKeys(options.keys, options.format, options.filter, options.match, options.collectFrameCoverage);
  if (!sharesAny(keys, AXKeySets::reachabilityKeys())) return BridgeAXTraversal::singleFetch;
  return BridgeAXTraversal::viewHierarchy;
}

// Gives no profile when the read carried no timings, even if profiling was requested.
std::optional<AccessibilityProfile> AXBridgeTreeReader::profile(const AXTreeRead& read, std::int64_t elementCount,
                                                                double serializeDuration,
                                                                BridgeAXTraversal traversal) const {
  if (!read.timings) return std::nullopt;
  const auto& t = *read.timings;
  AXBridgeProfile p;
  p.elementCount = elementCount;
  p.readDuration = t.traverse.value_or(0);
  // The part of the round trip not spent traversing: 0.5 with a traversal of 0.3 leaves 0.2. A
  // missing traversal time counts as 0, and the clamp prevents a negative duration.
  p.acquireDuration = std::max(0.0, t.roundTrip - t.traverse.value_or(0));
  p.serializeDuration = serializeDuration;
  // Traversal time is left out because it is counted as part of the round trip: 0.1 serialising,
  // 0.5 round trip and 0.05 decoding give 0.65.
  p.totalDuration = serializeDuration + t.roundTrip + t.decode;
  p.traversal = traversal;
  p.machRoundTrips = t.machRoundTrips;
  p.hostDecodeDuration = t.decode;
  p.responseBytes = t.responseBytes;
  return AccessibilityProfile{p};
}

// A strategy the caller chose wins; the automatic choice is used only when the options map to
// none.
BridgeAXTraversal AXBridgeTreeReader::resolvedTraversal(const AccessibilityRequestOptions& options) const {
  if (auto chosen = traversal(options.traversalStrategy)) return *chosen;
  return autoTraversal(options);
}

// Expects the resolved traversal. describeTree calls it between planning and reading, so a refused
// combination costs no fetch.
void AXBridgeTreeReader::refuseClientWithoutTranslatorVocabulary(const AccessibilityRequestOptions& options,
                                                                 BridgeAXTraversal traversal) const {
  if (!options.clientType || traversal == BridgeAXTraversal::semantic) return;
  throw UIAutomationError::clientNeedsTranslatorVocabulary(backend(), std::string(rawValue(traversal)));
}

// The keys in including are added to those of the options, so a lookup can demand a key the caller
// did not ask for.
AXBridgeReadPlan AXBridgeTreeReader::readPlan(const AccessibilityRequestOptions& options, const AXKeySet& including,
                                              bool explainUnreachable) const {
  AXBridgeReadPlan plan;
  auto serialised = options.serializationKeys(including);
  plan.traversal = resolvedTraversal(options);
  plan.attributes = fetchList(AXReadPlan::forKeys(serialised, std::nullopt));
  // Keeps only the keys that are both requested and beyond this traversal; rawRead warns about
  // them after the fetch.
  for (auto key : unsatisfiableKeys(plan.traversal))
    if (serialised.contains(key)) plan.unsatisfiableKeys.insert(key);
  // Moves the key set away, so the fetch list and the unsatisfiable keys have to be worked out
  // before this point.
  plan.serialization = {std::move(serialised), options.nestedFormat()};
  plan.enableProfiling = options.enableProfiling;
  plan.explainUnreachable = explainUnreachable;
  return plan;
}

// The one fetch behind both marker and tree results. The timeout stays unset when the options
// carry no timing. The warnings come after the read, so a read that throws gives none of them.
AXTreeRead AXBridgeTreeReader::rawRead(const AccessibilityElementQuery& query, const AXBridgeReadPlan& plan,
                                       const AccessibilityRequestOptions& options) {
  std::optional<double> queryTimeout;
  if (options.timing) queryTimeout = options.timing->queryTimeout;
  auto read = readRawTree(query, plan.attributes, plan.explainUnreachable, plan.traversal, options.resolvedClientType(),
                          queryTimeout);
  warnIfTruncated(read.truncated);
  warnIfUnsatisfiable(plan.unsatisfiableKeys, plan.traversal);
  warnIfReachabilityAcrossTree(plan.serialization.keys);
  return read;
}

AccessibilityElementsResponse AXBridgeTreeReader::describeTree(const AccessibilityElementQuery& query,
                                                               const AccessibilityRequestOptions& options) {
  if (auto point = std::get_if<AccessibilityElementQuery::Point>(&query.value)) {
    auto response = hitTest(point->x, point->y, options);
    if (!response) throw UIAutomationError::noElementAtPoint(backend(), point->x, point->y);
    // Target, backend and client are overwritten with those of this request, whatever the hit test
    // put there.
    response->target = query.targetDescriptor();
    response->backend = backend().name();
    response->client =
        options.clientType ? std::optional(AccessibilityClientReport{*options.clientType}) : std::nullopt;
    return *response;
  }
  if (auto marker = std::get_if<AccessibilityElementQuery::Marker>(&query.value)) {
    // The marker's own key joins the plan; otherwise the elements might lack the very field that
    // the search compares.
    auto plan = readPlan(options, {serializationKey(marker->key)}, false);
    refuseClientWithoutTranslatorVocabulary(options, plan.traversal);
    auto read = rawRead(query, plan, options);
    return markerResult(*marker, read, plan, query, options);
  }
  // The explaining read is requested only for occludedBy, the same key that switches on the
  // occlusion step in refiningInteractable.
  bool explain = options.keys.contains(AXKeys::occludedBy);
  auto plan = readPlan(options, {}, explain);
  refuseClientWithoutTranslatorVocabulary(options, plan.traversal);
  // A single fetch cannot answer reachability keys, so the request fails before the read and names
  // just the conflicting keys.
  if (plan.traversal == BridgeAXTraversal::singleFetch) {
    AXKeySet shared;
    for (auto key : plan.serialization.keys)
      if (AXKeySets::reachabilityKeys().contains(key)) shared.insert(key);
    if (!shared.empty())
      throw UIAutomationError::traversalCannotAnswer(backend(), std::string(rawValue(plan.traversal)),
                                                     AXKeySets::sortedRawValues(shared));
  }
  auto read = rawRead(query, plan, options);
  return treeResult(read, plan, query, options);
}

// The search runs on the flat list, so the depth of the element does not matter. The format counts
// only afterwards: nested output reports the match with its children.
AccessibilityElementsResponse AXBridgeTreeReader::markerResult(const AccessibilityElementQuery::Marker& marker,
                                                               const AXTreeRead& read, const AXBridgeReadPlan& plan,
                                                               const AccessibilityElementQuery& query,
                                                               const AccessibilityRequestOptions& options) {
  auto snapshot = AXBridgeSnapshotDecoder::snapshot(read.tree, read.pid);
  auto elements = AXNodeSerializer::flatRecursiveDescription(*snapshot, plan.serialization.keys);
  auto match = AXTreeWalk::matchingElement(elements, marker.value, marker.key, marker.ignoresCase);
  // An absent match is an error, not an empty response, so callers can rely on one element being
  // there.
  if (!match) throw UIAutomationError::elementNotFound(backend(), std::string(rawValue(marker.key)), marker.value);
  AccessibilityElementsResponse response;
  response.elements =
      AccessibilityElementPayload::single(plan.serialization.nested ? match->reportingChildren() : *match);
  response.modal = read.modal;
  response.truncated = read.truncated;
  // The screen sent with the read is preferred; the tree is consulted only when there was none.
  response.screen = read.screen ? read.screen : AXTreeWalk::screenInfo(read.tree);
  response.backend = backend().name();
  response.target = query.targetDescriptor();
  if (options.clientType) response.client = AccessibilityClientReport{*options.clientType};
  return response;
}

AccessibilityElementsResponse AXBridgeTreeReader::treeResult(const AXTreeRead& read, const AXBridgeReadPlan& plan,
                                                             const AccessibilityElementQuery& query,
                                                             const AccessibilityRequestOptions& options) {
  // The measured span runs from decoding the snapshot through narrowing and refining; coverage and
  // the frame summary fall outside it.
  double serializeStart = wallClockSeconds();
  auto snapshot = AXBridgeSnapshotDecoder::snapshot(read.tree, read.pid);
  const auto& keys = plan.serialization.keys;
  auto walked = plan.serialization.nested ? AXNodeSerializer::nestedRecursiveDescription(*snapshot, keys)
                                          : AXNodeSerializer::flatRecursiveDescription(*snapshot, keys);
  auto screen = read.screen ? read.screen : AXTreeWalk::screenInfo(read.tree);
  // Stays empty when neither the read nor the tree gives a screen; narrowing then has no bounds
  // and the clipping step changes nothing.
  std::optional<AXRect> screenBounds;
  if (screen) screenBounds = AXRect{0, 0, screen->width, screen->height};
  // Keeps two lists: walked holds everything serialised and feeds the frame summary, while the
  // narrowed list is what the caller receives.
  AccessibilityTreeDescription description{walked, options.narrowing(walked, screenBounds), screenBounds, options};
  // Follows narrowing, so only elements that will be reported are refined.
  description.reported = refiningInteractable(std::move(description.reported), screen, options);
  double serializeEnd = wallClockSeconds();
  auto coverage = description.coverage(std::nullopt);
  auto summary = AccessibilityFrameSummary::of(description.walked);
  warnIfMostElementsUnframed(summary);

  AccessibilityElementsResponse response;
  if (plan.enableProfiling)
    response.profilingData = profile(read, static_cast<std::int64_t>(nodeCount(description.reported)),
                                     serializeEnd - serializeStart, plan.traversal);
  response.coverage = coverage;
  response.modal = read.modal;
  response.truncated = read.truncated;
  response.screen = screen;
  response.backend = backend().name();
  response.target = query.targetDescriptor();
  if (options.clientType) response.client = AccessibilityClientReport{*options.clientType};
  response.automation = read.automation;
  response.narrowing = description.narrowingReport(std::nullopt, {});
  // The elements are moved out last, because the node count and the narrowing report above still
  // use the description.
  response.elements = AccessibilityElementPayload::tree(std::move(description.reported));
  return response;
}

// Without a screen and without occludedBy there is nothing to refine and the elements are returned
// untouched. Either one alone is enough to run the pass.
std::vector<AccessibilityDocumentElement> AXBridgeTreeReader::refiningInteractable(
    std::vector<AccessibilityDocumentElement> elements, const std::optional<AccessibilityScreenInfo>& screen,
    const AccessibilityRequestOptions& options) const {
  bool occlusion = options.keys.contains(AXKeys::occludedBy);
  if (!occlusion && !screen) return elements;
  // Each top-level element starts with no ancestors, so only nesting within this list can make a
  // reason handledBy.
  for (auto& e : elements) e = refine(std::move(e), {}, screen, occlusion).element;
  return elements;
}

// Asks for the frame key alone and uses the first element of the answer. An empty list or an
// incomplete frame ends in frameUnavailable, while errors from describeTree, such as
// elementNotFound, pass through.
AXRect AXBridgeTreeReader::frameFromTree(const AccessibilityElementQuery& query) {
  AccessibilityRequestOptions options;
  options.keys = {AXKeys::frameDict};
  auto response = describeTree(query, options);
  auto elements = response.elements.elements();
  if (!elements.empty())
    if (auto rect = completeRect(elements.front().frame)) return *rect;
  throw UIAutomationError::frameUnavailable(backend(), query);
}

}  // namespace QZSimulatorAX

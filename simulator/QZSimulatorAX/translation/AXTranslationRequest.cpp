/*
 * Carries one read from its root to the finished response. The root comes from a point, a pid or
 * the frontmost application; run then takes a snapshot through a raw reader and serialises it, as
 * one named element or as a tree. A tree read can go on to probe a grid of points for elements of
 * other processes and merge them in. The readers share the request's collector and cancellation,
 * so timings add up in one place and one cancel reaches them all. Each response leaves through
 * finish, which closes the collector and copies its figures.
 */
#include "QZSimulatorAX/translation/AXTranslationRequest.hpp"

#include <chrono>
#include <cmath>
#include <set>

#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/element/AXNodeSerializer.hpp"
#include "QZSimulatorAX/element/AccessibilityCoverage.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"

namespace QZSimulatorAX {

namespace {

using Clock = std::chrono::steady_clock;
using QZSimulatorControl::SimulatorDisplayInteractionError;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Zero stands both for no routed display and for a display without an accessibility ID.
std::uint32_t displayID(const std::optional<AXTranslationRoutedDisplay>& display) {
  return display ? display->accessibilityID().value_or(0) : 0;
}

/// The point on the unrotated panel when a display is routed.
AXTranslatorPoint mapped(const std::optional<AXTranslationRoutedDisplay>& display, double x, double y) {
  // Without a display the point passes through unchanged.
  if (!display) return {x, y};
  auto point = display->geometry().unrotatedPoint({x, y});
  return {point.x, point.y};
}

// Shortens the six decimals of std::to_string: 44.500000 becomes 44.5, and 100.000000 loses its
// zeros and then the bare point, giving 100. Discovery joins four of these into a key for
// comparing frames.
std::string decimal(double value) {
  auto text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Leaves the field unset, and records no fetch, unless the caller asked for the remote key.
void markRemote(AccessibilityDocumentElement& element, const AXKeySet& keys, AccessibilityProfilingCollector& collector,
                bool remote) {
  if (!keys.contains(AXKeys::isRemote)) return;
  collector.recordAttributeFetch("is_remote");
  element.isRemote = tri<bool>(remote);
}

}  // namespace

AXReadScreen AXReadScreen::make(const std::optional<AXTranslationRoutedDisplay>& display, const AXRect& rootFrame) {
  AXReadScreen screen;
  if (display) {
    auto b = display->bounds();
    screen.bounds = {b.x, b.y, b.width, b.height};
    // Qualified because the local variable hides the function of the same name.
    screen.info = QZSimulatorAX::screen(*display);
  } else {
    screen.bounds = rootFrame;
  }
  // Covers both a read without a display and a display that yields no screen info.
  if (!screen.info) screen.info = AccessibilityScreenInfo::fromBounds(screen.bounds.width, screen.bounds.height);
  return screen;
}

std::vector<AXTranslatorPoint> AXRemoteContentPlan::points() const {
  std::vector<AXTranslatorPoint> grid;
  // Written as a negation so that a NaN step is refused as well. The finite checks matter for the
  // loops below, which would never end on an infinite width or height.
  if (!(step > 0) || !std::isfinite(step) || !std::isfinite(region.x) || !std::isfinite(region.y) ||
      !std::isfinite(region.width) || !std::isfinite(region.height))
    return grid;
  // Both comparisons are strict. With step 50, a region 200 wide and 150 high gives x offsets 50
  // and 100 (150 is not below 200 - 50) and the single y offset 50, so two points. A region no
  // larger than two steps either way gives none.
  for (std::uint64_t k = 1; step * k < region.height - step; ++k)
    for (std::uint64_t j = 1; step * j < region.width - step; ++j)
      grid.push_back({region.x + step * j, region.y + step * k});
  return grid;
}

AccessibilityElementQuery AXTranslationRequest::query() const {
  if (auto point = std::get_if<Point>(&kind)) return AccessibilityElementQuery::point(point->x, point->y);
  if (auto application = std::get_if<ApplicationForPid>(&kind))
    return AccessibilityElementQuery::application(application->pid);
  return AccessibilityElementQuery::frontmost();
}

// Builds a fresh reader on each call. The collector and cancellation are shared pointers, so
// readers made for probing report to the same place as the main one.
AXRawTranslationReader AXTranslationRequest::rawReader() const {
  AXRawTranslationReader reader;
  reader.transport = transport;
  reader.clientType = clientType;
  reader.token = token;
  reader.timeout = timing.elementTimeout;
  reader.queryTimeout = timing.queryTimeout;
  reader.collector = collector;
  reader.cancellation = cancellation;
  reader.stallObserver = stallObserver;
  reader.stallLogger = stallLogger;
  reader.stallSimulatorUDID = stallSimulatorUDID;
  reader.stallWatchEnvironment = stallWatchEnvironment;
  return reader;
}

std::shared_ptr<AXTranslationReference> AXTranslationRequest::resolveRoot() {
  if (auto point = std::get_if<Point>(&kind)) return translation(*point);
  // A pid names its root by itself, so the display is used only for the other two kinds.
  if (auto application = std::get_if<ApplicationForPid>(&kind))
    return rawReader().resolve({AXTranslationRoot::Application{application->pid}});
  return rawReader().resolve({AXTranslationRoot::Frontmost{displayID(display)}});
}

std::shared_ptr<AXTranslationReference> AXTranslationRequest::translation(const Point& point) {
  // Callers give the point in the display's rotated space, while the translator is asked with the
  // unrotated one.
  auto at = mapped(display, point.x, point.y);
  return rawReader().resolve({AXTranslationRoot::Point{at.x, at.y, displayID(display)}});
}

std::shared_ptr<AXWritableElement> AXTranslationRequest::platformElement(
    const std::shared_ptr<AXTranslationReference>& reference) const {
  // The translator is null until the dispatcher's rootHandle has filled it in, so a request that
  // skipped that step gets nothing here.
  if (!translator || !reference) return nullptr;
  return translator->macPlatformElementFromTranslation(reference);
}

namespace {

/// The pieces of one serialisation.
struct Serialising {
  // References to the arguments and the request of run, so this object must not outlive that call.
  AXTranslationRequest& request;
  const AccessibilityRequestOptions& options;
  AXKeySet keys;
  Clock::time_point walkStart;

  // Last step of each path through run. The translator metrics are attached whatever the options
  // say, whereas the profile is added only when profiling is enabled. The request's transport must
  // be set, as its kind is read here.
  AccessibilityElementsResponse finish(AccessibilityElementsResponse response) const {
    auto& collector = *request.collector;
    // walkStart is taken before the snapshot is read, so this span covers reading, serialising and
    // any probing.
    auto data = collector.finalize(secondsSince(walkStart));
    if (options.enableProfiling) response.profilingData = AccessibilityProfile{data};
    AccessibilityTranslatorReadMetrics metrics;
    metrics.elementCount = data.elementCount;
    metrics.roundTrips = data.xpcCallCount;
    metrics.readDuration = data.readDuration;
    metrics.totalDuration = data.totalDuration;
    metrics.acquireDuration = data.acquireDuration;
    metrics.transport = request.transport->kind();
    metrics.springBoardCheckDuration = collector.springBoardCheckDuration;
    metrics.acquireRoundTrips = collector.acquireRoundTrips();
    metrics.slowestRequest = collector.slowestRequest();
    metrics.requestsBehindAbandoned = collector.requestsBehindAbandoned();
    metrics.probeDuration = collector.probeDuration();
    response.translatorMetrics = metrics;
    return response;
  }

  // Serialises the snapshot's own node and, in nested format, its descendants. Screen info is
  // given only for a routed display; unlike tree, there is no fallback to the element's frame.
  AccessibilityElementsResponse namedElement(const AXElementSnapshot& snapshot) const {
    auto element = AXNodeSerializer::nodeElement(snapshot, keys, request.collector.get());
    markRemote(element, keys, *request.collector, false);
    if (options.nestedFormat()) {
      std::vector<AccessibilityDocumentElement> children;
      for (const auto& child : snapshot.children)
        for (auto& e : AXNodeSerializer::nestedRecursiveDescription(*child, keys, request.collector.get()))
          children.push_back(std::move(e));
      element.children = std::move(children);
    }
    // The filter narrows the children only. The element that was asked for is kept even if it
    // would not pass.
    if (element.children && options.filter != AccessibilityElementFilter::all)
      element.children = apply(options.filter, *element.children, std::nullopt);
    AccessibilityElementsResponse response;
    response.elements = AccessibilityElementPayload::single(std::move(element));
    if (request.display) response.screen = screen(*request.display);
    return finish(std::move(response));
  }

  // Hit-tests the plan's points and returns elements whose process the tree walk did not meet. The
  // grid is optional: when present it saves probes and is updated with what is found.
  std::vector<AccessibilityDocumentElement> discover(const AXRemoteContentPlan& plan,
                                                     std::optional<AccessibilityCoverageGrid>& grid,
                                                     std::int32_t treePID, const SeenPIDs& seen) const {
    auto probeKeys = keys;
    // The frame is needed to tell duplicates apart and to fill the grid, even when the caller did
    // not ask for it.
    probeKeys.insert(AXKeys::frame);
    std::set<std::string> seenFrames;
    std::vector<AccessibilityDocumentElement> found;
    std::uint64_t probes = 0;
    for (const auto& point : plan.points()) {
      if (plan.maxPoints > 0 && probes >= plan.maxPoints) break;
      // Points in covered cells are skipped before the count, so they don't use up maxPoints.
      // Probes that find nothing or a duplicate do.
      if (grid && grid->isFilled(point.x, point.y)) continue;
      ++probes;
      auto reader = request.rawReader();
      std::shared_ptr<AXTranslationReference> reference;
      try {
        auto at = mapped(request.display, point.x, point.y);
        reference = reader.resolve({AXTranslationRoot::Point{at.x, at.y, displayID(request.display)}});
      } catch (const SimulatorDisplayInteractionError& e) {
        // An invalid point loses just that probe; other errors end the whole read.
        if (e.kind() == SimulatorDisplayInteractionError::Kind::invalidPoint) continue;
        throw;
      }
      if (!reference) continue;
      reference->setBridgeDelegateToken(request.token);
      auto pid = reference->pid();
      // Drops hits on processes already in the tree. Pids found by probing are not added to seen,
      // so two elements of one remote process are both kept if their frames differ.
      if (seen.pids.contains(pid) || pid < 1 || pid == treePID) continue;
      auto snapshot = reader.read(reference, AXReadPlan::forKeys(probeKeys, AXReadPlan::Depth{0}), {});
      const auto& f = snapshot->frame;
      auto frameKey = decimal(f.x) + "," + decimal(f.y) + "," + decimal(f.width) + "," + decimal(f.height);
      // A large element is hit by many points. A frame such as 0,100,390,44.5 is reported once,
      // and later hits on it are dropped.
      if (!seenFrames.insert(frameKey).second) continue;
      // Later points inside this frame are then skipped without a round trip.
      if (grid) grid->markFilled(f);
      auto element = AXNodeSerializer::nodeElement(*snapshot, probeKeys, request.collector.get());
      markRemote(element, probeKeys, *request.collector, true);
      found.push_back(std::move(element));
    }
    return found;
  }

  // Walks the snapshot, narrows the result, and appends remote content if the options ask for it.
  // The unnarrowed walk is kept beside the reported elements so that the description can be built
  // from both.
  AccessibilityElementsResponse tree(const AXElementSnapshot& snapshot) const {
    auto readScreen = AXReadScreen::make(request.display, snapshot.frame);
    SeenPIDs seen;
    auto walked = options.nestedFormat()
                      ? AXNodeSerializer::nestedRecursiveDescription(snapshot, keys, request.collector.get(), &seen)
                      : AXNodeSerializer::flatRecursiveDescription(snapshot, keys, request.collector.get(), &seen);
    auto reported = options.narrowing(walked, readScreen.bounds);
    AccessibilityTreeDescription description{walked, reported, readScreen.bounds, options};
    std::optional<AccessibilityCoverageGrid> grid;
    if (options.collectFrameCoverage) {
      grid = AccessibilityCoverageGrid::make(readScreen.bounds, 10);
      // Filled from the narrowed elements, so an area whose elements were filtered out counts as
      // uncovered and may be probed.
      if (grid) grid->markFilled(reported);
    }
    AccessibilityElementsResponse response;
    response.screen = readScreen.info;
    if (!options.remoteContentOptions) {
      response.elements = AccessibilityElementPayload::tree(reported);
      response.coverage = description.coverage(std::nullopt);
      response.narrowing = description.narrowingReport(std::nullopt, {});
      return finish(std::move(response));
    }
    const auto& remote = *options.remoteContentOptions;
    AXRemoteContentPlan plan;
    // A missing or null region means the whole screen, and a step of zero or less means 50.
    plan.region = remote.region && !isNull(*remote.region) ? *remote.region : readScreen.bounds;
    plan.step = remote.gridStepSize > 0 ? remote.gridStepSize : 50;
    plan.maxPoints = remote.maxPoints;

    // Must be read before discover, which fills the same grid. Going from 0.60 to 0.72 reports
    // 0.12 as additional coverage; no gain leaves the value unset.
    double before = grid ? grid->coverageRatio() : 0;
    auto discovered = discover(plan, grid, snapshot.pid, seen);
    std::optional<double> additional;
    if (grid && !discovered.empty()) {
      double share = grid->coverageRatio() - before;
      if (share > 0) additional = share;
    }
    // Narrowed on a copy, because the narrowing report below needs the full list. The additional
    // coverage likewise counts elements dropped here.
    auto kept = discovered;
    if (options.filter != AccessibilityElementFilter::all) kept = apply(options.filter, kept, readScreen.bounds);
    if (options.match) kept = options.match->apply(kept);
    if (!kept.empty()) {
      // Nested output hangs the remote elements under the first root, creating its child list if
      // needed. Flat output, or a tree narrowed to nothing, takes them at top level.
      if (options.nestedFormat() && !reported.empty()) {
        auto& children = reported.front().children;
        if (!children) children.emplace();
        children->insert(children->end(), kept.begin(), kept.end());
      } else {
        reported.insert(reported.end(), kept.begin(), kept.end());
      }
    }
    response.elements = AccessibilityElementPayload::tree(reported);
    response.coverage = description.coverage(additional);
    response.narrowing = description.narrowingReport(reported, discovered);
    return finish(std::move(response));
  }

  /// The platform's null rectangle: an infinite origin.
  static bool isNull(const AXRect& rect) { return std::isinf(rect.x) || std::isinf(rect.y); }
};

}  // namespace

AccessibilityElementsResponse AXTranslationRequest::run(const std::shared_ptr<AXTranslationReference>& reference,
                                                        const AccessibilityRequestOptions& options,
                                                        bool isMarkerMatch) {
  Serialising serialising{*this, options, options.serializationKeys(), Clock::now()};
  collector->markWalkStart();
  bool isPoint = std::holds_alternative<Point>(kind);
  AXReadPlan::Depth depth;
  // Flat output of a single element has no use for descendants, so only the node itself is read.
  // In the other cases depth stays unset.
  if ((isPoint || isMarkerMatch) && !options.nestedFormat()) depth = 0;
  auto snapshot = rawReader().read(reference, AXReadPlan::forKeys(serialising.keys, depth), {});
  // A marker match yields a single element even when the request's root is an application.
  if (isPoint || isMarkerMatch) return serialising.namedElement(*snapshot);
  return serialising.tree(*snapshot);
}

}  // namespace QZSimulatorAX

/*
 * Turns accessibility queries into requests to the guest in the simulator and its answers into
 * trees, single elements and frames. Public operations pass through withDisplay, which fixes the
 * display once, runs the work on a scoped copy and checks the display again before handing back
 * the result. On that copy, readRawTree and hitTest see a resolved routing, so they go straight to
 * send instead of resolving a second time. The copy shares the transport and the display commands
 * with the original but has its own routing, so a resolved route lasts for one operation only. The
 * warnings at the end only log and leave the result unchanged.
 */
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "QZControlCore/target/TargetCommands.hpp"
#include "QZSimulatorAX/bridge/AXBridgeSnapshotDecoder.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorServices/bridge/AXBridgeDisplayInventory.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using QZSimulatorControl::SimulatorDisplayRotation;
using QZSimulatorServices::AXBridgeError;

// Each thread starts with its own copy set to true, so clearing it on one thread leaves naming on
// for the others. While it is false, bundleID returns nothing and starts no lookup.
thread_local bool AXBridgeUIAutomation::namesFailedApplication = true;

namespace {

std::int64_t degrees(SimulatorDisplayRotation rotation) {
  switch (rotation) {
    case SimulatorDisplayRotation::upright:
      return 0;
    case SimulatorDisplayRotation::clockwise:
      return 90;
    case SimulatorDisplayRotation::upsideDown:
      return 180;
    case SimulatorDisplayRotation::counterclockwise:
      return 270;
  }
  // Reached only by a value that matches none of the four enumerators, for example one made by a
  // cast; it then counts as upright.
  return 0;
}

}  // namespace

std::optional<AccessibilityScreenInfo> screen(const AXRoutedDisplay& route) {
  auto bounds = route.bounds();
  // One infinite or NaN dimension is enough to drop the whole screen, so callers must accept a
  // missing screen even when a route exists.
  if (!std::isfinite(bounds.width) || !std::isfinite(bounds.height)) return std::nullopt;
  auto interaction = route.interactionDisplay();
  std::optional<AccessibilityDisplayInfo> info;
  if (auto d = std::get_if<QZSimulatorControl::SimulatorDisplay>(&interaction.value))
    info = AccessibilityDisplayInfo::make(d->uniqueID, d->scale, degrees(d->rotation));
  else {
    // This alternative carries geometry without a display, so the unique ID stays empty while
    // scale and rotation are still reported.
    const auto& g = std::get<QZSimulatorControl::SimulatorDisplayGeometry>(interaction.value);
    info = AccessibilityDisplayInfo::make(std::nullopt, g.scale, degrees(g.rotation));
  }
  return AccessibilityScreenInfo::make(bounds.width, bounds.height, info);
}

// Asks the guest over the given transport, so it can block up to the query time-out. The requiring
// argument is a bit mask of display capabilities and is passed on unchanged.
std::uint32_t accessibilityID(QZSimulatorControl::DisplayCommands& displays,
                              const QZSimulatorControl::SimulatorDisplay& display,
                              QZSimulatorServices::AXBridgeTransport& transport, std::uint32_t requiring,
                              const QZSimulatorControl::SimulatorAccessibilityTiming& timing) {
  // Taken before the try block so that the reported silence covers the whole wait, including the
  // part before the transport gave up.
  double start = wallClockSeconds();
  try {
    return QZSimulatorServices::accessibilityID(displays, display, transport, requiring, timing.queryTimeout);
  } catch (const AXBridgeError& e) {
    // Only silence is translated here; any other bridge error leaves unchanged for the caller to
    // handle.
    if (e.kind() != AXBridgeError::Kind::guestNotAnswering) throw;
    throw AccessibilityError::serviceNotAnswering({AccessibilityServiceSilence::Query{timing.queryTimeout}},
                                                  wallClockSeconds() - start, 0);
  }
}

std::shared_ptr<AXBridgeUIAutomation> AXBridgeUIAutomation::make(
    const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, AXBridgePersistence persistence,
    BridgeAXFrontmostMethod method, std::optional<bool> automationMode, QZControlCore::DisplaySelection selection) {
  Configuration c;
  // A one-shot configuration gets a new transport of its own. The other two persistences both go
  // through venmoorTransport and differ only in the scope they ask for.
  if (persistence == AXBridgePersistence::oneShot)
    c.transport = std::make_shared<QZSimulatorServices::AXBridgeOneshotTransport>(simulator);
  else
    c.transport = QZSimulatorServices::venmoorTransport(
        simulator, persistence == AXBridgePersistence::shared ? QZSimulatorServices::BridgeServiceScope::shared
                                                              : QZSimulatorServices::BridgeServiceScope::exclusive);
  c.persistence = persistence;
  c.frontmostMethod = method;
  c.requestedAutomationMode = automationMode;
  // The display is left unresolved here, so creating the automation sends no display query. Each
  // later operation resolves it afresh and so follows a display change between two calls.
  c.routing = {DisplayRouting::Unresolved{simulator->displays(), std::move(selection)}};
  c.logger = simulator->logger();
  c.timing = simulator->accessibilityTiming();
  c.screenInfo = simulator->screenInfo();
  // The weak pointer matters because bundleID copies this function into a detached thread that may
  // outlive the automation; a stored copy must not keep the simulator alive. Once the simulator is
  // gone the map is empty, and no pid gets a name.
  c.runningApplications = [weak = std::weak_ptr(simulator)] {
    auto held = weak.lock();
    return held ? held->application()->running() : std::map<std::string, std::int32_t>{};
  };
  return std::make_shared<AXBridgeUIAutomation>(std::move(c), simulator);
}

// Leaves this object's own routing untouched. The pointers inside the configuration are shared, so
// both objects talk through the same transport.
AXBridgeUIAutomation AXBridgeUIAutomation::scoping(DisplayRouting routing) const {
  auto copy = *this;
  copy.config_.routing = std::move(routing);
  return copy;
}

UIAutomationBackend AXBridgeUIAutomation::backend() const {
  return UIAutomationBackend::axBridge(config_.persistence, config_.frontmostMethod, config_.requestedAutomationMode);
}

// Null while the routing is unresolved or unrouted, and also when resolution found no target. The
// pointer refers into config_, so it must not outlive this object or a change of its routing.
const AXRoutedDisplay* AXBridgeUIAutomation::route() const {
  auto resolved = std::get_if<DisplayRouting::Resolved>(&config_.routing.value);
  return resolved && resolved->route ? &*resolved->route : nullptr;
}

void AXBridgeUIAutomation::log(const std::string& line) const {
  if (config_.logger) config_.logger->log(line);
}

// Runs the action on a copy bound to one resolved display. The order matters: resolve, confirm the
// selection, act, then validate. If the action throws, validation is skipped and the action's
// error reaches the caller; if validation throws, the finished result is discarded.
template <class Action>
auto AXBridgeUIAutomation::withDisplay(Action&& action) -> decltype(action(std::declval<AXBridgeUIAutomation&>())) {
  auto unresolved = std::get_if<DisplayRouting::Unresolved>(&config_.routing.value);
  // An already resolved or unrouted object runs the action directly, so nested calls neither
  // resolve again nor add another validation.
  if (!unresolved) return action(*this);
  auto& displays = *unresolved->displays;
  auto resolution = displays.resolveDisplay();
  std::optional<AXRoutedDisplay> routed;
  // A display in the middle of a change has no stable route, so the operation fails before any
  // request is sent to the guest.
  if (std::holds_alternative<QZSimulatorControl::SimulatorDisplayResolution::Transitioning>(resolution.value))
    throw QZSimulatorControl::SimulatorDisplayError::transitioning();
  if (auto target = resolution.target()) {
    // A sole display is routed without asking the guest for an id; only a selected one costs that
    // extra query.
    if (auto sole = std::get_if<QZSimulatorControl::SimulatorDisplayTarget::Sole>(&target->value)) {
      routed = AXRoutedDisplay{AXRoutedDisplay::Sole{sole->display}};
    } else {
      const auto& display = std::get<QZSimulatorControl::SimulatorDisplayTarget::Selected>(target->value).display;
      using namespace QZSimulatorServices::AXBridgeDisplayCapability;
      auto id =
          accessibilityID(displays, display, *config_.transport, scopedInteractions | scopedTrees, config_.timing);
      routed = AXRoutedDisplay{AXRoutedDisplay::Selected{display, id}};
    }
  }
  std::optional<QZSimulatorControl::SimulatorInteractionDisplay> routedTo;
  if (routed) routedTo = routed->interactionDisplay();
  // Runs even when no target was found, with an empty route, so the selection is checked before
  // the action can read or write anything.
  QZSimulatorControl::confirm(unresolved->selection, routedTo, displays.configurationTracker().latest());
  auto scoped = scoping({DisplayRouting::Resolved{unresolved->displays, routed}});
  // A void result cannot be stored in a variable, so the two branches differ only in keeping the
  // result until validation has passed.
  if constexpr (std::is_void_v<decltype(action(scoped))>) {
    action(scoped);
    scoped.validateCurrentDisplay();
  } else {
    auto result = action(scoped);
    scoped.validateCurrentDisplay();
    return result;
  }
}

// The body of withDisplay is in this source file, so other source files cannot instantiate the
// template; this ordinary function is what they can link against.
void AXBridgeUIAutomation::withDisplayDoing(const std::function<void(AXBridgeUIAutomation&)>& action) {
  withDisplay(action);
}

// Does nothing without a resolved route, which covers unrouted objects and resolutions that found
// no target.
void AXBridgeUIAutomation::validateCurrentDisplay() {
  auto resolved = std::get_if<DisplayRouting::Resolved>(&config_.routing.value);
  if (resolved && resolved->route && resolved->displays)
    resolved->displays->validate(resolved->route->interactionDisplay());
}

AccessibilityElementsResponse AXBridgeUIAutomation::describe(const AccessibilityElementQuery& query,
                                                             const AccessibilityRequestOptions& options) {
  return withDisplay([&](AXBridgeUIAutomation& scoped) { return scoped.describeTree(query, options); });
}

AXRect AXBridgeUIAutomation::frame(const AccessibilityElementQuery& query) {
  return withDisplay([&](AXBridgeUIAutomation& scoped) { return scoped.frameFromTree(query); });
}

QZSimulatorServices::AXBridgeReply AXBridgeUIAutomation::send(const BridgeAXRequest& request, double queryTimeout) {
  double start = wallClockSeconds();
  try {
    return config_.transport->send(request, queryTimeout);
  } catch (const AXBridgeError& e) {
    // Other bridge errors stay AXBridgeError, which lets readRawTree and hitTest catch them and
    // pass them to rethrowTranslated.
    if (e.kind() != AXBridgeError::Kind::guestNotAnswering) throw;
    throw AccessibilityError::serviceNotAnswering({AccessibilityServiceSilence::Query{queryTimeout}},
                                                  wallClockSeconds() - start, 0);
  }
}

QZSimulatorControl::SimulatorHIDPoint AXBridgeUIAutomation::frontmostAnchor() const {
  // The centre is computed in the rotated bounds and then turned back, because the guest is sent
  // unrotated coordinates.
  if (auto r = route()) {
    auto bounds = r->bounds();
    return r->geometry().unrotatedPoint({bounds.width / 2, bounds.height / 2});
  }
  // Used when no screen information is known. Pixels are divided by the scale and then halved: 828
  // / 2 / 2 = 207 and 1792 / 2 / 2 = 448, so the anchor is (207, 448) in points.
  double width = 828, height = 1792, scale = 2;
  if (config_.screenInfo) {
    width = static_cast<double>(config_.screenInfo->widthPixels);
    height = static_cast<double>(config_.screenInfo->heightPixels);
    scale = config_.screenInfo->scale;
  }
  // Written as a negation so that NaN is caught along with zero and negative scales, which would
  // otherwise spoil the division below.
  if (!(scale > 0)) scale = 1;
  return {width / scale / 2, height / scale / 2};
}

// Finds the name by scanning the running applications for the pid. Every failure, including a slow
// or throwing lookup, gives no name rather than an error, since the name only decorates another
// failure.
std::optional<std::string> AXBridgeUIAutomation::bundleID(std::int32_t pid) const {
  if (!config_.runningApplications || !namesFailedApplication) return std::nullopt;
  // The lookup gets one second; a slower one is left to finish on its own.
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<std::map<std::string, std::int32_t>> map;
  };
  // Shared by the waiting caller and the detached thread, so the mutex and condition stay valid
  // for whichever finishes last.
  auto answer = std::make_shared<Answer>();
  std::thread([answer, lookup = config_.runningApplications] {
    std::optional<std::map<std::string, std::int32_t>> map;
    try {
      // An exception leaving a thread's function would end the process, so it is swallowed; done
      // is still set below, which lets the caller stop waiting at once.
      map = lookup();
    } catch (...) {}
    std::lock_guard lock(answer->mutex);
    answer->map = std::move(map);
    answer->done = true;
    answer->ready.notify_all();
  }).detach();
  std::unique_lock lock(answer->mutex);
  // The predicate covers spurious wake-ups and a lookup that finished before the wait began.
  if (!answer->ready.wait_for(lock, std::chrono::seconds(1), [&] { return answer->done; }) || !answer->map)
    return std::nullopt;
  for (const auto& [bundle, running] : *answer->map)
    if (running == pid) return bundle;
  return std::nullopt;
}

AXTreeRead AXBridgeUIAutomation::readRawTree(const AccessibilityElementQuery& query,
                                             const std::optional<std::vector<BridgeAXWire::Node>>& attributes,
                                             bool explainUnreachable, BridgeAXTraversal traversal,
                                             BridgeAXClientType clientType, std::optional<double> queryTimeout) {
  // Re-enters itself on the scoped copy, whose routing is resolved, so this goes exactly one level
  // deep.
  if (std::holds_alternative<DisplayRouting::Unresolved>(config_.routing.value))
    return withDisplay([&](AXBridgeUIAutomation& scoped) {
      return scoped.readRawTree(query, attributes, explainUnreachable, traversal, clientType, queryTimeout);
    });
  double timeout = queryTimeout.value_or(config_.timing.queryTimeout);
  BridgeAXReadOptions options{axBridgeMaxDepth,   axBridgeMaxNodes, attributes,
                              explainUnreachable, traversal,        config_.requestedAutomationMode,
                              clientType};
  std::optional<std::uint32_t> displayID;
  if (auto r = route()) displayID = r->accessibilityID();
  auto application = std::get_if<AccessibilityElementQuery::Application>(&query.value);
  try {
    BridgeAXRequest request;
    // Only an application query is read by pid; every other kind of query reads whatever
    // application is frontmost at the anchor.
    if (application) {
      request.value = BridgeAXRequests::Read{application->pid, options, displayID};
    } else {
      auto anchor = frontmostAnchor();
      request.value = BridgeAXRequests::ReadFrontmost{anchor.x, anchor.y, config_.frontmostMethod, options, displayID};
    }
    double start = wallClockSeconds();
    auto reply = send(request, timeout);
    double received = wallClockSeconds();
    auto read = application ? AXTreeRead::wholeTree(reply.answer, application->pid)
                            : AXTreeRead::frontmost(reply.answer, config_.frontmostMethod);
    double decoded = wallClockSeconds();
    if (auto r = route()) read.screen = QZSimulatorAX::screen(*r);
    std::optional<double> traverse;
    // The guest reports milliseconds while the other timings are in seconds, so 250 becomes 0.25.
    if (read.phases.traverseMilliseconds) traverse = *read.phases.traverseMilliseconds / 1000;
    read.timings =
        AXReadTimings{received - start, decoded - received, traverse, read.phases.machRoundTrips, reply.frameBytes};
    return read;
  } catch (const AXBridgeError&) {
    rethrowTranslated(std::current_exception());
  }
}

std::optional<AccessibilityElementsResponse> AXBridgeUIAutomation::hitTest(double x, double y,
                                                                           const AccessibilityRequestOptions& options) {
  if (std::holds_alternative<DisplayRouting::Unresolved>(config_.routing.value))
    return withDisplay([&](AXBridgeUIAutomation& scoped) { return scoped.hitTest(x, y, options); });
  QZSimulatorControl::SimulatorHIDPoint point{x, y};
  // Only the request uses the unrotated point; the response's target below keeps the caller's x
  // and y.
  if (auto r = route()) point = r->geometry().unrotatedPoint(point);
  auto keys = options.serializationKeys();
  BridgeAXRequests::HitTest request{
      point.x,      point.y,     fetchList(AXReadPlan::forKeys(keys, std::nullopt)), options.resolvedClientType(),
      std::nullopt, std::nullopt};
  if (auto r = route()) request.displayID = r->accessibilityID();
  double timeout = options.timing ? options.timing->queryTimeout : config_.timing.queryTimeout;
  std::optional<AXTreeRead> read;
  try {
    read = AXTreeRead::hitTest(send(BridgeAXRequest{request}, timeout).answer);
  } catch (const AXBridgeError&) {
    rethrowTranslated(std::current_exception());
  }
  // No element at the point is an ordinary empty result, not an error.
  if (!read) return std::nullopt;
  auto snapshot = AXBridgeSnapshotDecoder::snapshot(read->tree, read->pid);
  auto element = AXNodeSerializer::nodeElement(*snapshot, keys);
  if (keys.contains(AXKeys::isRemote)) element.isRemote = tri<bool>(false);
  if (options.nestedFormat()) {
    std::vector<AccessibilityDocumentElement> children;
    for (const auto& child : snapshot->children)
      for (auto& e : AXNodeSerializer::nestedRecursiveDescription(*child, keys)) children.push_back(std::move(e));
    // The filter applies to the descendants only, so the element that was hit is returned even if
    // it is not interactable itself.
    if (!children.empty() && options.filter == AccessibilityElementFilter::interactable)
      children = apply(options.filter, children, std::nullopt);
    element.children = std::move(children);
  }
  AccessibilityElementsResponse response;
  response.elements = AccessibilityElementPayload::single(std::move(element));
  if (auto r = route()) response.screen = QZSimulatorAX::screen(*r);
  response.backend = backend().name();
  response.target = AccessibilityTargetDescriptor::point(x, y);
  return response;
}

void AXBridgeUIAutomation::warnIfTruncated(bool truncated) {
  if (!truncated) return;
  log("axbridge read hit the bound (maxDepth " + std::to_string(axBridgeMaxDepth) + ", maxNodes " +
      std::to_string(axBridgeMaxNodes) + "); the returned tree is truncated and incomplete.");
}

void AXBridgeUIAutomation::warnIfUnsatisfiable(const AXKeySet& keys, BridgeAXTraversal traversal) {
  if (keys.empty()) return;
  std::string joined;
  // Keys are sorted so that the same set always logs the same line.
  for (const auto& key : AXKeySets::sortedRawValues(keys)) joined += (joined.empty() ? "" : ", ") + key;
  log("The " + std::string(rawValue(traversal)) + " traversal cannot fetch " + joined +
      " for every element; a missing value may mean the attribute was unfetchable, not unset");
}

void AXBridgeUIAutomation::warnIfReachabilityAcrossTree(const AXKeySet& keys) {
  if (!keys.contains(AXKeys::interactable) && !keys.contains(AXKeys::occludedBy)) return;
  log("Requesting reachability (interactable / occluded_by) across a whole tree makes the application hit-test "
      "every node, which is usually the dominant cost of the read. For a single element, use `ui describe-point <x> "
      "<y> --key interactable` instead.");
}

void AXBridgeUIAutomation::warnIfMostElementsUnframed(const std::optional<AccessibilityFrameSummary>& summary) {
  // Small trees are ignored because a few unframed elements would be a large share of them; this
  // also keeps a zero total away from the division.
  if (!summary || summary->total < 20) return;
  // At 20 elements, 4 without a frame give 0.2 and stay quiet, while 5 give 0.25 and log the
  // warning.
  if (static_cast<double>(summary->zeroFrame) / static_cast<double>(summary->total) < 0.25) return;
  log("axbridge read reported " + std::to_string(summary->zeroFrame) + " of " + std::to_string(summary->total) +
      " elements with no frame. Most elements in this read carry no frame. If the tree describes a screen other than "
      "the one displayed, the target may be caching stale accessibility children: set AutomationEnabled "
      "(com.apple.Accessibility) — e.g. `xcrun simctl spawn <UDID> defaults write com.apple.Accessibility "
      "AutomationEnabled -bool true` — which takes effect on the next read without relaunching.");
}

}  // namespace QZSimulatorAX

/*
 * Turns an element query into a live accessibility element of one simulator. resolveElement runs
 * the gates in order (validation, display, transport), packs the results into a request, has
 * accessibilityElement fetch the root through the dispatcher, and searches below that root when
 * the query is a marker. Reads that start from the frontmost application also pass through
 * checkSpringBoardAnswers, which weighs the root's frame and pid against the simulator's service
 * list. The simulator is held weakly and locked again in each step that needs it, while the
 * connected bridge transport is the one thing kept between reads, under transportLock_. The two
 * accessibility functions at the end are how callers obtain cached instances.
 */
#include "QZSimulatorAX/translation/SimulatorAccessibilityCommands.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "QZControlCore/subprocess/ProcStat.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorAX/translation/AXHostTranslator.hpp"
#include "QZSimulatorAX/translation/AXTranslationTransports.hpp"
#include "QZSimulatorControl/access/SimulatorControlFrameworkLoader.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Registry.hpp"

namespace QZSimulatorAX {

using QZSimulatorControl::Simulator;
using QZSimulatorControl::WeakTargetError;

namespace {

constexpr const char* springBoard = "com.apple.SpringBoard";
// Age below which a SpringBoard process still counts as starting up. An empty answer from an
// unlisted pid is reported as a restart at 12 s of age but accepted at 45 s.
constexpr double springBoardSettleSeconds = 30;

/// Gives the CoreSimulator-only command object a type of its own in the
/// command cache.
struct CoreSimulatorClientAccessibility {
  std::shared_ptr<SimulatorAccessibilityCommands> commands;
};

// Exact comparison with a default rectangle, so a frame with a single differing component already
// counts as filled.
bool emptyFrame(const AXRect& frame) { return frame == AXRect{}; }

}  // namespace

namespace HostProcess {

// Adds the process's start offset to the boot time, which makes the result comparable with
// wallClockSeconds(). With btime 1700000000, a start tick of 12345 and 100 ticks per second, the
// result is 1700000123.45.
std::optional<double> startDate(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // The start tick of the process (field 22 of its stat record) counted
  // from the boot time in /proc/stat.
  auto stat = QZControlCore::readProcStat(pid);
  auto startTicks = stat ? stat->unsignedField(22) : std::nullopt;
  if (!startTicks) return std::nullopt;
  std::ifstream system("/proc/stat");
  // A negative value marks that no btime line has been found, and the check after the loop turns
  // that into an empty result.
  double bootTime = -1;
  for (std::string entry; std::getline(system, entry);)
    if (entry.rfind("btime ", 0) == 0) bootTime = std::stod(entry.substr(6));
  // sysconf returns -1 on failure, so the check below also keeps the division from using a
  // non-positive divisor.
  auto ticks = ::sysconf(_SC_CLK_TCK);
  if (bootTime < 0 || ticks <= 0) return std::nullopt;
  // Both operands become double before the division, which keeps the fraction of a second.
  return bootTime + static_cast<double>(*startTicks) / static_cast<double>(ticks);
}

}  // namespace HostProcess

std::shared_ptr<AXTranslationDispatcher> sharedTranslationDispatcher() {
  // A function-local static is initialized once even when several threads arrive together. The
  // delegate is registered inside the initializer, so no caller receives the dispatcher before the
  // translator knows it.
  static const std::shared_ptr<AXTranslationDispatcher> dispatcher = [] {
    auto translator = AXHostTranslator::sharedInstance();
    auto made = std::make_shared<AXTranslationDispatcher>(translator);
    translator->setBridgeTokenDelegate(made);
    return made;
  }();
  return dispatcher;
}

SimulatorAccessibilityCommands::SimulatorAccessibilityCommands(const std::shared_ptr<Simulator>& simulator,
                                                               Substitutes substitutes)
    : simulator_(simulator), substitutes_(std::move(substitutes)) {
  // The field has a default, but a caller can still pass an empty function, and calling that in
  // checkSpringBoardAnswers would throw std::bad_function_call.
  if (!substitutes_.processStartDate) substitutes_.processStartDate = HostProcess::startDate;
}

SimulatorAccessibilityCommands::SimulatorAccessibilityCommands(const std::shared_ptr<Simulator>& simulator)
    : SimulatorAccessibilityCommands(simulator, Substitutes{}) {}

// Locks the weak reference for the caller. The returned pointer keeps the simulator alive as long
// as the caller holds it, and a simulator already gone becomes an exception instead of a null
// result.
std::shared_ptr<Simulator> SimulatorAccessibilityCommands::simulator() const {
  auto held = simulator_.lock();
  if (!held) throw WeakTargetError::simulator();
  return held;
}

std::shared_ptr<QZSimulatorControl::LaunchCtlCommands> SimulatorAccessibilityCommands::launchCtl(Simulator& simulator) {
  if (substitutes_.launchCtl) return substitutes_.launchCtl;
  return simulator.launchCtl();
}

// The checks go from state to capability to loading, so the private frameworks are loaded only for
// a booted simulator whose SimDevice class answers the needed selector. Any state other than
// booted is refused.
void SimulatorAccessibilityCommands::validateAccessibility() {
  auto held = simulator();
  if (held->state() != QZControlCore::TargetState::booted)
    throw AccessibilityError::simulatorNotBooted(held->description());
  if (!simplat::Registry::shared()->respondsTo("SimDevice",
                                               "-sendAccessibilityRequestAsync:completionQueue:completionHandler:"))
    throw AccessibilityError::accessibilityUnavailable();
  QZSimulatorControl::SimulatorControlFrameworkLoader::accessibilityFrameworks().loadPrivateFrameworks(held->logger());
}

// Ends in one of four ways: an exception while the display is in transition, nothing when there is
// no target, a sole display as it is, or a selected display together with its accessibility id.
std::optional<AXTranslationRoutedDisplay> SimulatorAccessibilityCommands::readDisplay() {
  auto held = simulator();
  std::shared_ptr<QZSimulatorControl::DisplayCommands> displays = substitutes_.displays;
  if (!displays) displays = held->displays();
  auto resolution = displays->resolveDisplay();
  // This case throws instead of returning nothing, because an empty result would let the read go
  // ahead without a display.
  if (std::holds_alternative<QZSimulatorControl::SimulatorDisplayResolution::Transitioning>(resolution.value))
    throw QZSimulatorControl::SimulatorDisplayError::transitioning();
  auto target = resolution.target();
  if (!target) return std::nullopt;
  if (auto sole = std::get_if<QZSimulatorControl::SimulatorDisplayTarget::Sole>(&target->value))
    return AXTranslationRoutedDisplay{AXTranslationRoutedDisplay::Sole{sole->display}};
  const auto& display = std::get<QZSimulatorControl::SimulatorDisplayTarget::Selected>(target->value).display;
  // Only a selected display needs the id lookup. It uses a transport of its own with exclusive
  // scope, separate from the one that resolvedTransport picks for the read.
  auto transport = QZSimulatorServices::venmoorTransport(held, QZSimulatorServices::BridgeServiceScope::exclusive);
  auto id = accessibilityID(*displays, display, *transport, 0, held->accessibilityTiming());
  return AXTranslationRoutedDisplay{AXTranslationRoutedDisplay::Selected{display, id}};
}

std::shared_ptr<AXTranslationTransport> SimulatorAccessibilityCommands::resolvedTransport(const Simulator& simulator) {
  if (substitutes_.transport) return substitutes_.transport;
  // The lock is held through the connection attempt, so concurrent first reads wait for one result
  // instead of each opening a connection. A substituted transport returns above without taking it.
  std::lock_guard lock(transportLock_);
  if (bridgeTransport_) return bridgeTransport_;
  auto transport = CoreSimulatorBridgeAXTranslationTransport::make(
      QZSimulatorControl::SimulatorXPCConnector::simulator(simulator), simulator.device()->dataPath());
  try {
    // Connecting here, not at the first read, is what lets an unreachable service be noticed while
    // another transport can still be chosen.
    transport->connectedChannel();
  } catch (const std::exception& error) {
    std::string reason = error.what();
    // Errors of the ControlCoreError family carry their text in description(), which replaces the
    // what() text in the log line.
    if (auto described = dynamic_cast<const QZControlCore::ControlCoreError*>(&error))
      reason = described->description();
    if (auto logger = simulator.logger())
      logger->log(std::string(accessibilityServiceName) + " is unreachable (" + reason +
                  "); reading through CoreSimulator's client instead");
    // The fallback is not stored in bridgeTransport_, so the next call tries the accessibility
    // service again and can return to it once it is reachable.
    return std::make_shared<CoreSimulatorAXTranslationTransport>(simulator.device());
  }
  bridgeTransport_ = transport;
  return transport;
}

std::unique_ptr<AccessibilityElement> SimulatorAccessibilityCommands::resolveElement(
    const AccessibilityElementQuery& query, QZSimulatorBridgeProtocol::BridgeAXClientType clientType,
    const std::optional<QZSimulatorControl::SimulatorAccessibilityTiming>& timing,
    AXTranslationRequest::StallObserver stallObserver, std::stop_token cancel) {
  validateAccessibility();
  auto held = simulator();
  auto display = readDisplay();
  auto transport = resolvedTransport(*held);
  // Frontmost application is the starting choice and stays in force for marker queries too, since
  // a marker is searched for below that root. Only point and pid queries replace it, and they also
  // switch off the SpringBoard diagnosis.
  AXTranslationRequest::Kind kind{AXTranslationRequest::FrontmostApplication{}};
  bool diagnosesSpringBoard = true;
  if (auto point = std::get_if<AccessibilityElementQuery::Point>(&query.value)) {
    kind = AXTranslationRequest::Point{point->x, point->y};
    diagnosesSpringBoard = false;
  } else if (auto application = std::get_if<AccessibilityElementQuery::Application>(&query.value)) {
    kind = AXTranslationRequest::ApplicationForPid{application->pid};
    diagnosesSpringBoard = false;
  }
  // Each query gets its own token, collector and cancellation object, so reads share none of that
  // state. Designated initializers must follow the declaration order of the fields in
  // AXTranslationRequest.
  auto request = std::make_shared<AXTranslationRequest>(AXTranslationRequest{
      .kind = kind,
      .display = display,
      .clientType = clientType,
      .token = QZControlCore::makeUuidString(),
      .transport = transport,
      .collector = std::make_shared<AccessibilityProfilingCollector>(),
      .cancellation = std::make_shared<AXReadCancellation>(),
      .translator = nullptr,
      .stallObserver = std::move(stallObserver),
      .stallLogger = held->logger(),
      .stallSimulatorUDID = held->udid(),
      .stallWatchEnvironment = substitutes_.stallWatchEnvironment,
      .timing = timing.value_or(held->accessibilityTiming()),
  });
  // Ends this function's own strong reference. accessibilityElement locks the simulator again and
  // throws if nothing else has kept it alive.
  held.reset();
  auto element = accessibilityElement(request, diagnosesSpringBoard, cancel);
  auto marker = std::get_if<AccessibilityElementQuery::Marker>(&query.value);
  if (!marker) return element;
  return element->findElement(marker->value, marker->key, marker->depth, marker->ignoresCase, false, cancel);
}

// Fetches the root and wraps it in an element. With diagnosesSpringBoard set, it also replaces a
// bare "no translation object" failure by a more exact one where possible and tests the root
// before handing it out.
std::unique_ptr<AccessibilityElement> SimulatorAccessibilityCommands::accessibilityElement(
    const std::shared_ptr<AXTranslationRequest>& request, bool diagnosesSpringBoard, std::stop_token cancel) {
  auto held = simulator();
  auto dispatcher =
      substitutes_.translationDispatcher ? substitutes_.translationDispatcher : sharedTranslationDispatcher();
  if (!dispatcher) throw AccessibilityError::dispatcherUnavailable();
  std::shared_ptr<AXTranslationReference> root;
  try {
    root = dispatcher->rootHandle(request, cancel);
  } catch (const AccessibilityError& error) {
    // Other error kinds, and failures of point or pid reads, pass through unchanged because the
    // state of SpringBoard would not explain them.
    if (error.kind() != AccessibilityError::Kind::noTranslationObject || !diagnosesSpringBoard) throw;
    // Starts as true so that a failing launchctl query leaves the original error in place. Only a
    // definite "not running" answer replaces it.
    bool running = true;
    try {
      running = launchCtl(*held)->serviceIsRunning(springBoard);
    } catch (const std::exception&) {}
    if (!running) throw AccessibilityError::springBoardNotRunning();
    // The inner handler has finished by now, so this rethrows the AccessibilityError from
    // rootHandle, not an exception from the launchctl query.
    throw;
  }
  if (diagnosesSpringBoard) {
    auto start = wallClockSeconds();
    try {
      checkSpringBoardAnswers(root, request, *dispatcher, cancel);
    } catch (...) {
      request->collector->springBoardCheckDuration = wallClockSeconds() - start;
      // No element is created after a failed check, so the request is taken out of the dispatcher
      // here by its token. The duration is recorded first, which makes failed checks measurable as
      // well.
      dispatcher->removeRequest(request->token);
      throw;
    }
    request->collector->springBoardCheckDuration = wallClockSeconds() - start;
  }
  return std::make_unique<AccessibilityElement>(root, request, dispatcher, held);
}

// Accepts the root unless there is positive evidence against it. Suppose an empty frame comes from
// pid 500, no listed service has pid 500, and SpringBoard runs as pid 812: if 812 started 12 s ago
// the check throws springBoardRestarting with 500 and about 12, while at 45 s it returns normally.
void SimulatorAccessibilityCommands::checkSpringBoardAnswers(const std::shared_ptr<AXTranslationReference>& root,
                                                             const std::shared_ptr<AXTranslationRequest>& request,
                                                             AXTranslationDispatcher& dispatcher,
                                                             std::stop_token cancel) {
  auto held = simulator();
  auto snapshot = dispatcher.performUnserialized(
      request->cancellation,
      [&] {
        // Depth 0 limits the probe to the root itself, since only its frame and pid are examined.
        return request->rawReader().read(root, AXReadPlan{{}, AXReadPlan::Depth{0}}, {});
      },
      cancel);
  if (!emptyFrame(snapshot->frame)) return;
  std::map<std::string, std::optional<std::int32_t>> services;
  try {
    // If the services cannot be listed there is nothing to compare the pid with, so the root is
    // accepted.
    services = launchCtl(*held)->listServices();
  } catch (const std::exception&) {
    return;
  }
  // A pid that belongs to any listed service shows that a current process answered, so its empty
  // frame is taken as it is. Services without a pid are skipped.
  for (const auto& [label, pid] : services)
    if (pid && *pid == snapshot->pid) return;
  auto found = services.find(springBoard);
  // A missing entry and an entry without a pid mean the same here: there is no SpringBoard
  // process.
  if (found == services.end() || !found->second) throw AccessibilityError::springBoardNotRunning();
  auto started = substitutes_.processStartDate(*found->second);
  // With an unknown start time a restart cannot be shown, so the root is accepted.
  if (!started) return;
  if (wallClockSeconds() - *started < springBoardSettleSeconds)
    throw AccessibilityError::springBoardRestarting(snapshot->pid, wallClockSeconds() - *started);
}

// The command object sits in the simulator's own cache and refers back through a weak pointer, so
// the two do not keep each other alive.
std::shared_ptr<SimulatorAccessibilityCommands> accessibility(const std::shared_ptr<Simulator>& simulator) {
  return simulator->commandCache().resolve<SimulatorAccessibilityCommands>(
      [&] { return std::make_shared<SimulatorAccessibilityCommands>(simulator); });
}

std::shared_ptr<SimulatorAccessibilityCommands> accessibility(const std::shared_ptr<Simulator>& simulator,
                                                              AXTranslationTransportKind kind) {
  if (kind == AXTranslationTransportKind::bridge) return accessibility(simulator);
  return simulator->commandCache()
      .resolve<CoreSimulatorClientAccessibility>([&] {
        SimulatorAccessibilityCommands::Substitutes substitutes;
        // With a preset transport, resolvedTransport returns at once and never attempts the
        // accessibility service for this object.
        substitutes.transport = std::make_shared<CoreSimulatorAXTranslationTransport>(simulator->device());
        return std::make_shared<CoreSimulatorClientAccessibility>(CoreSimulatorClientAccessibility{
            std::make_shared<SimulatorAccessibilityCommands>(simulator, std::move(substitutes))});
      })
      ->commands;
}

}  // namespace QZSimulatorAX

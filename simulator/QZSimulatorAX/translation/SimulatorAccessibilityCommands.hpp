// The per-simulator command object of the translator path: it checks that
// the simulator can be read at all (booted, CoreSimulator's accessibility
// call present, the translator framework loaded), binds the read to the
// display the simulator resolves to, picks the transport (the simulator's
// accessibility service over XPC, else CoreSimulator's client), registers
// one AXTranslationRequest per query with the process's translation
// dispatcher and, for reads of the frontmost application, checks that a
// live SpringBoard answered. A simulator hands out two of them, one per
// transport kind, both kept in its command cache.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "QZSimulatorAX/element/AccessibilityElementQuery.hpp"
#include "QZSimulatorAX/translation/AXTranslationRequest.hpp"
#include "QZSimulatorAX/translation/AccessibilityElement.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"

namespace QZSimulatorControl {
class Simulator;
class DisplayCommands;
class LaunchCtlCommands;
}  // namespace QZSimulatorControl

namespace QZSimulatorAX {

class CoreSimulatorBridgeAXTranslationTransport;

namespace HostProcess {
/// When a host process started, in seconds since 1970; nothing for a pid
/// that does not exist.
std::optional<double> startDate(std::int32_t pid);
}  // namespace HostProcess

/// The process's one translation dispatcher, made on first use around the
/// shared translator and registered as its bridge-token delegate.
std::shared_ptr<AXTranslationDispatcher> sharedTranslationDispatcher();

class SimulatorAccessibilityCommands {
 public:
  using ProcessStartDate = std::function<std::optional<double>(std::int32_t)>;
  /// What other components may put in place of the simulator's own; each
  /// absent one means the simulator's (or the shared dispatcher).
  struct Substitutes {
    std::shared_ptr<AXTranslationDispatcher> translationDispatcher;
    /// Fixed for every read; absent: chosen per read.
    std::shared_ptr<AXTranslationTransport> transport;
    std::shared_ptr<QZSimulatorControl::LaunchCtlCommands> launchCtl;
    std::shared_ptr<QZSimulatorControl::DisplayCommands> displays;
    ProcessStartDate processStartDate = HostProcess::startDate;
    /// Clocks and readers of the stall watch of every request.
    AXStallWatch::Environment stallWatchEnvironment = AXStallWatch::Environment::standard();
  };

  /// Holds the simulator weakly.
  SimulatorAccessibilityCommands(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                 Substitutes substitutes);
  explicit SimulatorAccessibilityCommands(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator);

  /// The live element the query names: the element at a point, an
  /// application's root, the frontmost application's root, or the best
  /// match of a marker below the frontmost application.
  std::unique_ptr<AccessibilityElement> resolveElement(
      const AccessibilityElementQuery& query, QZSimulatorBridgeProtocol::BridgeAXClientType clientType,
      const std::optional<QZSimulatorControl::SimulatorAccessibilityTiming>& timing,
      AXTranslationRequest::StallObserver stallObserver, std::stop_token cancel = {});

  /// The fixed transport, else the cached connection to the simulator's
  /// accessibility service, else (logged) CoreSimulator's client.
  std::shared_ptr<AXTranslationTransport> resolvedTransport(const QZSimulatorControl::Simulator& simulator);

 private:
  std::shared_ptr<QZSimulatorControl::Simulator> simulator() const;
  void validateAccessibility();
  std::optional<AXTranslationRoutedDisplay> readDisplay();
  std::unique_ptr<AccessibilityElement> accessibilityElement(const std::shared_ptr<AXTranslationRequest>& request,
                                                             bool diagnosesSpringBoard, std::stop_token cancel);
  void checkSpringBoardAnswers(const std::shared_ptr<AXTranslationReference>& root,
                               const std::shared_ptr<AXTranslationRequest>& request,
                               AXTranslationDispatcher& dispatcher, std::stop_token cancel);
  std::shared_ptr<QZSimulatorControl::LaunchCtlCommands> launchCtl(QZSimulatorControl::Simulator& simulator);

  std::weak_ptr<QZSimulatorControl::Simulator> simulator_;
  Substitutes substitutes_;
  std::mutex transportLock_;
  std::shared_ptr<CoreSimulatorBridgeAXTranslationTransport> bridgeTransport_;
};

/// The simulator's default command object (the "bridge" kind), made once.
std::shared_ptr<SimulatorAccessibilityCommands> accessibility(
    const std::shared_ptr<QZSimulatorControl::Simulator>& simulator);
/// "bridge": the default object; "coresimulator": a second object, made
/// once, whose transport is CoreSimulator's client alone.
std::shared_ptr<SimulatorAccessibilityCommands> accessibility(
    const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, AXTranslationTransportKind kind);

}  // namespace QZSimulatorAX

// The walk of a simulator's accessibility tree through the host's
// translator: the root of a read (an application, the frontmost
// application of a display, the element at a point), one multiple-attribute
// request per element with the attributes its plan needs, decoded into
// AXElementSnapshot trees. Every send is bounded by the element time-out
// and by what is left of the query time-out, waits through the read's
// cancellation, and is watched for stalls when the stall probe is on
// (AXStallProbe.hpp). A silent service is serviceNotAnswering naming the
// request's kind and the abandoned requests it queued behind.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorAX/element/AccessibilityProfiling.hpp"
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"
#include "QZSimulatorAX/stall/AXStallWatch.hpp"
#include "QZSimulatorAX/translation/AXTranslation.hpp"

namespace QZSimulatorAX {

struct AXTranslationRoot {
  struct Application {
    std::int32_t pid = 0;
  };
  struct Frontmost {
    std::uint32_t displayID = 0;
  };
  struct Point {
    double x = 0, y = 0;
    std::uint32_t displayID = 0;
  };
  std::variant<Application, Frontmost, Point> value;
};

class AXRawTranslationReader {
 public:
  using StallObserver = std::function<void(const AccessibilityStallObservation&)>;
  using Identity = std::pair<std::int32_t, std::uint64_t>;

  std::shared_ptr<AXTranslationTransport> transport;
  QZSimulatorBridgeProtocol::BridgeAXClientType clientType = QZSimulatorBridgeProtocol::BridgeAXClientType::noClient;
  /// Seconds one request may take, and the whole read from the collector's start.
  double timeout = 5, queryTimeout = 10;
  std::shared_ptr<AccessibilityProfilingCollector> collector;
  std::string token;
  std::shared_ptr<AXReadCancellation> cancellation;
  StallObserver stallObserver;
  QZControlCore::LoggerPtr stallLogger;
  std::optional<std::string> stallSimulatorUDID;
  AXStallWatch::Environment stallWatchEnvironment = AXStallWatch::Environment::standard();

  /// frame; then per plan attribute in declaration order its translator
  /// attributes (each once); children last when wanted.
  static std::vector<QZSimulatorBridgeProtocol::BridgeAXTranslatorAttribute> attributes(const AXReadPlan& plan,
                                                                                        bool readingChildren);
  /// "AX" + the role's name ("AXGroup" for a remote element); nothing
  /// unless the answer is a number naming a role.
  static std::optional<std::string> role(const std::optional<std::any>& answer, bool isRemote);
  /// The translator's description when present and not empty (or without a
  /// role); "" for the generic element; else the host's description.
  static std::optional<std::string> roleDescription(const std::optional<std::string>& described,
                                                    const std::optional<std::string>& role,
                                                    const std::optional<std::string>& subrole);

  /// The root's translation object, or nothing.
  std::shared_ptr<AXTranslationReference> resolve(const AXTranslationRoot& root);
  /// The element and, to the plan's depth, its descendants; an element
  /// already among the ancestors is not read again.
  AXElementSnapshotPtr read(const std::shared_ptr<AXTranslationReference>& reference, const AXReadPlan& plan,
                            const std::set<Identity>& ancestors);
  /// One request; the response, or serviceNotAnswering.
  AXPTranslatorResponse send(QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType type,
                             AXPTranslatorRequest request);
  /// Finishes the watch; a request that waited a second or more is handed
  /// to the stall observer and logged. `startCost` is the nanoseconds
  /// spent making and starting the watch.
  void reportStall(AXStallWatch& watch, const std::string& kind, std::int32_t pid,
                   const std::optional<AXPTranslatorResponse>& response, AccessibilityStallOutcome outcome,
                   std::uint64_t startCost);
};

}  // namespace QZSimulatorAX

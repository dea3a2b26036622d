// One accessibility request on its way through the runtime: its traversal
// context (node budget, depth, visited elements, round trips) and its steps
// — tree reads and the node builders (AccessibilityDescribe.cpp), hit tests
// and frontmost resolution (AccessibilityHitTest.cpp), writes
// (AccessibilityWrites.cpp), device settings (AccessibilityDeviceSettings.cpp)
// — and the value conversions they share (AccessibilityValues.cpp). Steps
// throw QZAXError when a client call answers nothing; AccessibilityService
// turns that into a failure answer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXNode.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "Venmoor/Runtime/QZAXClient.hpp"

namespace VenmoorSupport {

namespace P = QZSimulatorBridgeProtocol;
using VenmoorPlatform::AXValue;
using VenmoorRuntime::AXUIElementRef;
using VenmoorRuntime::QZAXClient;

struct ElementHash {
  std::size_t operator()(const AXUIElementRef& e) const {
    return e ? std::hash<std::uint64_t>()(e->id) * 31 + std::hash<int>()(e->pid) : 0;
  }
};
struct ElementEqual {
  bool operator()(const AXUIElementRef& a, const AXUIElementRef& b) const { return a && b ? *a == *b : a == b; }
};

struct TraversalContext {
  std::int64_t remainingNodes = 0;
  std::int32_t processIdentifier = 0;
  std::set<std::int32_t> unansweredProcesses;
  std::int64_t remainingBoundaryFetches = 64;
  P::BridgeAXClientType clientType = P::BridgeAXClientType::noClient;
  bool truncated = false;
  std::int64_t roundTrips = 0;
  std::unordered_set<AXUIElementRef, ElementHash, ElementEqual> emitted;
};

/// The view-hierarchy builder's result: a node, or why there is none.
struct AccessibilityNodeRead {
  std::variant<P::BridgeAXNode, VenmoorRuntime::QZAXReadOutcome> value;
};

/// A failure shape of the service, turned into a BridgeAXFailure.
namespace AccessibilityFailure {
P::BridgeAXFailure unclassified(std::string message);
P::BridgeAXFailure classified(std::string message, P::BridgeAXWire::ErrorKind kind,
                              std::optional<std::int32_t> pid = std::nullopt);
P::BridgeAXFailure runtimeFailure(std::string message, std::optional<std::int32_t> axError,
                                  std::optional<std::int32_t> pid = std::nullopt);
P::BridgeAXFailure notResponding(std::string message, std::optional<std::int32_t> pid = std::nullopt);
P::BridgeAXFailure outstandingRead(std::int32_t pid);
}  // namespace AccessibilityFailure

/// Raised by display-scoped reads that meet a window without a display.
struct AXDisplayScopeError {};

/// An error object of domain "QZAXBridgeInvariant" for states that should
/// not occur.
VenmoorRuntime::QZAXError QZAXBridgeInvariantError(const std::string& description);

template <class T>
using Outcome = P::BridgeAXOutcome<T>;

class AccessibilityRequest {
 public:
  TraversalContext traversal;
  int hitTestMaxDescent = 64;

  // Tree reads.
  struct Frontmost {
    P::BridgeAXFrontmostMethod method;
    double x, y;
  };
  Outcome<P::BridgeAXTreeResponse> describe(QZAXClient& client, std::int32_t pid, std::optional<Frontmost> frontmost,
                                            const P::BridgeAXReadOptions& options,
                                            std::optional<std::uint32_t> displayID);
  static std::vector<std::string> fetchList(const std::optional<std::vector<P::BridgeAXWire::Node>>& attributes,
                                            std::optional<std::uint32_t> displayID);
  static std::optional<P::BridgeAXNode> treeOnDisplay(const P::BridgeAXNode& node, std::uint32_t displayID,
                                                      bool isRoot);
  static std::optional<P::BridgeAXModal> modalDescriptor(const P::BridgeAXNode& tree);
  std::optional<P::BridgeAXFailure> readFailure(QZAXClient& client, const VenmoorRuntime::QZAXReadOutcome& read,
                                                std::int32_t pid);

  // Node builders.
  AccessibilityNodeRead buildNode(QZAXClient& client, const AXUIElementRef& element,
                                  const std::vector<std::string>& fetchList, bool explainUnreachable,
                                  std::int64_t depth, std::int64_t maxDepth);
  std::optional<P::BridgeAXNode> buildTranslatorNode(QZAXClient& client, const AXUIElementRef& element,
                                                     std::optional<std::uint32_t> displayID, std::int64_t depth,
                                                     std::int64_t maxDepth);
  std::optional<P::BridgeAXNode> nodeFromSnapshot(QZAXClient& client, const VenmoorRuntime::QZAXSnapshotNode& node,
                                                  const std::vector<std::string>& fetchList, std::int32_t ownerPid,
                                                  std::int64_t depth, std::int64_t maxDepth);
  std::optional<P::BridgeAXNode> explanationAtPoint(QZAXClient& client, double x, double y);

  // Hit tests and the frontmost application.
  Outcome<P::BridgeAXHitTestResponse> hitTest(QZAXClient& client, double x, double y, std::optional<std::int32_t> pid,
                                              const std::optional<std::vector<P::BridgeAXWire::Node>>& attributes,
                                              std::optional<std::uint32_t> displayID, P::BridgeAXClientType clientType);
  AXUIElementRef descendHit(QZAXClient& client, AXUIElementRef element, double x, double y);
  VenmoorRuntime::QZAXFrontmostOutcome centerPointFrontmost(QZAXClient& client, double x, double y,
                                                            std::optional<std::uint32_t> displayID);
  VenmoorRuntime::QZAXFrontmostOutcome resolveFrontmost(QZAXClient& client, P::BridgeAXFrontmostMethod method, double x,
                                                        double y, std::optional<std::uint32_t> displayID);

  // Writes.
  Outcome<P::BridgeAXWriteResponse> perform(QZAXClient& client, const P::BridgeAXWriteRequest& request,
                                            P::BridgeAXWire::Action action);
  Outcome<P::BridgeAXWriteResponse> setValue(QZAXClient& client, const P::BridgeAXWriteRequest& request,
                                             const std::string& value);

  // Device settings.
  Outcome<P::BridgeAXSettingResponse> deviceSetting(QZAXClient& client, const std::string& name,
                                                    std::optional<bool> enabled);

 private:
  struct WriteTarget {
    std::optional<VenmoorRuntime::QZAXWriteOutcome> early;
    AXUIElementRef element;
    std::int32_t pid = 0;
  };
  WriteTarget resolveWriteTarget(QZAXClient& client, const P::BridgeAXWriteRequest& request);
  std::optional<P::BridgeAXFailure> unassertable(const P::BridgeAXWriteRequest& request);
  static Outcome<P::BridgeAXWriteResponse> writeOutcomeResponse(const VenmoorRuntime::QZAXWriteOutcome& outcome,
                                                                std::int32_t pid);
};

// Value conversions (AccessibilityValues.cpp).
std::optional<P::BridgeAXScalar> QZAXBridgeScalar(const AXValue& value);
std::optional<std::int64_t> QZAXBridgeInteger(const AXValue& value);
std::optional<bool> QZAXBridgeFlag(const AXValue& value);
std::optional<double> QZAXBridgeCoordinate(const AXValue& value);
std::optional<P::BridgeAXRect> QZAXBridgeRect(const AXValue& value);
std::optional<P::BridgeAXPoint> QZAXBridgePoint(const AXValue& value);
/// The plain form: null, strings, numbers, string-keyed dictionaries and
/// lists; anything else becomes its description.
AXValue QZAXWirePlainValue(const AXValue& value);
/// Strings and numbers kept, geometry as dictionaries, errors as null,
/// anything else as its description.
AXValue QZAXBridgeJSONSafeValue(QZAXClient& client, const AXValue& value, const std::string& key);
AXValue QZAXBridgeFrameDictionary(QZAXClient& client, const AXValue& value);
AXValue QZAXBridgePointDictionary(QZAXClient& client, const AXValue& value);
/// Stores one raw attribute under its wire name in the node.
void QZAXBridgeAssign(const AXValue& value, const std::string& key, P::BridgeAXNode& node);

}  // namespace VenmoorSupport

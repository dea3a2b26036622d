// Tree reads: automation mode, application resolution, the unanswered-read
// probe, one of three traversals under the node budget and depth limit,
// display scoping and alert detection; and the builders that turn elements
// (view hierarchy), translator answers (semantic) and snapshots (single
// fetch) into wire nodes.
#include <algorithm>
#include <chrono>

#include "Venmoor/Runtime/QZAXMessaging.hpp"
#include "Venmoor/Support/AccessibilityRequest.hpp"

namespace VenmoorSupport {

using namespace VenmoorRuntime;
using Kind = P::BridgeAXWire::ErrorKind;
using Node = P::BridgeAXWire::Node;

namespace {

std::string name(Node node) { return std::string(P::rawValue(node)); }
// One attribute only, so asking whether an application still answers costs it as little as
// possible.
const std::vector<std::string> probeList{"XC_kAXXCAttributeElementType"};

// The response type cannot be deduced from the failure, so callers name it, as in
// failed<Response>(...).
template <class T>
Outcome<T> failed(P::BridgeAXFailure failure) {
  return Outcome<T>{std::move(failure)};
}

// describe subtracts two of these and multiplies by 1000, so a difference of 0.25 is reported as
// 250 milliseconds.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace AccessibilityFailure {

// The base of the builders here: it sets the message alone, classified adds the kind and pid, and
// the others add their own fields on top of that.
P::BridgeAXFailure unclassified(std::string message) {
  P::BridgeAXFailure failure;
  failure.message = std::move(message);
  return failure;
}

P::BridgeAXFailure classified(std::string message, Kind kind, std::optional<std::int32_t> pid) {
  auto failure = unclassified(std::move(message));
  failure.kind = kind;
  failure.pid = pid;
  return failure;
}

P::BridgeAXFailure runtimeFailure(std::string message, std::optional<std::int32_t> axError,
                                  std::optional<std::int32_t> pid) {
  auto failure = classified(std::move(message), Kind::runtimeFailed, pid);
  failure.axError = axError;
  return failure;
}

// The reported timeout is the messaging constant, not a measured wait.
P::BridgeAXFailure notResponding(std::string message, std::optional<std::int32_t> pid) {
  auto failure = classified(std::move(message), Kind::applicationNotResponding, pid);
  failure.timeoutSeconds = QZAXMessagingTimeoutSeconds;
  return failure;
}

// Sets `outstanding` on top of the usual not-responding failure, so the receiver can tell a read
// that was held back from one that was sent and timed out.
P::BridgeAXFailure outstandingRead(std::int32_t pid) {
  auto failure = notResponding("pid " + std::to_string(pid) +
                                   " is still working on an earlier read it did not respond to before it timed out; "
                                   "nothing larger was sent to it",
                               pid);
  failure.outstanding = true;
  return failure;
}

}  // namespace AccessibilityFailure

// Returns the error rather than throwing it: describe throws it, while buildNode unwraps it into a
// failed read outcome.
QZAXError QZAXBridgeInvariantError(const std::string& description) {
  return QZAXError(QZAXMakeError("QZAXBridgeInvariant", 1, description));
}

// The default list is used only when no list was given; an empty list is respected and ends up
// holding just the additions. With label requested and a display given, the result is label,
// children, windowDisplayID.
std::vector<std::string> AccessibilityRequest::fetchList(const std::optional<std::vector<Node>>& attributes,
                                                         std::optional<std::uint32_t> displayID) {
  std::vector<std::string> list;
  if (attributes)
    for (auto node : *attributes) list.push_back(name(node));
  else
    list = P::BridgeAXWire::defaultFetchList();
  // Appends only names not yet present, so a caller that already asked for children does not get
  // it twice.
  auto add = [&](Node node) {
    if (std::find(list.begin(), list.end(), name(node)) == list.end()) list.push_back(name(node));
  };
  // The view-hierarchy traversal finds its way down through this attribute, so it is requested
  // even when the caller left it out.
  add(Node::children);
  // treeOnDisplay throws on a descendant without a display, so scoping depends on this being read.
  if (displayID) add(Node::windowDisplayID);
  return list;
}

// Gives nothing for a successful read, so callers can return whatever failure comes back. Statuses
// without a case of their own become a runtime failure that carries the accessibility error code.
std::optional<P::BridgeAXFailure> AccessibilityRequest::readFailure(QZAXClient&, const QZAXReadOutcome& read,
                                                                    std::int32_t pid) {
  auto p = std::to_string(pid);
  switch (read.status) {
    case QZAXReadOutcome::read:
      return std::nullopt;
    case QZAXReadOutcome::applicationUnavailable:
      return AccessibilityFailure::classified("pid " + p + " has no accessibility server", Kind::applicationUnavailable,
                                              pid);
    case QZAXReadOutcome::applicationNotResponding:
      return AccessibilityFailure::notResponding(
          "pid " + p + " did not respond to the read of its element tree before it timed out", pid);
    default: {
      std::optional<std::string> description;
      // An empty description is treated like a missing one, so the message never ends after the
      // colon.
      if (read.error && !read.error->description.empty()) description = read.error->description;
      return AccessibilityFailure::runtimeFailure(
          "failed to read the element tree for pid " + p + ": " +
              description.value_or("the accessibility runtime reported no error"),
          read.axError(), pid);
    }
  }
}

// Runs its steps in order and returns at the first that fails. Expected failures come back as an
// Outcome, while a broken invariant or a descendant without a display is thrown to the caller. The
// traversal context is a member, so one request object cannot run two of these at once.
Outcome<P::BridgeAXTreeResponse> AccessibilityRequest::describe(QZAXClient& client, std::int32_t pid,
                                                                std::optional<Frontmost> frontmost,
                                                                const P::BridgeAXReadOptions& options,
                                                                std::optional<std::uint32_t> displayID) {
  using Response = P::BridgeAXTreeResponse;
  // 1. Automation mode.
  P::BridgeAXAutomationState automation{client.automationModeEnabled(), false};
  // The mode is touched only when it differs from the request. `asserted` therefore stays false
  // when the mode was already right, and also when the set call reports a state other than the one
  // asked for.
  if (options.automationMode && *options.automationMode != automation.enabled) {
    automation.enabled = client.setAutomationModeEnabled(*options.automationMode);
    automation.asserted = automation.enabled == *options.automationMode;
  }
  // 2. Frontmost resolution.
  if (frontmost) {
    // A resolved pid replaces the one passed in, and all later steps use it.
    auto outcome = resolveFrontmost(client, frontmost->method, frontmost->x, frontmost->y, displayID);
    switch (outcome.status) {
      case QZAXFrontmostOutcome::resolved:
        pid = outcome.processIdentifier;
        break;
      case QZAXFrontmostOutcome::applicationNotResponding:
        return failed<Response>(AccessibilityFailure::notResponding(
            outcome.failureReason.value_or("the frontmost application did not respond before it timed out")));
      case QZAXFrontmostOutcome::applicationUnavailable:
        return failed<Response>(AccessibilityFailure::classified(
            outcome.failureReason.value_or("nothing frontmost has an accessibility server"),
            Kind::applicationUnavailable));
      default:
        return failed<Response>(AccessibilityFailure::classified(
            outcome.failureReason.value_or("could not resolve the frontmost application pid"),
            Kind::frontmostUnresolved));
    }
  }
  // 3. Application element.
  auto application = client.applicationElementForProcessIdentifier(pid);
  if (!application)
    return failed<Response>(
        AccessibilityFailure::unclassified("no application element for pid " + std::to_string(pid)));
  // 4. A pid that left a read unanswered gets one small probe first.
  if (QZAXClientProvider::hasUnansweredRead(pid)) {
    // Only another timeout stops the request here. Any other result, even an error, shows that the
    // process answers again, so the mark is cleared and the full read goes ahead.
    auto probe = client.readAttributes(probeList, application);
    if (probe.status == QZAXReadOutcome::applicationNotResponding)
      return failed<Response>(AccessibilityFailure::outstandingRead(pid));
    QZAXClientProvider::setHasUnansweredRead(false, pid);
  }
  // 5. Traversal.
  traversal = TraversalContext{};
  traversal.remainingNodes = options.maxNodes;
  traversal.processIdentifier = pid;
  traversal.clientType = options.clientType;
  // Timing starts here, so automation mode, frontmost resolution and the probe for an earlier
  // unanswered read are not part of the reported duration.
  auto start = wallSeconds();
  std::optional<P::BridgeAXNode> root;
  switch (options.traversal) {
    case P::BridgeAXTraversal::semantic: {
      // buildTranslatorNode can only say that it got nothing, so this probe supplies the reason
      // when the application is silent or has no server. It is not counted in roundTrips.
      auto probe = client.readAttributes(probeList, application);
      if (probe.status == QZAXReadOutcome::applicationNotResponding)
        QZAXClientProvider::setHasUnansweredRead(true, pid);
      if (auto failure = readFailure(client, probe, pid)) return failed<Response>(*failure);
      root = buildTranslatorNode(client, application, displayID, 0, options.maxDepth);
      if (!root)
        return failed<Response>(
            AccessibilityFailure::unclassified("the translator vocabulary returned no attributes for this element"));
      break;
    }
    case P::BridgeAXTraversal::singleFetch: {
      auto list = fetchList(options.attributes, displayID);
      auto snapshot = client.readSnapshot(application, list);
      // A snapshot without a root is treated as a timeout, whatever its error text. Marking the
      // pid makes the next request send the small probe before anything large.
      if (!snapshot.root) {
        QZAXClientProvider::setHasUnansweredRead(true, pid);
        std::optional<std::string> text;
        if (snapshot.error) text = snapshot.error->description;
        auto failure =
            AccessibilityFailure::notResponding(text.value_or("the single-fetch read returned no tree"), pid);
        return failed<Response>(failure);
      }
      // Counts the snapshot itself; nodeFromSnapshot adds one for each continuation it fetches.
      traversal.roundTrips = 1;
      // The root's process is the reference against which nodeFromSnapshot recognises leaves that
      // belong to another process.
      auto owner = client.processIdentifierForNode(*snapshot.root);
      root = nodeFromSnapshot(client, *snapshot.root, list, owner, 0, options.maxDepth);
      if (!root)
        return failed<Response>(
            AccessibilityFailure::unclassified("the single-fetch read returned a shape with no root node"));
      break;
    }
    case P::BridgeAXTraversal::viewHierarchy: {
      // The root is not charged to the node budget here, only its descendants are: maxNodes of 10
      // allows the root and ten more. The other two traversals charge the root as well.
      auto read = buildNode(client, application, fetchList(options.attributes, displayID), options.explainUnreachable,
                            0, options.maxDepth);
      // The unread outcome may come from the root or from a descendant whose timeout was passed up
      // through the recursion; both fail the whole request.
      if (auto unread = std::get_if<QZAXReadOutcome>(&read.value)) {
        if (unread->status == QZAXReadOutcome::applicationNotResponding)
          QZAXClientProvider::setHasUnansweredRead(true, pid);
        if (auto failure = readFailure(client, *unread, pid)) return failed<Response>(*failure);
        return failed<Response>(
            AccessibilityFailure::unclassified("the tree read reported success but returned no attributes"));
      }
      root = std::get<P::BridgeAXNode>(read.value);
      break;
    }
  }
  // 7. The traversal's time.
  auto end = wallSeconds();
  // Each case above has returned or set a root, so this is reached empty only for a traversal
  // value outside the three.
  if (!root) throw QZAXBridgeInvariantError("the tree read reported success but returned no attributes");
  // 8. Display scoping.
  if (displayID) {
    // No root afterwards means that nothing in the tree belongs to the display, which is reported
    // as an unavailable application.
    root = treeOnDisplay(*root, *displayID, true);
    if (!root)
      return failed<Response>(AccessibilityFailure::classified("Application has no window on the requested display",
                                                               Kind::applicationUnavailable, pid));
  }
  Response response;
  response.tree = std::move(*root);
  response.pid = pid;
  response.truncated = traversal.truncated;
  response.automation = automation;
  response.phases = P::BridgeAXGuestPhases{(end - start) * 1000.0, traversal.roundTrips};
  if (frontmost) response.method = frontmost->method;
  // Works on the scoped tree, so an alert on another display is not reported.
  response.modal = modalDescriptor(response.tree);
  return Outcome<Response>{std::move(response)};
}

// Keeps the parts of a tree that lie on one display. A missing or zero display counts as unscoped,
// which is accepted for the root only. For display 1, an unscoped root with children on displays 1
// and 2 comes back with the first child alone.
std::optional<P::BridgeAXNode> AccessibilityRequest::treeOnDisplay(const P::BridgeAXNode& node, std::uint32_t displayID,
                                                                   bool isRoot) {
  bool unscoped = !node.windowDisplayID || *node.windowDisplayID == 0;
  // A descendant without a display cannot be placed, so the whole scoping is abandoned instead of
  // guessing.
  if (unscoped && !isRoot) throw AXDisplayScopeError{};
  // The subtree goes as a whole; its children are not looked at, so an unscoped node below it does
  // not throw.
  if (!unscoped && *node.windowDisplayID != displayID) return std::nullopt;
  if (!node.children) {
    if (unscoped) return std::nullopt;
    return node;
  }
  std::vector<P::BridgeAXNode> kept;
  for (const auto& child : *node.children)
    if (auto scoped = treeOnDisplay(child, displayID, false)) kept.push_back(std::move(*scoped));
  // An unscoped root has only its children to tie it to the display. A node that is itself on the
  // display stays even when all its children were dropped.
  if (unscoped && kept.empty()) return std::nullopt;
  auto out = node;
  out.children = std::move(kept);
  return out;
}

namespace {

// Walks the tree depth first, parents before children, and gathers into the caller's variables.
// The system-window flag stays set once found, and the first alert controller met keeps its type
// and label.
void scanForAlert(const P::BridgeAXNode& node, bool& systemWindow, std::optional<std::string>& alertType,
                  std::optional<std::string>& alertLabel) {
  if (node.elementType)
    if (auto type = std::get_if<std::string>(&node.elementType->value)) {
      if (*type == "SBAlertItemWindow") systemWindow = true;
      // A prefix match, so a longer name such as _UIAlertControllerView counts too.
      if (!alertType && type->starts_with("_UIAlertController")) {
        alertType = *type;
        // The label is taken from the same node as the type. If it is empty or not a string,
        // alertLabel stays absent, and later nodes do not fill it in.
        if (node.label)
          if (auto label = std::get_if<std::string>(&node.label->value); label && !label->empty()) alertLabel = *label;
      }
    }
  if (node.children)
    for (const auto& child : *node.children) scanForAlert(child, systemWindow, alertType, alertLabel);
}

}  // namespace

// A system window decides the kind even when an alert controller was found as well, but the
// controller's type is then the one reported. With only the window found, its own class name
// stands in and there is no label.
std::optional<P::BridgeAXModal> AccessibilityRequest::modalDescriptor(const P::BridgeAXNode& tree) {
  bool systemWindow = false;
  std::optional<std::string> alertType, alertLabel;
  scanForAlert(tree, systemWindow, alertType, alertLabel);
  if (systemWindow)
    return P::BridgeAXModal{P::BridgeAXModal::Kind::system, alertType.value_or("SBAlertItemWindow"), alertLabel};
  if (alertType) return P::BridgeAXModal{P::BridgeAXModal::Kind::app, *alertType, alertLabel};
  return std::nullopt;
}

// --- builders ---

AccessibilityNodeRead AccessibilityRequest::buildNode(QZAXClient& client, const AXUIElementRef& element,
                                                      const std::vector<std::string>& fetchList,
                                                      bool explainUnreachable, std::int64_t depth,
                                                      std::int64_t maxDepth) {
  // Builds one node from one read and recurses into its children, returning either the node or the
  // outcome of the read that failed. The trip is counted before the read, so failed reads are
  // included.
  ++traversal.roundTrips;
  auto read = client.readAttributes(fetchList, element);
  if (read.status != QZAXReadOutcome::read) {
    // A timeout below the root may come from another process whose elements sit in this tree. Its
    // owner is remembered and the outcome turned into a plain failure, which the parent's loop
    // skips. A timeout at the root, from the target itself or from an unknown owner keeps its
    // status and ends the traversal.
    if (read.status == QZAXReadOutcome::applicationNotResponding && depth > 0) {
      auto owner = client.owningProcessIdentifierOfElement(element);
      if (owner != 0 && traversal.processIdentifier != 0 && owner != traversal.processIdentifier) {
        traversal.unansweredProcesses.insert(owner);
        return {
            QZAXReadOutcome::makeFailed(read.error.value_or(QZAXMakeError("XCTDaemonErrorDomain", 1, "timed out")))};
      }
    }
    return {read};
  }
  if (!read.attributes)
    return {QZAXReadOutcome::makeFailed(
        QZAXBridgeInvariantError("a read reported success but returned no attributes").error())};
  P::BridgeAXNode node;
  for (const auto& [key, value] : *read.attributes) {
    auto keyName = key.get<std::string>() ? *key.get<std::string>() : key.description();
    // Children are set from the recursion below, not from the raw attribute.
    if (keyName == name(Node::children)) continue;
    // An attribute can fail while the read as a whole succeeds. The reason is kept under the
    // attribute's name, and the map is created on the first such failure, so it stays absent on a
    // node without any.
    if (auto error = value.get<VenmoorPlatform::AXErrorObject>()) {
      if (!node.attributeReadFailures) node.attributeReadFailures.emplace();
      auto text = error->description.empty() ? client.descriptionOfValue(value) : std::optional(error->description);
      if (text)
        (*node.attributeReadFailures)[keyName] = *text;
      else
        node.attributeReadFailures->erase(keyName);
    }
    QZAXBridgeAssign(QZAXBridgeJSONSafeValue(client, value, keyName), keyName, node);
  }
  auto children = QZAXClient::children(read);
  std::vector<P::BridgeAXNode> kept;
  if (depth < maxDepth) {
    for (const auto& child : children) {
      // An element reached a second time is skipped, which stops cycles and leaves a shared child
      // under the first parent that reached it.
      if (!traversal.emitted.insert(child).second) continue;
      // The owner is looked up only once some process has gone silent. Skipping the rest of that
      // process's elements avoids waiting out a timeout for each of them.
      if (!traversal.unansweredProcesses.empty() &&
          traversal.unansweredProcesses.contains(client.owningProcessIdentifierOfElement(child)))
        continue;
      if (traversal.remainingNodes < 1) {
        traversal.truncated = true;
        break;
      }
      // Charged before the read, so a child that cannot be read still uses up one node.
      --traversal.remainingNodes;
      auto built = buildNode(client, child, fetchList, explainUnreachable, depth + 1, maxDepth);
      if (auto unread = std::get_if<QZAXReadOutcome>(&built.value)) {
        // Timeouts of other processes were turned into failures above, so one that arrives here
        // ends the whole traversal; any other failure costs only this child.
        if (unread->status == QZAXReadOutcome::applicationNotResponding) return built;
        continue;
      }
      kept.push_back(std::get<P::BridgeAXNode>(std::move(built.value)));
    }
  } else if (!children.empty()) {
    // At the depth limit the tree counts as cut only if there was something below; a leaf at the
    // limit does not set the flag.
    traversal.truncated = true;
  }
  node.children = std::move(kept);
  // Only a node read as not visible, with both coordinates of its centre known, is worth the extra
  // trips: one for the hit test and one for reading what was hit.
  if (explainUnreachable && node.isVisible == false && node.centerPoint && node.centerPoint->x && node.centerPoint->y)
    node.setExplainedBy(explanationAtPoint(client, *node.centerPoint->x, *node.centerPoint->y));
  return {std::move(node)};
}

// Finds which element the hit test gives at the point and reads a short, fixed set of its
// attributes, without children. Failures yield nothing, so a missing explanation never fails the
// tree.
std::optional<P::BridgeAXNode> AccessibilityRequest::explanationAtPoint(QZAXClient& client, double x, double y) {
  ++traversal.roundTrips;
  auto hit = client.hitTestAtPoint(x, y, 0);
  if (hit.status != QZAXHitTestOutcome::hit || !hit.element) return std::nullopt;
  ++traversal.roundTrips;
  static const std::vector<std::string> explanation{name(Node::elementType), name(Node::label), name(Node::identifier),
                                                    name(Node::frame), name(Node::automationType)};
  auto read = client.readAttributes(explanation, hit.element);
  if (read.status != QZAXReadOutcome::read || !read.attributes) return std::nullopt;
  P::BridgeAXNode node;
  for (const auto& [key, value] : *read.attributes) {
    auto keyName = key.description();
    if (keyName == name(Node::children)) continue;
    QZAXBridgeAssign(QZAXBridgeJSONSafeValue(client, value, keyName), keyName, node);
  }
  return node;
}

// Builds a node from translator answers, at two round trips per node, or three when a display is
// given. Unlike the other builders it keeps no record of emitted elements; the depth limit and
// node budget bound the recursion.
std::optional<P::BridgeAXNode> AccessibilityRequest::buildTranslatorNode(QZAXClient& client,
                                                                         const AXUIElementRef& element,
                                                                         std::optional<std::uint32_t> displayID,
                                                                         std::int64_t depth, std::int64_t maxDepth) {
  // Ties a translator attribute number to its wire key; `jsonSafe` says whether the value is
  // converted before it is assigned.
  struct Attribute {
    std::int64_t number;
    Node key;
    bool jsonSafe;
  };
  // In the order they are assigned.
  static const Attribute attributes[] = {{33, Node::label, false},          {25, Node::identifier, false},
                                         {53, Node::value, true},           {21, Node::frame, true},
                                         {32, Node::isVisible, false},      {27, Node::isEnabled, false},
                                         {45, Node::translatorRole, false}, {51, Node::translatorSubrole, false},
                                         {77, Node::traits, false},         {128, Node::elementIdentity, false},
                                         {112, Node::visiblePoint, true}};
  // Holds the same eleven numbers as the table. One added to the table has to be added here too,
  // or it is never asked for.
  static const std::vector<std::int64_t> requested{33, 21, 25, 53, 32, 27, 45, 51, 112, 77, 128};
  // With the budget spent, the parent leaves this child out. Its remaining siblings end here as
  // well, without any trip to the application.
  if (traversal.remainingNodes < 1) {
    traversal.truncated = true;
    return std::nullopt;
  }
  --traversal.remainingNodes;
  ++traversal.roundTrips;
  auto clientType = static_cast<unsigned>(traversal.clientType);
  auto answer = client.translatorAttributes(requested, element, clientType);
  // The node's budget unit is already spent at this point. For a child this drops it and
  // everything below it; for the root, describe reports a failure.
  if (!answer.dictionary()) return std::nullopt;
  P::BridgeAXNode node;
  // The display is not among the translator numbers, so it takes an ordinary attribute read. It is
  // needed on each node because treeOnDisplay throws on an unscoped descendant.
  if (displayID) {
    ++traversal.roundTrips;
    auto read = client.readAttributes({name(Node::windowDisplayID)}, element);
    if (read.attributes)
      for (const auto& [key, value] : *read.attributes)
        if (key == AXValue(name(Node::windowDisplayID))) QZAXBridgeAssign(value, name(Node::windowDisplayID), node);
  }
  for (const auto& attribute : attributes) {
    auto value = answer[AXValue(attribute.number)];
    if (value.isNil()) continue;
    auto key = name(attribute.key);
    QZAXBridgeAssign(attribute.jsonSafe ? QZAXBridgeJSONSafeValue(client, value, key) : value, key, node);
  }
  // Fetched even at the depth limit, since only the presence of children tells whether the tree
  // was cut there.
  ++traversal.roundTrips;
  auto children = client.translatorElements(8, element, clientType);
  std::vector<P::BridgeAXNode> kept;
  if (depth < maxDepth) {
    for (const auto& child : children)
      if (auto built = buildTranslatorNode(client, child, displayID, depth + 1, maxDepth))
        kept.push_back(std::move(*built));
  } else if (!children.empty()) {
    traversal.truncated = true;
  }
  node.children = std::move(kept);
  return node;
}

// Converts a tree that has already been fetched, so it goes back to the application only where a
// leaf belongs to another process.
std::optional<P::BridgeAXNode> AccessibilityRequest::nodeFromSnapshot(QZAXClient& client, const QZAXSnapshotNode& node,
                                                                      const std::vector<std::string>& fetchList,
                                                                      std::int32_t ownerPid, std::int64_t depth,
                                                                      std::int64_t maxDepth) {
  if (!node.isValid()) return std::nullopt;
  if (traversal.remainingNodes <= 0) {
    traversal.truncated = true;
    return std::nullopt;
  }
  auto children = node.children();
  // A childless node owned by a different process marks a place where the snapshot stopped. An
  // owner of 0 is unknown and is not compared.
  if (ownerPid != 0 && children.empty()) {
    auto pid = client.processIdentifierForNode(node);
    if (pid != 0 && pid != ownerPid) {
      if (depth < maxDepth && traversal.remainingBoundaryFetches >= 1) {
        --traversal.remainingBoundaryFetches;
        ++traversal.roundTrips;
        auto continuation = client.readContinuation(node, fetchList);
        // The continuation's root takes this node's place at the same depth, and its own call
        // charges the budget, so the pair counts once. Passing the new pid keeps that root from
        // looking like a boundary again. Without a continuation root the leaf is kept as it
        // stands.
        if (continuation.root) return nodeFromSnapshot(client, *continuation.root, fetchList, pid, depth, maxDepth);
      } else {
        // The leaf is still emitted, but whatever lies behind it was not fetched, so the tree is
        // marked as cut.
        traversal.truncated = true;
      }
    }
  }
  --traversal.remainingNodes;
  P::BridgeAXNode out;
  for (const auto& [key, value] : node.attributes())
    QZAXBridgeAssign(QZAXBridgeJSONSafeValue(client, value, key), key, out);
  std::vector<P::BridgeAXNode> kept;
  if (depth < maxDepth) {
    for (const auto& child : children) {
      auto value = child.element();
      auto element = value.get<AXUIElementRef>();
      // A child without an element cannot be checked for repeats and is kept.
      if (element && *element && !traversal.emitted.insert(*element).second) continue;
      if (auto built = nodeFromSnapshot(client, child, fetchList, ownerPid, depth + 1, maxDepth))
        kept.push_back(std::move(*built));
    }
  } else if (!children.empty()) {
    traversal.truncated = true;
  }
  out.children = std::move(kept);
  return out;
}

}  // namespace VenmoorSupport

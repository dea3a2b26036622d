/*
 * Forwards requests to a QZAXRuntime and turns what it raises into errors or failed outcomes on
 * the way back. What the runtime answers is then narrowed to elements, boxes and snapshot nodes
 * that can be walked without asking again. The provider at the end keeps the process-wide runtime,
 * its load failure and the pids with unanswered reads behind one mutex. A client shares the
 * runtime it was made with, so replacing the runtime affects later clients only.
 */
#include "Venmoor/Runtime/QZAXClient.hpp"

#include <mutex>
#include <set>

#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::AXArray;
using VenmoorPlatform::AXBoxedValue;
using VenmoorPlatform::AXDictionary;
using VenmoorPlatform::AXGeometryValue;

namespace {

// These texts are matched exactly against a box's encoding and also written into new boxes, so a
// box made here passes the same check when it is handed back.
const char* rectEncoding = "{CGRect={CGPoint=dd}{CGSize=dd}}";
const char* pointEncoding = "{CGPoint=dd}";

/// The exception converter: logs what the platform raised and gives it as
/// an error of domain "QZAXRuntimeException".
QZAXError converted(const std::exception& raised) {
  VenmoorPlatform::systemLog(std::string("[AccessibilityService] answering a request raised: ") + raised.what());
  return QZAXError(QZAXMakeError("QZAXRuntimeException", 1, VenmoorPlatform::exceptionReason(raised)));
}

/// The exception guard: a call whose platform raised answers the converted
/// error.
template <class F>
auto guarded(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const QZAXError&) {
    // Must stand before the std::exception handler, since handlers are tried in order: a QZAXError
    // already has its domain and passes through unlogged and unchanged.
    throw;
  } catch (const std::exception& raised) {
    throw converted(raised);
  }
}

/// The monitor as the stream holds it: what the platform raises in a
/// signal request becomes an error, and in invalidate is logged and dropped.
class QZAXQuiescenceMonitorClient final : public QZAXQuiescenceMonitor {
 public:
  explicit QZAXQuiescenceMonitorClient(std::shared_ptr<QZAXQuiescenceMonitor> monitor) : monitor_(std::move(monitor)) {}
  QZAXWriteOutcome requestSignal(unsigned long signal, const AXUIElementRef& application) override {
    return guarded([&] { return monitor_->requestSignal(signal, application); });
  }
  void invalidate() override {
    try {
      monitor_->invalidate();
    } catch (const std::exception& raised) {
      converted(raised);
    }
  }

 private:
  std::shared_ptr<QZAXQuiescenceMonitor> monitor_;
};

// Refuses a boolean before asking for a double, so a dictionary with true under X is not taken for
// geometry.
std::optional<double> number(const AXValue& value) {
  if (value.isBoolean()) return std::nullopt;
  return value.doubleValue();
}

// Needs a number under each listed key and ignores other keys. {X: 1, Y: 2, Width: 3, Height: 4}
// therefore passes as a rectangle and as a point, while {X: 1, Y: 2} passes only as a point.
bool isGeometryDictionary(const AXValue& value, bool rectangle) {
  if (!value.dictionary()) return false;
  std::vector<const char*> keys{"X", "Y"};
  if (rectangle) keys = {"X", "Y", "Width", "Height"};
  for (auto key : keys)
    if (!number(value[AXValue(key)])) return false;
  return true;
}

}  // namespace

AXValue QZAXSnapshotNode::element() const {
  return isValid() ? value_[AXValue("UIAccessibilitySnapshotKeyElement")] : AXValue();
}

// Translates the snapshot's attribute numbers back to names through the map filled when the
// snapshot was requested. A key that is no integer or has no name in the map is left out, so the
// list can be shorter than the dictionary.
std::vector<std::pair<std::string, AXValue>> QZAXSnapshotNode::attributes() const {
  std::vector<std::pair<std::string, AXValue>> out;
  if (!isValid()) return out;
  auto attributes = value_[AXValue("UIAccessibilitySnapshotKeyAttributes")].dictionary();
  if (!attributes) return out;
  for (const auto& [number, value] : *attributes) {
    auto n = number.get<std::int64_t>();
    if (!n) continue;
    auto name = namesByNumber_->find(*n);
    if (name == namesByNumber_->end() || name->second == "XC_kAXXCAttributeChildren") continue;
    out.emplace_back(name->second, value);
  }
  return out;
}

// Children get the same owner and name map as this node, so they stay usable after the parent node
// is gone. List entries that are not dictionaries are skipped.
std::vector<QZAXSnapshotNode> QZAXSnapshotNode::children() const {
  std::vector<QZAXSnapshotNode> out;
  if (!isValid()) return out;
  if (auto list = value_[AXValue("UIAccessibilitySnapshotKeyChildren")].array())
    for (const auto& child : *list)
      if (child.dictionary()) out.emplace_back(child, owner_, namesByNumber_);
  return out;
}

bool QZAXSnapshotNode::operator==(const QZAXSnapshotNode& other) const {
  auto mine = element(), theirs = other.element();
  // Without an element there is nothing to compare, so identity is the object's address: even a
  // copy of such a node is unequal to it.
  if (mine.isNil() || theirs.isNil()) return this == &other;
  return mine == theirs;
}

std::size_t QZAXSnapshotNode::hash() const {
  auto value = element();
  auto e = value.get<AXUIElementRef>();
  // Follows operator==: a node without an element hashes by address because it equals only itself.
  if (!e || !*e) return std::hash<const void*>()(this);
  return std::hash<std::uint64_t>()((*e)->id) ^ std::hash<int>()((*e)->pid);
}

AXUIElementRef QZAXClient::applicationElementForProcessIdentifier(std::int32_t pid) {
  return guarded([&] { return runtime_->applicationElementForProcessIdentifier(pid); });
}

QZAXReadOutcome QZAXClient::readAttributes(const std::vector<std::string>& names, const AXUIElementRef& element) {
  return guarded([&] { return runtime_->readAttributes(names, element); });
}

// Works on a finished read and asks the runtime nothing. A read without attributes gives an empty
// list, and entries that are not elements, or are null, are passed over.
std::vector<AXUIElementRef> QZAXClient::children(const QZAXReadOutcome& read) {
  std::vector<AXUIElementRef> out;
  if (!read.attributes) return out;
  for (const auto& [key, value] : *read.attributes) {
    if (key != AXValue("XC_kAXXCAttributeChildren")) continue;
    if (auto list = value.array())
      for (const auto& child : *list)
        if (auto element = child.get<AXUIElementRef>(); element && *element) out.push_back(*element);
  }
  return out;
}

std::uint64_t QZAXClient::elementTypeForAutomationType(std::uint64_t automationType) {
  return runtime_->elementTypeForAutomationType(automationType);
}

std::int32_t QZAXClient::owningProcessIdentifierOfElement(const AXUIElementRef& element) {
  return guarded([&] { return runtime_->owningProcessIdentifierOfElement(element); });
}

QZAXHitTestOutcome QZAXClient::hitTestAtPoint(double x, double y, std::int32_t pid) {
  return guarded([&] { return runtime_->hitTestAtPoint(x, y, pid); });
}

QZAXHitTestOutcome QZAXClient::hitTestAtPoint(double x, double y, std::int32_t pid, std::uint32_t displayID,
                                              unsigned clientType) {
  return guarded([&] { return runtime_->hitTestAtPoint(x, y, pid, displayID, clientType); });
}

QZAXFrontmostOutcome QZAXClient::windowServerFrontmostOnDisplay(std::uint32_t displayID) {
  return guarded([&] { return runtime_->windowServerFrontmostOnDisplay(displayID); });
}

QZAXWriteOutcome QZAXClient::performAction(unsigned long action, const AXUIElementRef& element) {
  return guarded([&] { return runtime_->performAction(action, element); });
}

QZAXWriteOutcome QZAXClient::setValue(const std::string& value, const AXUIElementRef& element) {
  return guarded([&] { return runtime_->setValue(value, element); });
}

QZAXFrontmostOutcome QZAXClient::windowServerFrontmost() {
  return guarded([&] { return runtime_->windowServerFrontmost(); });
}

QZAXFrontmostOutcome QZAXClient::runningBoardFrontmost() {
  return guarded([&] { return runtime_->runningBoardFrontmost(); });
}

// The runtime reports a failed start by a null monitor and a text in reason; both become one
// QZAXError here.
std::shared_ptr<QZAXQuiescenceMonitor> QZAXClient::quiescenceMonitor(QZAXQuiescenceHandler handler) {
  std::string reason;
  auto monitor = guarded([&] { return runtime_->quiescenceMonitor(std::move(handler), reason); });
  if (!monitor)
    throw QZAXError(QZAXMakeError("QZAXQuiescence", 1,
                                  reason.empty() ? "the runtime could not start a quiescence monitor" : reason));
  // The wrapper extends the exception handling to requestSignal and invalidate, which are called
  // after this method's guard has ended.
  return std::make_shared<QZAXQuiescenceMonitorClient>(std::move(monitor));
}

bool QZAXClient::automationModeEnabled() {
  return guarded([&] { return runtime_->automationModeEnabled(); });
}

bool QZAXClient::setAutomationModeEnabled(bool enabled) {
  return guarded([&] { return runtime_->setAutomationModeEnabled(enabled); });
}

QZAXDisplayInventoryOutcome QZAXClient::displayInventory() {
  try {
    return runtime_->displayInventory();
  } catch (const std::exception& raised) {
    return {QZAXDisplayInventoryOutcome::failed,
            {},
            "the reader raised while answering: " + VenmoorPlatform::exceptionReason(raised)};
  }
}

QZAXDeviceSettingMonitorOutcome QZAXClient::monitorDeviceSettings(const std::vector<unsigned>& settings,
                                                                  std::function<void()> handler) {
  try {
    return runtime_->monitorDeviceSettings(settings, std::move(handler));
  } catch (const std::exception& raised) {
    return {QZAXDeviceSettingMonitorOutcome::failed, nullptr, VenmoorPlatform::exceptionReason(raised)};
  }
}

QZAXDeviceSettingOutcome QZAXClient::enabledStateForDeviceSetting(unsigned setting) {
  return guarded([&] { return runtime_->enabledStateForDeviceSetting(setting); });
}

QZAXDeviceSettingOutcome QZAXClient::setEnabled(bool enabled, unsigned setting) {
  return guarded([&] { return runtime_->setEnabled(enabled, setting); });
}

AXValue QZAXClient::translatorAttributes(const std::vector<std::int64_t>& numbers, const AXUIElementRef& element,
                                         unsigned clientType) {
  return guarded([&] { return runtime_->translatorAttributes(numbers, element, clientType); });
}

std::vector<AXUIElementRef> QZAXClient::translatorElements(std::int64_t number, const AXUIElementRef& element,
                                                           unsigned clientType) {
  // Goes through translatorAttributes for its guard. The answer is keyed by attribute number, so
  // asking for {7} means reading the list back under key 7.
  auto answer = translatorAttributes({number}, element, clientType);
  std::vector<AXUIElementRef> out;
  if (auto list = answer[AXValue(number)].array())
    for (const auto& entry : *list)
      if (auto e = entry.get<AXUIElementRef>(); e && *e) out.push_back(*e);
  return out;
}

std::optional<AXValue> QZAXClient::snapshotRectangleDictionary(const AXValue& value) {
  return isGeometryDictionary(value, true) ? std::optional(value) : std::nullopt;
}

std::optional<AXValue> QZAXClient::snapshotPointDictionary(const AXValue& value) {
  return isGeometryDictionary(value, false) ? std::optional(value) : std::nullopt;
}

// Text is compared as it is, anything else by its description. Nil and null match nothing, even
// when expected happens to equal their description.
bool QZAXClient::matchesValue(const AXValue& value, const std::string& expected) {
  if (auto text = value.get<std::string>()) return *text == expected;
  if (value.isNil() || value.isNull()) return false;
  return value.description() == expected;
}

// A box is settled by its encoding and component count together and does not go on to the runtime;
// only a value that is no box is offered to getRect.
std::optional<AXBoxedValue> QZAXClient::rectangleFromValue(const AXValue& value) {
  return guarded([&]() -> std::optional<AXBoxedValue> {
    if (auto box = value.get<AXBoxedValue>()) {
      if (box->encoding == rectEncoding && box->components.size() == 4) return *box;
      return std::nullopt;
    }
    AXGeometryValue rect;
    if (!runtime_->getRect(rect, value)) return std::nullopt;
    return AXBoxedValue{rectEncoding, {rect.x, rect.y, rect.width, rect.height}};
  });
}

// Tries a dictionary, a box and then the runtime's own point value. A malformed dictionary or box
// gives nothing instead of trying the next form. {X: 3, Y: 4} becomes a box with components 3 and
// 4.
std::optional<AXBoxedValue> QZAXClient::pointFromValue(const AXValue& value) {
  return guarded([&]() -> std::optional<AXBoxedValue> {
    if (value.dictionary()) {
      if (!isGeometryDictionary(value, false)) return std::nullopt;
      // Both optionals hold a number here because isGeometryDictionary has just checked the same
      // two keys.
      return AXBoxedValue{pointEncoding, {*number(value[AXValue("X")]), *number(value[AXValue("Y")])}};
    }
    if (auto box = value.get<AXBoxedValue>()) {
      if (box->encoding == pointEncoding && box->components.size() == 2) return *box;
      return std::nullopt;
    }
    AXGeometryValue point;
    if (!runtime_->getPoint(point, value)) return std::nullopt;
    return AXBoxedValue{pointEncoding, {point.x, point.y}};
  });
}

std::optional<std::string> QZAXClient::descriptionOfValue(const AXValue& value) {
  if (value.isNil()) return std::nullopt;
  return value.description();
}

// The runtime fills the name map and the error through references. Root is set only for a non-nil
// snapshot, and the error is passed on either way, so callers must look at both.
QZAXSnapshotRead QZAXClient::readSnapshot(const AXUIElementRef& element, const std::vector<std::string>& names) {
  return guarded([&] {
    QZAXNamesByNumber namesByNumber;
    std::optional<AXErrorObject> error;
    auto snapshot = runtime_->snapshotOfElement(element, names, namesByNumber, error);
    QZAXSnapshotRead read{std::nullopt, error};
    if (!snapshot.isNil()) {
      // The root and the nodes reached through children() share this copy and the name map, which
      // live as long as the last of those nodes.
      auto owner = std::make_shared<const AXValue>(snapshot);
      read.root.emplace(snapshot, owner, std::make_shared<const QZAXNamesByNumber>(namesByNumber));
    }
    return read;
  });
}

// Asks again from the element of a node already read. The new root has its own owner and name map
// and does not depend on the node's snapshot.
QZAXSnapshotRead QZAXClient::readContinuation(const QZAXSnapshotNode& node, const std::vector<std::string>& names) {
  return guarded([&] {
    QZAXNamesByNumber namesByNumber;
    std::optional<AXErrorObject> error;
    auto snapshot = runtime_->snapshotOfSnapshotElement(node.element(), names, namesByNumber, error);
    QZAXSnapshotRead read{std::nullopt, error};
    if (!snapshot.isNil()) {
      auto owner = std::make_shared<const AXValue>(snapshot);
      read.root.emplace(snapshot, owner, std::make_shared<const QZAXNamesByNumber>(namesByNumber));
    }
    return read;
  });
}

std::int32_t QZAXClient::processIdentifierForNode(const QZAXSnapshotNode& node) {
  return guarded([&] {
    auto element = node.element();
    return element.isNil() ? 0 : runtime_->owningProcessIdentifierForSnapshotElement(element);
  });
}

namespace QZAXClientProvider {

namespace {

// The fields are read and written with lock held. An injected runtime takes precedence over the
// loaded one.
struct Shared {
  std::mutex lock;
  // Records that a load was tried, not that it succeeded; a failed load leaves runtime null and
  // failure kept.
  bool loaded = false;
  std::shared_ptr<QZAXRuntime> runtime;
  std::string failure;
  std::set<std::int32_t> unanswered;
  std::shared_ptr<QZAXRuntime> injected;
};

Shared& shared() {
  static Shared state;
  return state;
}

// Turns a raising factory into the same shape as a failing one: null with a text. runtime() relies
// on this to mark the load as done in both cases.
std::shared_ptr<QZAXRuntime> create(const std::function<std::shared_ptr<QZAXRuntime>(std::string&)>& factory,
                                    std::string& failure) {
  try {
    return factory(failure);
  } catch (const std::exception& raised) {
    VenmoorPlatform::systemLog(std::string("[AccessibilityService] runtime initialization raised: ") + raised.what());
    failure = "accessibility initialization raised: " + VenmoorPlatform::exceptionReason(raised);
    return nullptr;
  }
}

// The lock is held during the load, so callers arriving together wait for one factory call and
// share its result. An injected runtime is returned before a load is tried and leaves failure
// untouched.
std::shared_ptr<QZAXRuntime> runtime(std::string& failure) {
  auto& state = shared();
  std::lock_guard guard(state.lock);
  if (state.injected) return state.injected;
  if (!state.loaded) {
    state.runtime = create(QZAXMakeLiveRuntime, state.failure);
    state.loaded = true;
  }
  failure = state.failure;
  return state.runtime;
}

}  // namespace

void prepare() {
  // The text is not lost: runtime() keeps it, and client() gives it when a client is asked for.
  std::string ignored;
  runtime(ignored);
}

std::shared_ptr<QZAXClient> client() {
  std::string failure;
  auto loaded = runtime(failure);
  if (!loaded)
    throw QZAXError(
        QZAXMakeError("QZAXRuntimeInitialization", 1, failure.empty() ? "accessibility setup failed" : failure));
  return std::make_shared<QZAXClient>(loaded);
}

void setRuntimeForTesting(std::shared_ptr<QZAXRuntime> runtime) {
  std::lock_guard guard(shared().lock);
  shared().injected = std::move(runtime);
  shared().unanswered.clear();
}

// Pids of 0 and below are never recorded, so the answer is false without taking the lock.
bool hasUnansweredRead(std::int32_t pid) {
  if (pid <= 0) return false;
  std::lock_guard guard(shared().lock);
  return shared().unanswered.contains(pid);
}

void setHasUnansweredRead(bool unanswered, std::int32_t pid) {
  if (pid <= 0) return;
  std::lock_guard guard(shared().lock);
  if (unanswered)
    shared().unanswered.insert(pid);
  else
    shared().unanswered.erase(pid);
}

}  // namespace QZAXClientProvider

}  // namespace VenmoorRuntime

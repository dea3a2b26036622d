// QZAXClient: the one object through which the request code reaches the
// accessibility runtime. Guarded calls turn anything the platform raises
// into a QZAXError (domain "QZAXRuntimeException", logged once), so no
// platform exception reaches the request code. QZAXClientProvider loads the
// shared runtime once per process and keeps the per-pid record of reads an
// application never answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Venmoor/Runtime/QZAXRuntime.hpp"

namespace VenmoorRuntime {

/// A snapshot node: a node dictionary of a snapshot, held with the snapshot
/// it came from. Equal when their elements are equal; a node without an
/// element equals only itself.
class QZAXSnapshotNode {
 public:
  QZAXSnapshotNode(AXValue value, std::shared_ptr<const AXValue> owner, std::shared_ptr<const QZAXNamesByNumber> names)
      : value_(std::move(value)), owner_(std::move(owner)), namesByNumber_(std::move(names)) {}
  bool isValid() const { return value_.dictionary() != nullptr; }
  /// The node's element reference (nil when invalid or missing).
  AXValue element() const;
  /// The attributes in order, without the children attribute.
  std::vector<std::pair<std::string, AXValue>> attributes() const;
  std::vector<QZAXSnapshotNode> children() const;
  bool operator==(const QZAXSnapshotNode& other) const;
  std::size_t hash() const;

 private:
  AXValue value_;
  std::shared_ptr<const AXValue> owner_;
  std::shared_ptr<const QZAXNamesByNumber> namesByNumber_;
};

struct QZAXSnapshotRead {
  std::optional<QZAXSnapshotNode> root;
  std::optional<AXErrorObject> error;
};

class QZAXClient {
 public:
  explicit QZAXClient(std::shared_ptr<QZAXRuntime> runtime) : runtime_(std::move(runtime)) {}

  /// Nothing when the runtime has no application element for the pid.
  AXUIElementRef applicationElementForProcessIdentifier(std::int32_t pid);
  QZAXReadOutcome readAttributes(const std::vector<std::string>& names, const AXUIElementRef& element);
  /// The children attribute of a read as elements; empty when not a list.
  static std::vector<AXUIElementRef> children(const QZAXReadOutcome& read);
  std::uint64_t elementTypeForAutomationType(std::uint64_t automationType);
  std::int32_t owningProcessIdentifierOfElement(const AXUIElementRef& element);
  QZAXHitTestOutcome hitTestAtPoint(double x, double y, std::int32_t pid);
  QZAXHitTestOutcome hitTestAtPoint(double x, double y, std::int32_t pid, std::uint32_t displayID, unsigned clientType);
  QZAXFrontmostOutcome windowServerFrontmostOnDisplay(std::uint32_t displayID);
  QZAXWriteOutcome performAction(unsigned long action, const AXUIElementRef& element);
  QZAXWriteOutcome setValue(const std::string& value, const AXUIElementRef& element);
  QZAXFrontmostOutcome windowServerFrontmost();
  QZAXFrontmostOutcome runningBoardFrontmost();
  std::shared_ptr<QZAXQuiescenceMonitor> quiescenceMonitor(QZAXQuiescenceHandler handler);
  bool automationModeEnabled();
  bool setAutomationModeEnabled(bool enabled);
  /// A failed outcome instead of an error when the runtime raises.
  QZAXDisplayInventoryOutcome displayInventory();
  QZAXDeviceSettingMonitorOutcome monitorDeviceSettings(const std::vector<unsigned>& settings,
                                                        std::function<void()> handler);
  QZAXDeviceSettingOutcome enabledStateForDeviceSetting(unsigned setting);
  QZAXDeviceSettingOutcome setEnabled(bool enabled, unsigned setting);
  /// The translator's answer (nil when none).
  AXValue translatorAttributes(const std::vector<std::int64_t>& numbers, const AXUIElementRef& element,
                               unsigned clientType);
  /// The elements the translator lists under one attribute number.
  std::vector<AXUIElementRef> translatorElements(std::int64_t number, const AXUIElementRef& element,
                                                 unsigned clientType);
  /// The value when it reads as a rectangle (or point) dictionary.
  std::optional<AXValue> snapshotRectangleDictionary(const AXValue& value);
  std::optional<AXValue> snapshotPointDictionary(const AXValue& value);
  bool matchesValue(const AXValue& value, const std::string& expected);
  /// A rectangle (or point) box of the value, or nothing.
  std::optional<VenmoorPlatform::AXBoxedValue> rectangleFromValue(const AXValue& value);
  std::optional<VenmoorPlatform::AXBoxedValue> pointFromValue(const AXValue& value);
  std::optional<std::string> descriptionOfValue(const AXValue& value);

  // Snapshots.
  QZAXSnapshotRead readSnapshot(const AXUIElementRef& element, const std::vector<std::string>& names);
  QZAXSnapshotRead readContinuation(const QZAXSnapshotNode& node, const std::vector<std::string>& names);
  std::int32_t processIdentifierForNode(const QZAXSnapshotNode& node);

 private:
  std::shared_ptr<QZAXRuntime> runtime_;
};

namespace QZAXClientProvider {
/// Loads the shared runtime now (the socket server calls it before serving).
void prepare();
/// A client on the shared runtime; QZAXError with domain
/// "QZAXRuntimeInitialization" and the setup text when there is none.
std::shared_ptr<QZAXClient> client();
bool hasUnansweredRead(std::int32_t pid);
void setHasUnansweredRead(bool unanswered, std::int32_t pid);
/// Tests: clients use this runtime from now on (none: the shared one
/// again); the record of unanswered reads is discarded.
void setRuntimeForTesting(std::shared_ptr<QZAXRuntime> runtime);
}  // namespace QZAXClientProvider

}  // namespace VenmoorRuntime

// The accessibility runtime the guest's request code calls (QZAXRuntime),
// its live implementation over the device's private accessibility
// frameworks (QZAXLiveRuntime, loaded once per process by
// QZAXClientProvider) and the quiescence monitor it makes. Element objects
// are AXUIElementRefs; a translator's object is one of kind `translation`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Venmoor/Runtime/QZAXMessaging.hpp"
#include "Venmoor/Runtime/QZAXOutcomes.hpp"
#include "Venmoor/platform/AXValue.hpp"

namespace VenmoorPlatform::AX {
struct TranslatorRequest;
}

namespace VenmoorRuntime {

using VenmoorPlatform::AXGeometryValue;

/// Reports handed to a quiescence monitor's handler.
enum class QZAXQuiescenceReport {
  runLoopIdle = 0,
  animationsInactive = 1,
  touchesCompleted = 2,
  applicationChanged = 3
};
using QZAXQuiescenceHandler = std::function<void(QZAXQuiescenceReport report, std::int32_t pid)>;

class QZAXQuiescenceMonitor {
 public:
  virtual ~QZAXQuiescenceMonitor() = default;
  /// Asks the application to report the signal (0 run loop idle, 1
  /// animations inactive); the answer arrives later through the handler.
  virtual QZAXWriteOutcome requestSignal(unsigned long signal, const AXUIElementRef& application) = 0;
  virtual void invalidate() = 0;
};

/// A snapshot read's names by attribute number.
using QZAXNamesByNumber = std::map<std::int64_t, std::string>;

class QZAXRuntime {
 public:
  virtual ~QZAXRuntime() = default;
  virtual QZAXDisplayInventoryOutcome displayInventory() = 0;
  virtual AXUIElementRef applicationElementForProcessIdentifier(std::int32_t pid) = 0;
  virtual QZAXReadOutcome readAttributes(const std::vector<std::string>& names, const AXUIElementRef& element) = 0;
  virtual std::int32_t owningProcessIdentifierOfElement(const AXUIElementRef& element) = 0;
  virtual std::uint64_t elementTypeForAutomationType(std::uint64_t automationType) = 0;
  /// A snapshot dictionary, or nil with `error` set.
  virtual AXValue snapshotOfElement(const AXUIElementRef& element, const std::vector<std::string>& names,
                                    QZAXNamesByNumber& namesByNumber, std::optional<AXErrorObject>& error) = 0;
  virtual std::int32_t owningProcessIdentifierForSnapshotElement(const AXValue& reference) = 0;
  virtual AXValue snapshotOfSnapshotElement(const AXValue& reference, const std::vector<std::string>& names,
                                            QZAXNamesByNumber& namesByNumber, std::optional<AXErrorObject>& error) = 0;
  virtual bool getRect(AXGeometryValue& rect, const AXValue& value) = 0;
  virtual bool getPoint(AXGeometryValue& point, const AXValue& value) = 0;
  virtual QZAXHitTestOutcome hitTestAtPoint(double x, double y, std::int32_t pid) = 0;
  virtual QZAXHitTestOutcome hitTestAtPoint(double x, double y, std::int32_t pid, std::uint32_t displayID,
                                            unsigned clientType) = 0;
  virtual QZAXWriteOutcome performAction(unsigned long action, const AXUIElementRef& element) = 0;
  virtual QZAXWriteOutcome setValue(const std::string& value, const AXUIElementRef& element) = 0;
  virtual QZAXFrontmostOutcome windowServerFrontmost() = 0;
  virtual QZAXFrontmostOutcome windowServerFrontmostOnDisplay(std::uint32_t displayID) = 0;
  virtual QZAXFrontmostOutcome runningBoardFrontmost() = 0;
  /// The translator's result dictionary, or nil.
  virtual AXValue translatorAttributes(const std::vector<std::int64_t>& numbers, const AXUIElementRef& element,
                                       unsigned clientType) = 0;
  virtual bool automationModeEnabled() = 0;
  /// The state read back after the change.
  virtual bool setAutomationModeEnabled(bool enabled) = 0;
  virtual QZAXDeviceSettingMonitorOutcome monitorDeviceSettings(const std::vector<unsigned>& settings,
                                                                std::function<void()> handler) = 0;
  virtual QZAXDeviceSettingOutcome enabledStateForDeviceSetting(unsigned setting) = 0;
  virtual QZAXDeviceSettingOutcome setEnabled(bool enabled, unsigned setting) = 0;
  /// A monitor delivering on the calling thread's run loop, or nothing with
  /// the reason.
  virtual std::shared_ptr<QZAXQuiescenceMonitor> quiescenceMonitor(QZAXQuiescenceHandler handler,
                                                                   std::string& reason) = 0;
};

class QZAXLiveRuntime;

/// Loads the live runtime: nothing and the setup failure text when a
/// required framework, class or function is missing.
std::shared_ptr<QZAXRuntime> QZAXMakeLiveRuntime(std::string& failure);

/// Runs `block` off the main thread: called on the main thread, on the
/// shared concurrent queue while the caller waits without a limit, what it
/// raises raised again here; called elsewhere, in place. When the queue
/// takes no work the block has not run when this returns.
void QZAXBridgeRunOffMainQueue(const std::function<void()>& block);
/// Runs `block` with the caller's client type (none for 0) set for the
/// requests the translator sends back through its bridge delegate; reset
/// afterwards, also when the block throws.
void QZAXBridgeWithSelfServiceClientType(unsigned clientType, const std::function<void()>& block);
/// The shared translator delegate's bridge callback: answers a translator
/// request in this process, carrying the self-service client type when one
/// is set; nil when more than 500 such calls are already nested.
AXValue QZAXSelfServiceCallback(VenmoorPlatform::AX::TranslatorRequest& request);

/// "[label] cannot be checked…" and the other signature warnings, in order.
std::vector<std::string> QZAXSignatureWarnings();
/// The encoding without frame offsets: digits outside brackets dropped.
std::string QZAXTypesOnly(const std::string& encoding);

}  // namespace VenmoorRuntime

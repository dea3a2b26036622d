// The simulated private accessibility frameworks of the device, over its
// accessibility scenes (platform/ax/AXScene.hpp, found under HOME): the
// AXRuntime functions (system-wide element, positional lookup, pids,
// actions, attribute writes, the automation switch, observers), the
// test-automation framework's attribute reads and snapshots, the display
// manager, the platform translator and AXElement's native press.
//
// An app is reached through its scene while its process lives. Its faults
// apply to every call that reaches it: "noServer" answers
// kAXErrorServerNotFound, "notResponding" kAXErrorIPCTimeout, and
// "answerDelayMs" holds the answer back that long, past any messaging
// time-out (a stuck server that never gives up on its own).
//
// The frameworks' calls raise (a PlatformException, ServiceStore.hpp)
// through the "raises" knob of platform/axruntime.json, by function or
// selector name: AXUIElementCopyElementAtPosition,
// AXUIElementPerformActionWithValue, AXObserverCreate, CFRunLoopRemoveSource
// (an observer's removal), initForRemoteAccess,
// attributesForElement:attributes:error:, allDisplayIDs,
// frontmostApplicationWithDisplayId:bridgeDelegateToken:,
// objectAtPoint:displayId:bridgeDelegateToken:, sharediOSInstance,
// setBridgeTokenDelegate:, and AXSettings' getters (reduceMotionEnabled …);
// the device's guest-raises fault names them the same way.
// The device's guest faults (Frameworks.hpp) also make sharediOSInstance
// and XCAccessibilityElement's AXUIElement answer nothing, and the AXError
// functions (AXUIElement…, AXObserverCreate, AXObserverAddNotification)
// answer a given AX error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Venmoor/platform/AXValue.hpp"

namespace VenmoorPlatform::AX {

using AXError = std::int32_t;
inline constexpr AXError kAXErrorSuccess = 0, kAXErrorFailure = -25200, kAXErrorIllegalArgument = -25201,
                         kAXErrorInvalidUIElement = -25202, kAXErrorCannotComplete = -25204,
                         kAXErrorActionUnsupported = -25206, kAXErrorNoValue = -25212, kAXErrorServerNotFound = -25215,
                         kAXErrorIPCTimeout = -25216;

/// The runtime's action numbers (press, the scrolls) and the two quiescence
/// requests; the value attribute's number.
namespace Actions {
inline constexpr int press = 2010, scrollUp = 2007, scrollDown = 2006, scrollLeft = 2008, scrollRight = 2009,
                     scrollToVisible = 2003, runLoopIdle = 2042, animationsInactive = 2043;
}
inline constexpr int valueAttribute = 2006;
/// Observed notifications: a quiescence answer, an application change.
inline constexpr int quiescenceNotification = 4002, applicationNotification = 1021;

inline constexpr const char* runtimeKnobsFile = "axruntime.json";

// --- AXRuntime ---
AXUIElementRef createSystemWide();
AXError copyElementAtPosition(const AXUIElementRef& start, float x, float y, AXUIElementRef& out);
AXError getPid(const AXUIElementRef& element, int& pid);
AXError performAction(const AXUIElementRef& element, int action);
/// The quiescence requests (2042, 2043): the app answers with a
/// notification to every observer.
AXError performActionWithValue(const AXUIElementRef& element, int action);
AXError setAttributeValue(const AXUIElementRef& element, int attribute, const AXValue& value);
AXError setMessagingTimeout(const AXUIElementRef& element, float seconds);
bool automationEnabled();
/// AXSettings' shared instance, taken (its state is the settings store).
void settingsSharedInstance();
/// A getter of AXSettings' shared instance; the value is the settings
/// store's.
void readSettingsGetter(const std::string& getter);
void setAutomationEnabled(bool enabled);
/// AXValueGetType / AXValueGetValue.
int valueGetType(const AXGeometryValue& value);

/// An observer: notifications reach its callback on the thread that runs
/// the run loop it was added to (see runObserverSource).
struct Observer;
using ObserverCallback = std::function<void(int notification, const AXUIElementRef& element, const AXValue& info)>;
/// The observer in `out` (none with an error).
AXError observerCreate(int pid, ObserverCallback callback, std::shared_ptr<Observer>& out);
AXError observerAddNotification(const std::shared_ptr<Observer>& observer, const AXUIElementRef& element,
                                int notification);
/// Hands every notification that reached the observer to `post`, which
/// delivers it on the observer's thread; cleared by the observer's removal.
void observerSetDelivery(const std::shared_ptr<Observer>& observer, std::function<void(std::function<void()>)> post);
void observerRemove(const std::shared_ptr<Observer>& observer);

// --- XCTAutomationSupport ---
/// XCTAccessibilityFramework's initForRemoteAccess.
void initForRemoteAccess();
/// The attributes of an element by name; an error object (with the
/// "accessibility-error" number) when the app cannot answer.
AXValue attributesForElement(const AXUIElementRef& element, const std::vector<std::string>& names);
/// The attribute numbers of names (XCAXAccessibilityAttributesForStringAttributes).
AXArray attributeNumbersForNames(const std::vector<std::string>& names);
/// A snapshot dictionary of the subtree with the attribute numbers of
/// options["attributes"], or an error object.
AXValue snapshotForElement(const AXUIElementRef& element, const AXValue& options);
/// XCTElementTypeFromAXAutomationType.
std::uint64_t elementTypeFromAutomationType(std::uint64_t automationType);
/// The displays of the apps on the device, in display-id order.
std::vector<std::uint32_t> allDisplayIDs();
std::optional<std::string> uniqueIDForDisplay(std::uint32_t displayID);

/// XCAccessibilityElement's AXUIElement: the element's accessibility
/// reference, or null.
AXUIElementRef elementReference(const AXUIElementRef& element);

// --- AccessibilityPlatformTranslation ---
/// AXPTranslator's sharediOSInstance: false when it answers nil (the
/// translator's state is process-wide).
bool sharediOSInstance();
/// Translation objects are AXUIElementRefs of kind `translation`.
AXUIElementRef frontmostApplication(std::uint32_t displayID);
AXUIElementRef objectAtPoint(double x, double y, std::uint32_t displayID);
AXUIElementRef platformElement(const AXUIElementRef& translation);
AXUIElementRef translationObject(const AXUIElementRef& element);
/// The translator's answer to a several-attributes request: attribute
/// number → value (children as translation objects); nil when the app
/// cannot answer. With delegate tokens supported and a delegate set, the
/// request goes to the app through the delegate's bridge callback of the
/// "axbridge" token (nil when it answers nothing).
AXValue translatorAttributes(const AXUIElementRef& translation, const std::vector<std::int64_t>& numbers);

/// A request the translator sends to an application.
struct TranslatorRequest {
  AXUIElementRef translation;
  std::vector<std::int64_t> attributes;
  std::optional<std::uint64_t> clientType;  ///< setClientType:
};
/// The translator's bridge-token delegate (AXPTranslationTokenDelegateHelper
/// as used).
class TranslationTokenDelegate {
 public:
  virtual ~TranslationTokenDelegate() = default;
  using BridgeCallback = std::function<AXValue(TranslatorRequest&)>;
  /// accessibilityTranslationDelegateBridgeCallbackWithToken:
  virtual BridgeCallback bridgeCallback(const std::string& token) = 0;
};
/// setBridgeTokenDelegate: (kept strongly) and setSupportsDelegateTokens:.
void setBridgeTokenDelegate(std::shared_ptr<TranslationTokenDelegate> delegate);
void setSupportsDelegateTokens(bool supported);
/// processTranslatorRequest: the request answered in this process.
AXValue processTranslatorRequest(const TranslatorRequest& request);
/// Sees every request processTranslatorRequest answers, before it is
/// answered (none by default; tests set one).
void setTranslatorRequestObserver(std::function<void(const TranslatorRequest&)> observer);

// --- AXElement ---
/// The native activation of an element; false when it has nothing to do.
bool nativePress(const AXUIElementRef& element);

}  // namespace VenmoorPlatform::AX

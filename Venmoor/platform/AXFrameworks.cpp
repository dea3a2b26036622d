// Scenes are read afresh on every call, so an app's change (or a press made
// by another process) is seen at once; actions and value writes go through
// the scene lock. The automation switch is kept in the device's
// accessibility settings store (data/simplat/platform/accessibility.json).
#include "Venmoor/platform/AXFrameworks.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Venmoor/platform/AXSettingsStore.hpp"
#include "Venmoor/platform/Frameworks.hpp"
#include "Venmoor/platform/Process.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "platform/ax/AXScene.hpp"

namespace VenmoorPlatform::AX {

namespace {

/// The frameworks' calls raise through this store's "raises" knob.
void raises(const char* call) { raiseWhenAsked(runtimeKnobsFile, call); }

/// The AX error the device's guest-ax-error fault gives the function.
AXError injectedError(const char* function) {
  // A function with no injected fault gives kAXErrorSuccess, which is zero, so the callers' "if
  // (auto injected = ...)" falls through to the real work.
  auto faults = guestFaults();
  auto found = faults.axErrors.find(function);
  return found == faults.axErrors.end() ? kAXErrorSuccess : found->second;
}

using simplat::ax::Element;
using simplat::ax::Scene;
using simplat::ax::SceneDirectory;

/// The names of the test-automation attributes the framework knows, in the
/// order of their numbers (5001 up).
const std::vector<std::string>& attributeNames() {
  // The position matters twice: attribute() switches on it, and the public number is 5001 plus it,
  // so the frame at position 5 is 5006. New names belong at the end, with a new case in
  // attribute().
  static const std::vector<std::string> names{
      "XC_kAXXCAttributeElementType",    "XC_kAXXCAttributeElementBaseType",
      "XC_kAXXCAttributeLabel",          "XC_kAXXCAttributeValue",
      "XC_kAXXCAttributeIdentifier",     "XC_kAXXCAttributeFrame",
      "XC_kAXXCAttributeAutomationType", "XC_kAXXCAttributeTraits",
      "XC_kAXXCAttributeChildren",       "XC_kAXXCAttributeWindowDisplayId",
      "XC_kAXXCAttributeIsVisible",      "XC_kAXXCAttributeVisiblePoint",
      "XC_kAXXCAttributeCenterPoint",    "XC_kAXXCAttributeIsUserInteractionEnabled"};
  return names;
}
constexpr std::int64_t firstAttributeNumber = 5001;

SceneDirectory scenes() {
  const char* home = std::getenv("HOME");
  return SceneDirectory(home ? home : ".");
}

bool alive(int pid) { return processExists(pid); }

// A scene counts only while its process runs, so one left behind by an application that has ended
// is ignored.
std::optional<Scene> liveScene(const SceneDirectory& directory, int pid) {
  if (!alive(pid)) return std::nullopt;
  return directory.read(pid);
}

/// The live scenes, the frontmost first, then from the newest pid down.
std::vector<Scene> liveScenes(const SceneDirectory& directory) {
  std::vector<Scene> out;
  auto front = directory.frontmost();
  if (front)
    if (auto scene = liveScene(directory, *front)) out.push_back(*scene);
  auto pids = directory.pids();
  // Walks the pids backwards, skipping the frontmost one already added; when there is no frontmost
  // application the comparison excludes nobody.
  for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid)
    if (*pid != front)
      if (auto scene = liveScene(directory, *pid)) out.push_back(*scene);
  return out;
}

/// The live scenes, the one the screen shows first; none on the home screen
/// or a sleeping display: what the frontmost application, hit tests and the
/// system-wide element see.
std::vector<Scene> shownScenes(const SceneDirectory& directory) {
  if (!directory.shown()) return {};
  return liveScenes(directory);
}

/// Reaching the app: its scene, or the error of its faults.
AXError reach(int pid, std::optional<Scene>& scene) {
  // The order sets what a caller experiences: a missing server fails at once, while an
  // unresponsive application first uses up its delay, blocking this thread, and then times out.
  // The scene may be filled in even when an error is returned, so callers must check the error
  // first.
  scene = liveScene(scenes(), pid);
  if (!scene || scene->faults.noServer) return kAXErrorServerNotFound;
  if (scene->faults.answerDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(scene->faults.answerDelayMs));
  if (scene->faults.notResponding) return kAXErrorIPCTimeout;
  return kAXErrorSuccess;
}

// A reference holds only kind, pid and id, never scene data; each call looks the element up again,
// so a reference can outlive the element it names.
AXUIElementRef ref(AXUIElement::Kind kind, int pid, std::uint64_t id) {
  return std::make_shared<const AXUIElement>(AXUIElement{kind, pid, id});
}

/// The scene element an element reference stands for.
const Element* elementOf(const Scene& scene, const AXUIElement& element) {
  // Application references carry id 0 and stand for the scene's root whatever their id.
  if (element.kind == AXUIElement::Kind::application) return &scene.root;
  return simplat::ax::find(scene.root, element.id);
}

// Calls that return an AXValue report failure by returning this object in place of the result.
// Codes other than the two named here all get the "no longer valid" text.
AXErrorObject errorFor(AXError error) {
  std::string text = error == kAXErrorIPCTimeout       ? "The application did not respond in time"
                     : error == kAXErrorServerNotFound ? "The application has no accessibility server"
                                                       : "The element is no longer valid";
  return AXErrorObject{"XCTDaemonErrorDomain", 2, text, error};
}

// The middle of the frame: x 10, y 20, width 100, height 40 gives (60, 40). An element without a
// frame has none.
std::optional<std::pair<double, double>> center(const Element& element) {
  if (!element.frame) return std::nullopt;
  return std::pair{element.frame->x + element.frame->width / 2, element.frame->y + element.frame->height / 2};
}

/// One attribute of an element by name; nil when it has none.
AXValue attribute(const Scene& scene, const Element& element, AXUIElement::Kind kind, const std::string& name) {
  const auto& names = attributeNames();
  // An unknown name yields the table's size, 14, which no case matches, so it ends as nil.
  auto index = std::find(names.begin(), names.end(), name) - names.begin();
  // Children of a translation object are translation objects too; for the other kinds they are
  // plain elements.
  auto childKind = kind == AXUIElement::Kind::translation ? kind : AXUIElement::Kind::element;
  switch (index) {
    case 0:
    case 1:
    case 6:
      return AXValue(element.type);
    case 2:
      return element.label ? AXValue(*element.label) : AXValue();
    case 3:
      // The integer test must come before the general number test, which also accepts integers and
      // would turn them into doubles. Arrays, objects and null give nil.
      if (element.value.is_string()) return AXValue(element.value.get<std::string>());
      if (element.value.is_boolean()) return AXValue(element.value.get<bool>());
      if (element.value.is_number_integer()) return AXValue(element.value.get<std::int64_t>());
      if (element.value.is_number()) return AXValue(element.value.get<double>());
      return {};
    case 4:
      return element.identifier ? AXValue(*element.identifier) : AXValue();
    case 5:
      if (!element.frame) return {};
      return AXValue(
          AXGeometryValue{3, element.frame->x, element.frame->y, element.frame->width, element.frame->height});
    case 7:
      return AXValue(element.traits);
    case 8: {
      AXArray children;
      for (const auto& child : element.children) children.push_back(ref(childKind, scene.pid, child.id));
      return AXValue(std::move(children));
    }
    case 9: {
      auto display = simplat::ax::displayOf(scene.root, element.id);
      return display ? AXValue(std::uint64_t{*display}) : AXValue();
    }
    case 10:
      return AXValue(element.visible);
    case 11:
    case 12: {
      // Both points are the frame's middle, but the visible point is nil for a hidden element
      // while the center point is still given.
      auto point = center(element);
      if (!point || (index == 11 && !element.visible)) return {};
      return AXValue(AXGeometryValue{1, point->first, point->second, 0, 0});
    }
    case 13:
      return AXValue(element.interaction);
    default:
      return {};
  }
}

// Builds one node and, by recursion, its whole subtree, reading the same attribute numbers at each
// level. Attributes without a value are left out, whereas the children entry is present even for a
// leaf, as an empty array.
AXValue snapshotNode(const Scene& scene, const Element& element, const AXUIElementRef& reference,
                     const std::vector<std::int64_t>& numbers) {
  AXDictionary attributes;
  for (auto number : numbers) {
    auto index = number - firstAttributeNumber;
    // Only 5001 to 5014 name attributes; other numbers are skipped without an error.
    if (index < 0 || index >= static_cast<std::int64_t>(attributeNames().size())) continue;
    const auto& name = attributeNames()[static_cast<std::size_t>(index)];
    // Children are nested under their own snapshot key, so they are not repeated as an attribute.
    if (name == "XC_kAXXCAttributeChildren") continue;
    auto value = attribute(scene, element, AXUIElement::Kind::element, name);
    if (!value.isNil()) attributes.emplace_back(AXValue(number), value);
  }
  AXArray children;
  for (const auto& child : element.children)
    children.push_back(snapshotNode(scene, child, ref(AXUIElement::Kind::element, scene.pid, child.id), numbers));
  return AXValue(AXDictionary{{AXValue("UIAccessibilitySnapshotKeyElement"), AXValue(reference)},
                              {AXValue("UIAccessibilitySnapshotKeyAttributes"), AXValue(std::move(attributes))},
                              {AXValue("UIAccessibilitySnapshotKeyChildren"), AXValue(std::move(children))}});
}

// --- observers ---

struct ObserverRegistry {
  std::mutex lock;
  // Weak, so registration does not keep an observer alive; whoever called observerCreate owns it.
  std::vector<std::weak_ptr<Observer>> observers;
};
ObserverRegistry& registry() {
  static ObserverRegistry shared;
  return shared;
}

// Gives the word the scene store understands; null marks an action performAction must refuse.
const char* actionWord(int action) {
  switch (action) {
    case Actions::press:
      return "press";
    case Actions::scrollUp:
      return "scroll-up";
    case Actions::scrollDown:
      return "scroll-down";
    case Actions::scrollLeft:
      return "scroll-left";
    case Actions::scrollRight:
      return "scroll-right";
    case Actions::scrollToVisible:
      return "scroll-to-visible";
    default:
      return nullptr;
  }
}

}  // namespace

struct Observer {
  int pid = 0;
  ObserverCallback callback;
  // Guards notifications and post, which notify() reads while other threads may add, replace or
  // remove them.
  std::mutex lock;
  std::vector<int> notifications;
  std::function<void(std::function<void()>)> post;
};

namespace {

// Works on copies: live observers are collected under the registry lock, then each one's post
// function is taken under its own lock, and post is called with neither held. Delivery may
// therefore call the observer functions, which take the same non-recursive mutexes, without
// deadlocking.
void notify(int notification, const AXUIElementRef& element, const AXValue& info) {
  std::vector<std::shared_ptr<Observer>> targets;
  {
    std::lock_guard guard(registry().lock);
    for (const auto& weak : registry().observers)
      if (auto observer = weak.lock()) targets.push_back(observer);
  }
  for (const auto& observer : targets) {
    std::function<void(std::function<void()>)> post;
    {
      std::lock_guard guard(observer->lock);
      if (std::find(observer->notifications.begin(), observer->notifications.end(), notification) ==
          observer->notifications.end())
        continue;
      post = observer->post;
    }
    // An observer with no delivery set yet, or one already removed, misses the notification;
    // nothing is kept for later.
    if (!post) continue;
    // The posted work may run much later; holding the observer weakly means one released in the
    // meantime is simply not called.
    std::weak_ptr<Observer> weak = observer;
    post([weak, notification, element, info] {
      if (auto alive = weak.lock()) alive->callback(notification, element, info);
    });
  }
}

}  // namespace

AXUIElementRef createSystemWide() { return ref(AXUIElement::Kind::systemWide, 0, 0); }

// Success with a null out means that nothing lies at the point, so callers must test both the
// error and the element.
AXError copyElementAtPosition(const AXUIElementRef& start, float x, float y, AXUIElementRef& out) {
  if (auto injected = injectedError("AXUIElementCopyElementAtPosition")) {
    out = nullptr;
    return injected;
  }
  raises("AXUIElementCopyElementAtPosition");
  out = nullptr;
  if (!start || start->kind == AXUIElement::Kind::translation) return kAXErrorIllegalArgument;
  std::vector<Scene> candidates;
  // A system-wide search sees only what the screen shows, frontmost first, while a search from an
  // element or application looks at its process's scene, shown or not.
  if (start->kind == AXUIElement::Kind::systemWide) {
    candidates = shownScenes(scenes());
  } else {
    std::optional<Scene> scene;
    if (auto error = reach(start->pid, scene)) return error;
    candidates.push_back(*scene);
  }
  for (const auto& scene : candidates) {
    auto hit = simplat::ax::hitTest(scene.root, x, y);
    if (!hit) continue;
    if (start->kind == AXUIElement::Kind::systemWide) {
      // Shown scenes were read without contacting their applications, so the one that was hit is
      // reached here for its delay and faults to apply, as reach() above did for a single process.
      std::optional<Scene> reached;
      if (auto error = reach(scene.pid, reached)) return error;
    }
    out = ref(AXUIElement::Kind::element, scene.pid, hit->id);
    return kAXErrorSuccess;
  }
  return kAXErrorSuccess;
}

// Reads the pid from the reference without contacting the process, so it also answers for an
// application that has ended. The system-wide element belongs to no process and is refused.
AXError getPid(const AXUIElementRef& element, int& pid) {
  if (auto injected = injectedError("AXUIElementGetPid")) return injected;
  if (!element || element->kind == AXUIElement::Kind::systemWide) return kAXErrorIllegalArgument;
  pid = element->pid;
  return kAXErrorSuccess;
}

AXError performAction(const AXUIElementRef& element, int action) {
  if (auto injected = injectedError("AXUIElementPerformAction")) return injected;
  if (!element || element->kind == AXUIElement::Kind::systemWide) return kAXErrorIllegalArgument;
  auto word = actionWord(action);
  // Tested before reaching the application, so an unknown action is refused without waiting out
  // its delay.
  if (!word) return kAXErrorActionUnsupported;
  std::optional<Scene> scene;
  if (auto error = reach(element->pid, scene)) return error;
  auto target = elementOf(*scene, *element);
  if (!target) return kAXErrorInvalidUIElement;
  if (scenes().perform(element->pid, target->id, word)) return kAXErrorSuccess;
  // When the scene does not carry out the action, a press counts as a failure and a scroll as
  // something the element does not support.
  return action == Actions::press ? kAXErrorFailure : kAXErrorActionUnsupported;
}

// Success means only that the question was put. The answer arrives as a quiescence notification
// whose "event" entry names the signal, for example "RunLoopIsIdle", and it is handed to the
// observers before this returns.
AXError performActionWithValue(const AXUIElementRef& element, int action) {
  if (auto injected = injectedError("AXUIElementPerformActionWithValue")) return injected;
  raises("AXUIElementPerformActionWithValue");
  if (!element || (action != Actions::runLoopIdle && action != Actions::animationsInactive))
    return kAXErrorActionUnsupported;
  std::optional<Scene> scene;
  if (auto error = reach(element->pid, scene)) return error;
  auto app = ref(AXUIElement::Kind::application, element->pid, 0);
  notify(quiescenceNotification, app,
         AXValue(AXDictionary{
             {AXValue("event"), AXValue(action == Actions::runLoopIdle ? "RunLoopIsIdle" : "AnimationsNonActive")}}));
  return kAXErrorSuccess;
}

AXError setAttributeValue(const AXUIElementRef& element, int attribute, const AXValue& value) {
  if (auto injected = injectedError("AXUIElementSetAttributeValue")) return injected;
  if (!element || element->kind == AXUIElement::Kind::systemWide) return kAXErrorIllegalArgument;
  // Only the value attribute can be written, and only with a string; both are checked before the
  // application is reached.
  if (attribute != valueAttribute || !value.isString()) return kAXErrorIllegalArgument;
  std::optional<Scene> scene;
  if (auto error = reach(element->pid, scene)) return error;
  auto target = elementOf(*scene, *element);
  if (!target) return kAXErrorInvalidUIElement;
  return scenes().setValue(element->pid, target->id, *value.get<std::string>()) ? kAXErrorSuccess
                                                                                : kAXErrorInvalidUIElement;
}

void settingsSharedInstance() { raises("sharedInstance"); }

void readSettingsGetter(const std::string& getter) { raiseWhenAsked(runtimeKnobsFile, getter); }

void initForRemoteAccess() { raises("initForRemoteAccess"); }

// Checks its arguments and keeps nothing: the delay in reach() does not depend on the seconds
// given here.
AXError setMessagingTimeout(const AXUIElementRef& element, float seconds) {
  if (auto injected = injectedError("AXUIElementSetMessagingTimeout")) return injected;
  return element && seconds > 0 ? kAXErrorSuccess : kAXErrorIllegalArgument;
}

bool automationEnabled() { return AXSettingsStore::current().read().automationEnabled; }

// Changes this one setting inside the store's update, leaving the others as they were read.
void setAutomationEnabled(bool enabled) {
  AXSettingsStore::current().update([&](AXSettingsStore::Settings& settings) { settings.automationEnabled = enabled; });
}

int valueGetType(const AXGeometryValue& value) { return value.type; }

// The caller must keep the observer in out, because the registry refers to it weakly. Nothing is
// delivered until both observerAddNotification and observerSetDelivery have been called.
AXError observerCreate(int pid, ObserverCallback callback, std::shared_ptr<Observer>& out) {
  raises("AXObserverCreate");
  out = nullptr;
  if (auto injected = injectedError("AXObserverCreate")) return injected;
  auto observer = std::make_shared<Observer>();
  observer->pid = pid;
  observer->callback = std::move(callback);
  std::lock_guard guard(registry().lock);
  // Each creation also clears the entries of observers that no longer exist, which keeps the
  // registry from growing.
  std::erase_if(registry().observers, [](const auto& weak) { return weak.expired(); });
  registry().observers.push_back(observer);
  out = observer;
  return kAXErrorSuccess;
}

AXError observerAddNotification(const std::shared_ptr<Observer>& observer, const AXUIElementRef& element,
                                int notification) {
  if (auto injected = injectedError("AXObserverAddNotification")) return injected;
  if (!observer || !element) return kAXErrorIllegalArgument;
  std::lock_guard guard(observer->lock);
  // Adding the same notification twice does not deliver it twice, since notify() only looks for
  // its presence.
  observer->notifications.push_back(notification);
  return kAXErrorSuccess;
}

void observerSetDelivery(const std::shared_ptr<Observer>& observer, std::function<void(std::function<void()>)> post) {
  std::lock_guard guard(observer->lock);
  observer->post = std::move(post);
}

void observerRemove(const std::shared_ptr<Observer>& observer) {
  raises("CFRunLoopRemoveSource");
  {
    // Silenced first, so a notify() that has already collected this observer finds nothing to
    // deliver. The two locks are taken one after the other, never nested, which rules out a
    // lock-order deadlock with notify().
    std::lock_guard guard(observer->lock);
    observer->post = nullptr;
    observer->notifications.clear();
  }
  std::lock_guard guard(registry().lock);
  std::erase_if(registry().observers, [&](const auto& weak) {
    auto alive = weak.lock();
    return !alive || alive == observer;
  });
}

// Gives either a dictionary or an error object, so callers must check which they hold. Names
// without a value are missing from the dictionary rather than mapped to nil.
AXValue attributesForElement(const AXUIElementRef& element, const std::vector<std::string>& names) {
  raises("attributesForElement:attributes:error:");
  if (!element || element->kind == AXUIElement::Kind::systemWide) return AXValue(errorFor(kAXErrorInvalidUIElement));
  std::optional<Scene> scene;
  if (auto error = reach(element->pid, scene)) return AXValue(errorFor(error));
  auto target = elementOf(*scene, *element);
  if (!target) return AXValue(errorFor(kAXErrorInvalidUIElement));
  AXDictionary out;
  for (const auto& name : names) {
    auto value = attribute(*scene, *target, element->kind, name);
    if (!value.isNil()) out.emplace_back(AXValue(name), value);
  }
  return AXValue(std::move(out));
}

// Keeps one entry per name, in the same order, with Null for an unknown one: the label name
// followed by an unknown name gives 5003 and Null.
AXArray attributeNumbersForNames(const std::vector<std::string>& names) {
  AXArray out;
  for (const auto& name : names) {
    auto found = std::find(attributeNames().begin(), attributeNames().end(), name);
    if (found == attributeNames().end())
      out.emplace_back(AXValue::Null{});
    else
      out.emplace_back(firstAttributeNumber + (found - attributeNames().begin()));
  }
  return out;
}

AXValue snapshotForElement(const AXUIElementRef& element, const AXValue& options) {
  if (!element || element->kind == AXUIElement::Kind::systemWide) return AXValue(errorFor(kAXErrorInvalidUIElement));
  std::optional<Scene> scene;
  if (auto error = reach(element->pid, scene)) return AXValue(errorFor(error));
  auto target = elementOf(*scene, *element);
  if (!target) return AXValue(errorFor(kAXErrorInvalidUIElement));
  // Takes the list attributeNumbersForNames produces and drops its Null entries, as they hold no
  // integer. Without an "attributes" option the list stays empty and the snapshot shows the bare
  // structure of the tree.
  std::vector<std::int64_t> numbers;
  if (auto list = options[AXValue("attributes")].array())
    for (const auto& number : *list)
      if (auto n = number.get<std::int64_t>()) numbers.push_back(*n);
  return snapshotNode(*scene, *target, element, numbers);
}

std::uint64_t elementTypeFromAutomationType(std::uint64_t automationType) { return automationType; }

// Uses all live scenes, not just the shown ones, so displays are listed even on the home screen. A
// display shared by several applications appears once, and the result is sorted by number.
std::vector<std::uint32_t> allDisplayIDs() {
  raises("allDisplayIDs");
  std::vector<std::uint32_t> out;
  for (const auto& scene : liveScenes(scenes()))
    for (const auto& display : scene.displays)
      if (std::find(out.begin(), out.end(), display.displayID) == out.end()) out.push_back(display.displayID);
  std::sort(out.begin(), out.end());
  return out;
}

// When several scenes name the display, the first live one decides, starting with the frontmost.
std::optional<std::string> uniqueIDForDisplay(std::uint32_t displayID) {
  for (const auto& scene : liveScenes(scenes()))
    for (const auto& display : scene.displays)
      if (display.displayID == displayID) return display.uniqueID;
  return std::nullopt;
}

AXUIElementRef frontmostApplication(std::uint32_t displayID) {
  raises("frontmostApplicationWithDisplayId:bridgeDelegateToken:");
  for (const auto& scene : shownScenes(scenes())) {
    // Display 0 matches any scene, giving the frontmost application; otherwise the first shown
    // scene having that display is chosen.
    bool onDisplay = displayID == 0 || std::any_of(scene.displays.begin(), scene.displays.end(),
                                                   [&](const auto& d) { return d.displayID == displayID; });
    if (onDisplay) return ref(AXUIElement::Kind::translation, scene.pid, scene.root.id);
  }
  return nullptr;
}

// Display 0 leaves the hit test unrestricted. A scene without a hit passes the search on to the
// next one, and null means that none had any.
AXUIElementRef objectAtPoint(double x, double y, std::uint32_t displayID) {
  raises("objectAtPoint:displayId:bridgeDelegateToken:");
  for (const auto& scene : shownScenes(scenes()))
    if (auto hit = simplat::ax::hitTest(scene.root, x, y, displayID ? std::optional(displayID) : std::nullopt))
      return ref(AXUIElement::Kind::translation, scene.pid, hit->id);
  return nullptr;
}

AXUIElementRef elementReference(const AXUIElementRef& element) {
  if (guestFaults().answersNil("XCAccessibilityElement", "AXUIElement")) return nullptr;
  return element;
}

// Translation objects and platform elements share pid and id, so converting changes only the kind
// and does not check that the element still exists.
AXUIElementRef platformElement(const AXUIElementRef& translation) {
  if (!translation || translation->kind != AXUIElement::Kind::translation) return nullptr;
  return ref(AXUIElement::Kind::element, translation->pid, translation->id);
}

AXUIElementRef translationObject(const AXUIElementRef& element) {
  if (!element || element->kind == AXUIElement::Kind::systemWide) return nullptr;
  // An application reference has id 0, but translation objects are found by id, so the root's real
  // id is read from the scene; this gives null once the process has ended.
  if (element->kind == AXUIElement::Kind::application) {
    auto scene = liveScene(scenes(), element->pid);
    return scene ? ref(AXUIElement::Kind::translation, element->pid, scene->root.id) : nullptr;
  }
  return ref(AXUIElement::Kind::translation, element->pid, element->id);
}

namespace {

struct TranslatorState {
  std::mutex lock;
  std::shared_ptr<TranslationTokenDelegate> delegate;
  // The delegate is used only while this is true, so the delegate and the flag can be set in
  // either order.
  bool delegateTokens = false;
  std::function<void(const TranslatorRequest&)> observer;
};

TranslatorState& translator() {
  static TranslatorState state;
  return state;
}

}  // namespace

bool sharediOSInstance() {
  raises("sharediOSInstance");
  return !guestFaults().answersNil("AXPTranslator", "sharediOSInstance");
}

void setBridgeTokenDelegate(std::shared_ptr<TranslationTokenDelegate> delegate) {
  raises("setBridgeTokenDelegate:");
  std::lock_guard guard(translator().lock);
  translator().delegate = std::move(delegate);
}

void setSupportsDelegateTokens(bool supported) {
  std::lock_guard guard(translator().lock);
  translator().delegateTokens = supported;
}

void setTranslatorRequestObserver(std::function<void(const TranslatorRequest&)> observer) {
  std::lock_guard guard(translator().lock);
  translator().observer = std::move(observer);
}

AXValue translatorAttributes(const AXUIElementRef& translation, const std::vector<std::int64_t>& numbers) {
  TranslatorRequest request{translation, numbers, std::nullopt};
  std::shared_ptr<TranslationTokenDelegate> delegate;
  {
    // The delegate is copied out and called after the lock is released, because its callback may
    // end in processTranslatorRequest, which takes the same lock.
    std::lock_guard guard(translator().lock);
    if (translator().delegateTokens) delegate = translator().delegate;
  }
  if (!delegate) return processTranslatorRequest(request);
  auto callback = delegate->bridgeCallback("axbridge");
  // A delegate that gives no callback for the token makes the result nil; there is no falling back
  // to the direct path.
  return callback ? callback(request) : AXValue();
}

AXValue processTranslatorRequest(const TranslatorRequest& request) {
  std::function<void(const TranslatorRequest&)> observer;
  {
    std::lock_guard guard(translator().lock);
    observer = translator().observer;
  }
  // Called before any check, so the observer also sees requests that then fail, and outside the
  // lock, so it may call the setters.
  if (observer) observer(request);
  const auto& translation = request.translation;
  const auto& numbers = request.attributes;
  if (!translation || translation->kind != AXUIElement::Kind::translation) return {};
  std::optional<Scene> scene;
  // Unlike attributesForElement, this path returns nil for an unreachable application or a missing
  // element and carries no error with it.
  if (reach(translation->pid, scene)) return {};
  auto target = simplat::ax::find(scene->root, translation->id);
  if (!target) return {};
  auto rectangle = [](const simplat::ax::Frame& f) {
    return AXValue(AXDictionary{{AXValue("X"), AXValue(f.x)},
                                {AXValue("Y"), AXValue(f.y)},
                                {AXValue("Width"), AXValue(f.width)},
                                {AXValue("Height"), AXValue(f.height)}});
  };
  AXDictionary out;
  auto kind = AXUIElement::Kind::translation;
  // These numbers are the translator's own, not the 5001 series. An unknown number, or one whose
  // value is missing, is left out, so the result may have fewer entries than were asked for.
  for (auto number : numbers) {
    AXValue value;
    switch (number) {
      case 8:
        value = attribute(*scene, *target, kind, "XC_kAXXCAttributeChildren");
        break;
      case 21:
        if (target->frame) value = rectangle(*target->frame);
        break;
      case 25:
        value = attribute(*scene, *target, kind, "XC_kAXXCAttributeIdentifier");
        break;
      case 27:
        value = AXValue(target->enabled);
        break;
      case 32:
        value = AXValue(target->visible);
        break;
      case 33:
        value = attribute(*scene, *target, kind, "XC_kAXXCAttributeLabel");
        break;
      case 45:
        if (target->role) value = AXValue(*target->role);
        break;
      case 51:
        if (target->subrole) value = AXValue(*target->subrole);
        break;
      case 53:
        value = attribute(*scene, *target, kind, "XC_kAXXCAttributeValue");
        break;
      case 77:
        value = AXValue(target->traits);
        break;
      case 112:
        // Given only for a visible element with a frame, the same condition attribute() sets for
        // the visible point.
        if (auto point = center(*target); point && target->visible)
          value = AXValue(AXDictionary{{AXValue("X"), AXValue(point->first)}, {AXValue("Y"), AXValue(point->second)}});
        break;
      case 128:
        // Packs the pid into the upper 32 bits above the element id, so equal ids in two
        // applications stay distinct: pid 2 with id 5 gives 8589934597.
        value = AXValue((static_cast<std::uint64_t>(scene->pid) << 32) | target->id);
        break;
      default:
        break;
    }
    if (!value.isNil()) out.emplace_back(AXValue(number), value);
  }
  return AXValue(std::move(out));
}

// Answers false for any element without contacting its application.
bool nativePress(const AXUIElementRef&) { return false; }

}  // namespace VenmoorPlatform::AX

// The live runtime over the simulated private frameworks. Frameworks are
// opened by path and their classes, methods and functions found by name
// (Venmoor/platform/AXRegistry.hpp), each checked before use, so a missing
// one fails only what needs it with a text naming it.
//
// Every call that reaches an application is bounded: the runtime asks the
// app with a 5-second reply time-out, but a stuck server can still hold a
// call forever, so each such call runs on a worker and is given up after the
// time-out plus a margin, answering "not responding". The worker is left to
// finish on its own; what it holds is shared with it, never borrowed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Venmoor/Runtime/QZAXRuntime.hpp"
#include "Venmoor/platform/AXFrameworks.hpp"
#include "Venmoor/platform/AXRegistry.hpp"
#include "Venmoor/platform/AXSettingsStore.hpp"
#include "Venmoor/platform/Dispatch.hpp"
#include "Venmoor/platform/RunLoop.hpp"
#include "Venmoor/platform/RunningBoard.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

namespace AX = VenmoorPlatform::AX;
namespace Registry = VenmoorPlatform::AXRegistry;
namespace RB = VenmoorPlatform::RunningBoard;
using VenmoorPlatform::AXArray;
using VenmoorPlatform::AXDictionary;
using VenmoorPlatform::AXUIElement;

namespace {

/// How long past the messaging time-out a call may take before it counts
/// as not responding.
constexpr double callMarginSeconds = 1.0;

/// Runs `work` on a worker; `timedOut` when it has not returned within the
/// messaging time-out plus the margin. What the work raised is raised again
/// here, on the calling thread.
template <class T>
T bounded(std::function<T()> work, T timedOut) {
  // Held by a shared pointer in both the caller and the worker, so a worker that returns after the
  // caller gave up still writes to live memory; the last of the two to let go frees it.
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::optional<T> result;
    std::exception_ptr raised;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    std::optional<T> value;
    std::exception_ptr raised;
    try {
      // Runs without the lock. The waiting thread has to take the lock again before wait_for can
      // return, so work done under it would hold up the time-out as well.
      value = work();
    } catch (...) {
      raised = std::current_exception();
    }
    // Result, exception and finished are set in one locked step, so a caller that sees finished
    // also sees the other two complete.
    std::lock_guard guard(shared->lock);
    shared->result = std::move(value);
    shared->raised = raised;
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock guard(shared->lock);
  // A messaging time-out of 5 s and the margin of 1.0 give a limit of 6 s, counted from the start
  // of the wait.
  auto limit = std::chrono::duration<double>(QZAXMessagingTimeoutSeconds + callMarginSeconds);
  // The predicate covers a worker that finished before the wait began, and wake-ups without a
  // notification.
  if (!shared->done.wait_for(guard, limit, [&] { return shared->finished; })) {
    VenmoorPlatform::systemLog("[AccessibilityService] an accessibility call did not return within " +
                               std::to_string(static_cast<int>(QZAXMessagingTimeoutSeconds + callMarginSeconds)) +
                               " s; the application counts as not responding");
    return timedOut;
  }
  // Has to be tested before the result is taken, because result is empty when the work raised.
  if (shared->raised) std::rethrow_exception(shared->raised);
  return std::move(*shared->result);
}

// The error a timed-out read or snapshot answers with. It comes out of bounded as an ordinary
// answer, so the code after the call handles it on the same path as an error from the application.
AXErrorObject timeoutError() {
  return AXErrorObject{"XCTDaemonErrorDomain", 2, "The application did not respond in time", AX::kAXErrorIPCTimeout};
}

// False for null as well as for a translation object, so one test covers both before an element is
// handed to a platform call.
bool isElementReference(const AXUIElementRef& element) {
  return element && element->kind != AXUIElement::Kind::translation;
}

// The index is the setting number, 0 to 4, and must stay in step with settingField and
// settingNotificationSymbol. 5 and above give the unknown text instead of reading past the array.
const char* settingUnavailable(unsigned setting) {
  static const char* texts[] = {
      "Reduce Motion is unavailable on this runtime", "Reduce Transparency is unavailable on this runtime",
      "Button Shapes is unavailable on this runtime", "VoiceOver is unavailable on this runtime",
      "Increase Contrast is unavailable on this runtime"};
  return setting < 5 ? texts[setting] : "Unknown device setting";
}

struct SettingBinding {
  const char* getter;
  const char* setter;
};
// Covers settings 0 to 2 only; callers test setting <= 2 before indexing. VoiceOver and Increase
// Contrast are checked by exported symbols instead.
const SettingBinding settingBindings[] = {{"reduceMotionEnabled", "setReduceMotionEnabled:"},
                                          {"enhanceBackgroundContrastEnabled", "setEnhanceBackgroundContrastEnabled:"},
                                          {"buttonShapesEnabled", "setButtonShapesEnabled:"}};

// Gives a reference so that setEnabled can compare and then store through the same mapping. The
// default branch takes 4 and also any unknown number, so callers sort those out first.
bool& settingField(VenmoorPlatform::AXSettingsStore::Settings& settings, unsigned setting) {
  switch (setting) {
    case 0:
      return settings.reduceMotion;
    case 1:
      return settings.enhanceBackgroundContrast;
    case 2:
      return settings.buttonShapes;
    case 3:
      return settings.voiceOver;
    default:
      return settings.darkenSystemColors;
  }
}

/// The Darwin notification names the library exports per setting.
const char* settingNotificationSymbol(unsigned setting) {
  switch (setting) {
    case 0:
      return "kAXSReduceMotionChangedNotification";
    case 1:
      return "kAXSEnhanceBackgroundContrastChangedNotification";
    case 2:
      return "kAXSButtonShapesEnabledNotification";
    case 4:
      return "kAXSDarkenSystemColorsEnabledNotification";
    // Setting 3 and unknown numbers have no name, which monitorDeviceSettings reports as having no
    // observation binding.
    default:
      return nullptr;
  }
}

// The self-service client type (-1: none) and the nesting of self-service
// calls. Set by the requesting thread, read by the translator's callbacks
// on the worker that makes the translator call.
std::atomic<std::int64_t> selfServiceClientType{-1};
std::atomic<int> selfServiceDepth{0};
constexpr int selfServiceDepthBound = 500;

/// The translator's bridge-token delegate: every token answers with the
/// self-service callback.
class QZAXWindowServerDelegate final : public AX::TranslationTokenDelegate {
 public:
  BridgeCallback bridgeCallback(const std::string&) override { return QZAXSelfServiceCallback; }
};

}  // namespace

// Runs the block on the calling thread unless that is the main run loop's, and otherwise on a
// global queue while the main thread waits. Either way the block has ended, or was never started,
// when this returns.
void QZAXBridgeRunOffMainQueue(const std::function<void()>& block) {
  if (&VenmoorPlatform::RunLoop::current() != &VenmoorPlatform::RunLoop::main()) return block();
  struct Shared {
    VenmoorPlatform::Semaphore done;
    std::exception_ptr raised;
  };
  auto shared = std::make_shared<Shared>();
  try {
    // Capturing block by reference is possible only because the wait below does not return until
    // the block has run.
    VenmoorPlatform::dispatchGlobalAsync([shared, &block] {
      try {
        block();
      } catch (...) {
        shared->raised = std::current_exception();
      }
      shared->done.signal();
    });
  } catch (const std::system_error&) {
    // The block has not run and nothing is raised. Callers notice by a result that is still unset,
    // as in hitTestAtPoint and windowServerFrontmostOnDisplay.
    return;  // the queue took no work
  }
  shared->done.wait();
  if (shared->raised) std::rethrow_exception(shared->raised);
}

// Publishes the client type for the callbacks made during block. 0 is stored as -1, so that no
// client type is put on the requests.
void QZAXBridgeWithSelfServiceClientType(unsigned clientType, const std::function<void()>& block) {
  struct Reset {
    // Runs when block returns and when it raises, so the next translator call does not inherit
    // this type.
    ~Reset() { selfServiceClientType = -1; }
  } reset;
  selfServiceClientType = clientType == 0 ? -1 : static_cast<std::int64_t>(clientType);
  block();
}

AXValue QZAXSelfServiceCallback(AX::TranslatorRequest& request) {
  // At a depth of 500 the test still lets the call in and the depth becomes 501; the next nested
  // call then gets an empty answer. This ends a translator that keeps calling itself through the
  // callback. One counter serves all threads.
  if (selfServiceDepth.load() > selfServiceDepthBound) return {};
  ++selfServiceDepth;
  // Declared after the increment, so the early return above, which added nothing, also takes
  // nothing off.
  struct Leave {
    ~Leave() { --selfServiceDepth; }
  } leave;
  auto clientType = selfServiceClientType.load();
  if (clientType >= 0 && Registry::respondsTo("AXPTranslatorRequest", "setClientType:", false))
    request.clientType = static_cast<std::uint64_t>(clientType);
  if (!Registry::respondsTo("AXPTranslator", "processTranslatorRequest:", false)) return {};
  try {
    return AX::processTranslatorRequest(request);
  } catch (const std::exception&) {
    // A raise is answered as an empty value, the same as a missing method, so that it does not
    // travel into the translator that made the callback.
    return {};
  }
}

/// The Darwin notification of a setting's changes, and its post.
std::string QZAXSettingNotificationName(unsigned setting);
void QZAXPostSettingChange(unsigned setting);

// Listens for quiescence and application notifications through one observer and passes them to the
// handler as reports. Observer callbacks hold State weakly, so one that arrives after the monitor
// is gone finds nothing and returns. After invalidate() the monitor cannot be started again.
class QZAXLiveQuiescenceMonitor : public QZAXQuiescenceMonitor {
 public:
  // Each failing step writes reason and returns with ok_ still false, so ok() has to be asked
  // before a new monitor is used.
  QZAXLiveQuiescenceMonitor(QZAXQuiescenceHandler handler, std::string& reason) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    auto systemWide = AX::createSystemWide();
    if (!systemWide) {
      reason = "AXUIElementCreateSystemWide returned NULL";
      return;
    }
    std::weak_ptr<State> weak = state_;
    auto created = AX::observerCreate(
        0,
        [weak](int notification, const AXUIElementRef& element, const AXValue& info) {
          if (auto state = weak.lock()) deliver(*state, notification, element, info);
        },
        observer_);
    if (created || !observer_) {
      reason = "AXObserverCreate failed with " + QZAXErrorDescription(created);
      return;
    }
    // Both notifications are registered on the system-wide element. If one fails, the observer
    // already made is removed by the destructor when the caller drops the monitor.
    for (int notification : {AX::quiescenceNotification, AX::applicationNotification}) {
      if (auto error = AX::observerAddNotification(observer_, systemWide, notification)) {
        reason = "AXObserverAddNotification(" + std::to_string(notification) + ") failed with " +
                 QZAXErrorDescription(error);
        return;
      }
    }
    {
      std::lock_guard guard(state_->lock);
      // Reports are posted to the loop of the thread that builds the monitor, so that thread has
      // to run its loop for the handler to be called.
      state_->loop = &VenmoorPlatform::RunLoop::current();
    }
    // A report still in flight after invalidate() finds no loop to post to.
    AX::observerSetDelivery(observer_, [weak](std::function<void()> work) {
      auto state = weak.lock();
      if (!state) return;
      // Held while posting, so invalidate() cannot clear the loop between the test and its use.
      std::lock_guard guard(state->lock);
      if (state->loop) state->loop->perform(std::move(work));
    });
    ok_ = true;
  }
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  ~QZAXLiveQuiescenceMonitor() override {
    try {
      invalidate();
    } catch (const std::exception&) {
      // Whatever the removal raised was the caller's to see; it is gone now.
    }
  }
  bool ok() const { return ok_; }

  QZAXWriteOutcome requestSignal(unsigned long signal, const AXUIElementRef& application) override {
    // invalidate() moves observer_ away, which makes this the test for an ended monitor.
    if (!observer_) return QZAXWriteOutcome::makeFailed("the quiescence monitor has been invalidated");
    // Signal 0 maps to run-loop idle and 1 to inactive animations. Any other number gives 0, which
    // the next test takes as having no action.
    int action = signal == 0 ? AX::Actions::runLoopIdle : signal == 1 ? AX::Actions::animationsInactive : 0;
    if (!action)
      return QZAXWriteOutcome::makeFailed("no AX runtime identifier for quiescence signal " + std::to_string(signal));
    if (!isElementReference(application))
      return QZAXWriteOutcome::makeFailed("the element has no AXUIElement to monitor");
    auto error = bounded<AX::AXError>([application, action] { return AX::performActionWithValue(application, action); },
                                      AX::kAXErrorIPCTimeout);
    return QZAXWriteOutcome::outcomeForWriteError(error);
  }

  // May be called more than once: observer_ is empty after the first call and the removal is
  // skipped. Handler and loop are cleared first, so reports that arrive during the removal are
  // dropped.
  void invalidate() override {
    {
      std::lock_guard guard(state_->lock);
      state_->handler = nullptr;
      state_->loop = nullptr;
    }
    // Invalidated even when the removal raises.
    if (auto observer = std::move(observer_)) AX::observerRemove(observer);
  }

 private:
  struct State {
    std::mutex lock;
    QZAXQuiescenceHandler handler;
    VenmoorPlatform::RunLoop* loop = nullptr;
  };

  // Translates one notification to a report and a pid. Unknown notifications and unknown event
  // texts end without calling the handler.
  static void deliver(State& state, int notification, const AXUIElementRef& element, const AXValue& info) {
    QZAXQuiescenceHandler handler;
    {
      std::lock_guard guard(state.lock);
      // The handler is copied out and called without the lock, so it can itself call invalidate(),
      // which takes the same mutex.
      handler = state.handler;
    }
    if (!handler) return;
    std::optional<QZAXQuiescenceReport> report;
    if (notification == AX::quiescenceNotification) {
      auto event = info[AXValue("event")];
      if (auto text = event.get<std::string>()) {
        if (*text == "RunLoopIsIdle") report = QZAXQuiescenceReport::runLoopIdle;
        if (*text == "AnimationsNonActive") report = QZAXQuiescenceReport::animationsInactive;
        if (*text == "TouchEventsCompleted") report = QZAXQuiescenceReport::touchesCompleted;
      }
    } else if (notification == AX::applicationNotification) {
      report = QZAXQuiescenceReport::applicationChanged;
    }
    if (!report) return;
    // An application change carries its pid in the info dictionary; for the other reports the
    // element is asked. The pid stays 0 when no owner can be read.
    std::int32_t pid = 0;
    if (*report == QZAXQuiescenceReport::applicationChanged) {
      if (auto number = info[AXValue("pid")].doubleValue()) pid = static_cast<std::int32_t>(*number);
    } else if (element) {
      int owner = 0;
      if (AX::getPid(element, owner) == 0) pid = owner;
    }
    handler(*report, pid);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<AX::Observer> observer_;
  bool ok_ = false;
};

// Has no data members; what is kept between calls sits in function-local statics. The usual path
// of a request is to check the names it needs, make the call through bounded and turn the error or
// answer into an outcome.
class QZAXLiveRuntime : public QZAXRuntime {
 public:
  QZAXDisplayInventoryOutcome displayInventory() override {
    using O = QZAXDisplayInventoryOutcome;
    const std::string manager = "XCTAutomationSupport.XCTDisplayManager";
    if (!Registry::hasClass(manager) || !Registry::respondsTo(manager, "allDisplayIDs", true) ||
        !Registry::respondsTo(manager, "uniqueIDForDisplayWithID:", true))
      return {O::unavailable, {}, "Accessibility display inventory is unavailable"};
    // Compared as types without offsets: "@20@0:8I16" is checked as "@@:I".
    for (auto [selector, assumed] :
         {std::pair{"allDisplayIDs", "@16@0:8"}, {"uniqueIDForDisplayWithID:", "@20@0:8I16"}})
      if (auto mismatch = signatureMismatch(manager, selector, true, assumed)) return {O::unavailable, {}, *mismatch};
    auto ids = AX::allDisplayIDs();
    // Accepts at most 32 displays. An empty list passes and gives an available inventory without
    // displays.
    if (ids.size() >= 33) return {O::failed, {}, "Invalid accessibility display inventory"};
    std::vector<QZAXDisplayIdentity> displays;
    for (auto id : ids) {
      bool seen = false;
      for (const auto& d : displays) seen = seen || d.displayID == id;
      // One bad entry fails the whole inventory instead of leaving that display out, so a caller
      // does not work with a partial list.
      if (id == 0 || seen) return {O::failed, {}, "Invalid or duplicate accessibility display ID"};
      auto unique = AX::uniqueIDForDisplay(id);
      bool uniqueSeen = false;
      for (const auto& d : displays) uniqueSeen = uniqueSeen || (unique && d.uniqueID == *unique);
      // Accepts an identity of 1 to 1024 bytes that no earlier display has; uniqueSeen can be true
      // only when unique holds a value.
      if (!unique || unique->empty() || unique->size() > 1024 || uniqueSeen)
        return {O::failed, {}, "Invalid or duplicate accessibility display identity"};
      displays.push_back({*unique, id});
    }
    return {O::available, displays, std::nullopt};
  }

  AXUIElementRef applicationElementForProcessIdentifier(std::int32_t pid) override {
    if (!Registry::respondsTo("XCAccessibilityElement", "elementWithProcessIdentifier:", true)) return nullptr;
    // Built from the pid alone. The application is not asked, so a result does not show that the
    // process exists.
    return std::make_shared<const AXUIElement>(AXUIElement{AXUIElement::Kind::application, pid, 0});
  }

  QZAXReadOutcome readAttributes(const std::vector<std::string>& names, const AXUIElementRef& element) override {
    auto target = element;
    if (!isElementReference(target)) {
      // A translation object of the semantic strategy becomes a platform element first.
      target = Registry::hasClass("AXPTranslationObject") &&
                       Registry::respondsTo("AXPTranslator_iOS", "createPlatformElementFromTranslationObject:", false)
                   ? AX::platformElement(element)
                   : nullptr;
      if (!target)
        return QZAXReadOutcome::makeFailed(QZAXMakeError(
            "QZAXRuntime", 1, "Could not convert a semantic accessibility element for attribute reading"));
    }
    auto answer =
        bounded<AXValue>([target, names] { return AX::attributesForElement(target, names); }, AXValue(timeoutError()));
    // A dictionary is the success case. Otherwise an error object is looked for, the timed-out one
    // included; anything else is reported as "no answer" with code 1.
    if (auto attributes = answer.dictionary()) return QZAXReadOutcome::makeRead(*attributes);
    auto error = answer.get<AXErrorObject>();
    return QZAXReadOutcome::failureForAttributeError(error ? *error
                                                           : QZAXMakeError("XCTDaemonErrorDomain", 1, "no answer"));
  }

  std::int32_t owningProcessIdentifierOfElement(const AXUIElementRef& element) override {
    return isElementReference(element) ? owningProcessIdentifierForSnapshotElement(AXValue(element)) : 0;
  }

  std::uint64_t elementTypeForAutomationType(std::uint64_t automationType) override {
    return Registry::hasSymbol("XCTElementTypeFromAXAutomationType") ? AX::elementTypeFromAutomationType(automationType)
                                                                     : 0;
  }

  AXValue snapshotOfElement(const AXUIElementRef& element, const std::vector<std::string>& names,
                            QZAXNamesByNumber& namesByNumber, std::optional<AXErrorObject>& error) override {
    if (!isElementReference(element)) {
      error = QZAXMakeError("QZAXBridgeSnapshot", 2, "the element carries no AXUIElement to snapshot");
      return {};
    }
    return snapshotOfReference(element, names, namesByNumber, error);
  }

  std::int32_t owningProcessIdentifierForSnapshotElement(const AXValue& reference) override {
    auto element = reference.get<AXUIElementRef>();
    if (!element || !isElementReference(*element) || !Registry::hasSymbol("AXUIElementGetPid") ||
        !Registry::hasSymbol("AXUIElementGetTypeID"))
      return 0;
    int pid = 0;
    return AX::getPid(*element, pid) == 0 ? pid : 0;
  }

  AXValue snapshotOfSnapshotElement(const AXValue& reference, const std::vector<std::string>& names,
                                    QZAXNamesByNumber& namesByNumber, std::optional<AXErrorObject>& error) override {
    auto element = reference.get<AXUIElementRef>();
    if (!element || !*element) {
      error = QZAXMakeError("QZAXBridgeSnapshot", 2, "the snapshot node carries no element to snapshot");
      return {};
    }
    return snapshotOfReference(*element, names, namesByNumber, error);
  }

  // The last argument is the type number that AX::valueGetType has to answer, 3 for a rectangle
  // and 1 for a point, so a point is not read as a rectangle.
  bool getRect(AXGeometryValue& rect, const AXValue& value) override { return geometry(rect, value, 3); }
  bool getPoint(AXGeometryValue& point, const AXValue& value) override { return geometry(point, value, 1); }

  // Starts at the system-wide element for a pid of 0 or below, and otherwise at the application's
  // own element. The element found is then asked for its owner, which the hit reports.
  QZAXHitTestOutcome hitTestAtPoint(double x, double y, std::int32_t pid) override {
    AXUIElementRef start;
    if (pid <= 0) {
      start = AX::createSystemWide();
      if (!start) return QZAXHitTestOutcome::makeFailed("AXUIElementCreateSystemWide returned NULL");
    } else {
      auto application = applicationElementForProcessIdentifier(pid);
      if (!application) return QZAXHitTestOutcome::makeFailed("no application element for pid " + std::to_string(pid));
      start = AX::elementReference(application);
      if (!start) return QZAXHitTestOutcome::makeFailed("no AXUIElement for pid " + std::to_string(pid));
    }
    // Error and element travel back together by value. An output parameter into this frame would
    // not survive a time-out, because the worker can still write after the caller has left.
    struct Lookup {
      AX::AXError error;
      AXUIElementRef element;
    };
    auto lookup = bounded<Lookup>(
        [start, x, y] {
          Lookup out{0, nullptr};
          out.error = AX::copyElementAtPosition(start, static_cast<float>(x), static_cast<float>(y), out.element);
          return out;
        },
        Lookup{AX::kAXErrorIPCTimeout, nullptr});
    // An outcome here is final; without one, the lookup is taken as having found an element and
    // its owner is resolved below.
    if (auto outcome = QZAXHitTestOutcome::outcomeForHitTestError(lookup.error, lookup.element != nullptr))
      return *outcome;
    int owner = 0;
    auto error = AX::getPid(lookup.element, owner);
    // When the owner cannot be read, the pid asked for stands in: with pid 42 and a failing getPid
    // the hit is reported for 42, while with pid 0 there is nothing to fall back on and the test
    // fails. An owner that differs from pid is reported as it is.
    if (error) {
      if (pid <= 0)
        return QZAXHitTestOutcome::makeFailed("could not resolve the owning pid of the hit element: " +
                                              QZAXErrorDescription(error));
      owner = pid;
    } else if (owner <= 0) {
      if (pid <= 0) return QZAXHitTestOutcome::makeFailed("the hit element reported no pid");
      owner = pid;
    }
    if (!Registry::respondsTo("XCAccessibilityElement", "elementWithAXUIElement:", true))
      return QZAXHitTestOutcome::makeFailed("failed to read the hit element");
    return QZAXHitTestOutcome::makeHit(lookup.element, owner);
  }

  QZAXHitTestOutcome hitTestAtPoint(double x, double y, std::int32_t pid, std::uint32_t displayID,
                                    unsigned clientType) override {
    std::optional<QZAXHitTestOutcome> outcome;
    QZAXBridgeRunOffMainQueue([&] { outcome = displayHitTest(x, y, pid, displayID, clientType); });
    if (!outcome) return QZAXHitTestOutcome::makeFailed("Display hit testing did not return an outcome");
    return *outcome;
  }

  QZAXHitTestOutcome displayHitTest(double x, double y, std::int32_t pid, std::uint32_t displayID,
                                    unsigned clientType) {
    std::string failure;
    // failure has text only when the translator is unavailable. If only a selector is missing it
    // stays empty, and the general text is used.
    if (!translatorAvailable(failure) ||
        !Registry::respondsTo("AXPTranslator", "objectAtPoint:displayId:bridgeDelegateToken:", false) ||
        !Registry::respondsTo("AXPTranslator_iOS", "createPlatformElementFromTranslationObject:", false))
      return QZAXHitTestOutcome::makeFailed(
          failure.empty() ? "Display-specific accessibility hit testing is unavailable" : failure);
    AXUIElementRef object;
    // Set around the lookup, because translator callbacks read the client type while objectAtPoint
    // runs on the worker.
    QZAXBridgeWithSelfServiceClientType(clientType, [&] {
      object = bounded<AXUIElementRef>([=] { return AX::objectAtPoint(x, y, displayID); }, nullptr);
    });
    // Null means that nothing was hit; a call given up after the limit gives null as well.
    if (!object) return QZAXHitTestOutcome::make(QZAXHitTestOutcome::empty);
    if (object->pid < 1) return QZAXHitTestOutcome::makeFailed("Display hit test returned no owning process");
    // With a pid given, a hit on another application counts as nothing hit: asked for 42, an
    // object of 50 answers empty. A pid of 0 or below accepts any owner.
    if (pid >= 1 && object->pid != pid) return QZAXHitTestOutcome::make(QZAXHitTestOutcome::empty);
    auto element = AX::platformElement(object);
    if (!element) return QZAXHitTestOutcome::makeFailed("Could not create the display hit element");
    if (!Registry::respondsTo("XCAccessibilityElement", "elementWithAXUIElement:", true))
      return QZAXHitTestOutcome::makeFailed("Could not wrap the display hit element");
    return QZAXHitTestOutcome::makeHit(element, object->pid);
  }

  QZAXWriteOutcome performAction(unsigned long action, const AXUIElementRef& element) override {
    // Indexed by action, 0 to 5, so the order must match the action numbers callers pass; only 0,
    // the press, has a fallback.
    static const int numbers[] = {AX::Actions::press,      AX::Actions::scrollUp,    AX::Actions::scrollDown,
                                  AX::Actions::scrollLeft, AX::Actions::scrollRight, AX::Actions::scrollToVisible};
    if (action > 5)
      return QZAXWriteOutcome::makeFailed("no AX runtime identifier for action " + std::to_string(action));
    if (!isElementReference(element)) return QZAXWriteOutcome::makeFailed("the element has no AXUIElement to act on");
    int number = numbers[action];
    auto error =
        bounded<AX::AXError>([element, number] { return AX::performAction(element, number); }, AX::kAXErrorIPCTimeout);
    if (action != 0) return QZAXWriteOutcome::outcomeForWriteError(error);
    // The fallback is passed as a function so that it runs only if outcomeForPressError calls it.
    // It needs both elementWithAXUIElement: and press, and its text tells which of them is
    // missing.
    return QZAXWriteOutcome::outcomeForPressError(error, [&] {
      auto refused = QZAXErrorDescription(-25200);
      if (!Registry::respondsTo("AXElement", "elementWithAXUIElement:", true))
        return QZAXWriteOutcome::makeFailed("AXPress was refused with " + refused +
                                            ", and this runtime has no native element activation API");
      if (!Registry::respondsTo("AXElement", "press", false))
        return QZAXWriteOutcome::makeFailed("AXPress was refused with " + refused +
                                            ", and the element has no native press operation");
      if (AX::nativePress(element)) return QZAXWriteOutcome::make(QZAXWriteOutcome::written);
      return QZAXWriteOutcome::makeFailed(
          "AXPress was refused with " + refused +
          ", and native activation could not activate the element or tap its visible point");
    });
  }

  QZAXWriteOutcome setValue(const std::string& value, const AXUIElementRef& element) override {
    if (!isElementReference(element)) return QZAXWriteOutcome::makeFailed("the element has no AXUIElement to write to");
    auto error = bounded<AX::AXError>(
        [element, value] { return AX::setAttributeValue(element, AX::valueAttribute, AXValue(value)); },
        AX::kAXErrorIPCTimeout);
    return QZAXWriteOutcome::outcomeForWriteError(error);
  }

  QZAXFrontmostOutcome windowServerFrontmost() override { return windowServerFrontmostOnDisplay(0); }

  QZAXFrontmostOutcome windowServerFrontmostOnDisplay(std::uint32_t displayID) override {
    std::optional<QZAXFrontmostOutcome> outcome;
    QZAXBridgeRunOffMainQueue([&] { outcome = windowServerFrontmostNow(displayID); });
    if (!outcome)
      return QZAXFrontmostOutcome::make(QZAXFrontmostOutcome::unresolved, "window-server frontmost resolution failed");
    return *outcome;
  }

  // Each check has its own text, so an unresolved outcome tells how far the resolution got:
  // translator, method, object or pid.
  QZAXFrontmostOutcome windowServerFrontmostNow(std::uint32_t displayID) {
    using O = QZAXFrontmostOutcome;
    std::string failure;
    if (!translatorAvailable(failure)) return O::make(O::unresolved, failure);
    if (!Registry::respondsTo("AXPTranslator", "frontmostApplicationWithDisplayId:bridgeDelegateToken:", false))
      return O::make(O::unresolved, "AXPTranslator does not respond to frontmostApplicationWithDisplayId:");
    auto object = AX::frontmostApplication(displayID);
    if (!object || !Registry::respondsTo("AXPTranslationObject", "pid", false))
      return O::make(O::unresolved, "window-server frontmost returned no application object");
    if (object->pid < 1)
      return O::make(O::unresolved, "window-server frontmost returned no pid (" + std::to_string(object->pid) + ")");
    return O::makeResolved(object->pid);
  }

  QZAXFrontmostOutcome runningBoardFrontmost() override {
    using O = QZAXFrontmostOutcome;
    // Opened here on demand, since making the runtime opens only three other frameworks; the class
    // checks that follow depend on it.
    Registry::openFramework(Registry::runningBoardPath);
    if (!Registry::hasClass("RBSProcessPredicate") || !Registry::hasClass("RBSProcessState") ||
        !Registry::respondsTo("RBSProcessState", "statesForPredicate:withDescriptor:error:", true))
      return O::make(O::unresolved, "RunningBoardServices unavailable — is RunningBoardServices loaded?");
    // The descriptor asks for every value and the visibility endowment;
    // without it the query reports no endowments. A configuration that
    // raises leaves the descriptor as far as it got.
    std::optional<RB::StateDescriptor> descriptor;
    if (Registry::hasClass("RBSProcessStateDescriptor") &&
        Registry::respondsTo("RBSProcessStateDescriptor", "descriptor", true)) {
      descriptor.emplace();
      try {
        if (Registry::respondsTo("RBSProcessStateDescriptor", "setValues:", false))
          RB::setValues(*descriptor, ~std::uint64_t{0});
        if (Registry::respondsTo("RBSProcessStateDescriptor", "setEndowmentNamespaces:", false))
          RB::setEndowmentNamespaces(*descriptor, {RB::visibilityEndowment});
      } catch (const std::exception&) {}
    }
    std::optional<std::string> error;
    auto states = RB::launchServicesProcessStates(descriptor, error);
    if (!states)
      return O::make(O::unresolved,
                     "RunningBoard process-state query failed: " + error.value_or("(no states returned)"));
    // The process holding the on-screen visibility endowment is the frontmost app.
    bool handlesAnswerPid = Registry::respondsTo("RBSProcessHandle", "pid", false);
    for (const auto& state : *states) {
      const auto& namespaces = state.endowmentNamespaces;
      if (std::find(namespaces.begin(), namespaces.end(), RB::visibilityEndowment) != namespaces.end() &&
          handlesAnswerPid && state.pid > 0)
        return O::makeResolved(state.pid);
    }
    return O::make(O::unresolved, "no launch-services process holds the on-screen visibility endowment");
  }

  AXValue translatorAttributes(const std::vector<std::int64_t>& numbers, const AXUIElementRef& element,
                               unsigned clientType) override {
    if (numbers.empty() || !element) return {};
    std::string failure;
    if (!translatorAvailable(failure) || !Registry::hasClass("AXPTranslatorRequest")) return {};
    // The translator works on its own objects, so an element reference is converted first and a
    // translation object is used as it is.
    auto object = isElementReference(element) ? AX::translationObject(element) : element;
    if (!object) return {};
    AXValue answer;
    // The nesting matters: leave the main queue first, then set the client type, then make the
    // bounded call, so that the type is in place while the worker runs. If the block is not run,
    // answer stays nil.
    QZAXBridgeRunOffMainQueue([&] {
      QZAXBridgeWithSelfServiceClientType(clientType, [&] {
        answer = bounded<AXValue>([object, numbers] { return AX::translatorAttributes(object, numbers); }, AXValue());
      });
    });
    return answer;
  }

  bool automationModeEnabled() override {
    return Registry::hasSymbol("_AXSAutomationEnabled") && AX::automationEnabled();
  }

  bool setAutomationModeEnabled(bool enabled) override {
    Registry::openFramework(Registry::utilitiesPath);
    if (Registry::respondsTo("AXSettings", "sharedInstance", true) &&
        Registry::respondsTo("AXSettings", "setAutomationEnabled:", false))
      AX::setAutomationEnabled(enabled);
    // Answers the mode as read back, not the value asked for. Without a settings object nothing is
    // written and the caller sees the mode in force.
    return automationModeEnabled();
  }

  QZAXDeviceSettingMonitorOutcome monitorDeviceSettings(const std::vector<unsigned>& settings,
                                                        std::function<void()> handler) override;
  QZAXDeviceSettingOutcome enabledStateForDeviceSetting(unsigned setting) override;
  QZAXDeviceSettingOutcome setEnabled(bool enabled, unsigned setting) override;
  /// Whether there is a settings object (AXSettings' shared instance);
  /// what taking it raises is the caller's, not part of a read or write.
  bool deviceAccessibilitySettings() {
    if (!Registry::respondsTo("AXSettings", "sharedInstance", true)) return false;
    AX::settingsSharedInstance();
    return true;
  }

  std::shared_ptr<QZAXQuiescenceMonitor> quiescenceMonitor(QZAXQuiescenceHandler handler,
                                                           std::string& reason) override {
    for (auto name : {"AXUIElementPerformActionWithValue", "AXObserverCreate", "AXObserverAddNotification",
                      "AXObserverGetRunLoopSource"})
      if (!Registry::hasSymbol(name)) {
        reason = "AXObserverCreate/AddNotification/GetRunLoopSource/AXUIElementPerformActionWithValue unavailable";
        return nullptr;
      }
    // A monitor that is not ok is destroyed on return, which removes an observer it had already
    // made; the text is in reason by then.
    auto monitor = std::make_shared<QZAXLiveQuiescenceMonitor>(std::move(handler), reason);
    if (!monitor->ok()) return nullptr;
    return monitor;
  }

  static std::optional<std::string> signatureMismatch(const std::string& className, const std::string& selector,
                                                      bool classMethod, const std::string& assumed);

 private:
  // Common end of both snapshot calls. A failure is told by nil and an error whose code names the
  // step: 1 for the snapshot method, 3 for the helper functions, 4 for the name conversion; the
  // callers use 2 for a missing element.
  AXValue snapshotOfReference(const AXUIElementRef& element, const std::vector<std::string>& names,
                              QZAXNamesByNumber& namesByNumber, std::optional<AXErrorObject>& error) {
    if (!Registry::respondsTo("XCTAccessibilityFramework", "userTestingSnapshotForElement:options:error:", false)) {
      error =
          QZAXMakeError("QZAXBridgeSnapshot", 1,
                        "this runtime's XCTAccessibilityFramework has no userTestingSnapshotForElement:options:error:");
      return {};
    }
    if (!Registry::hasSymbol("XCTDefaultSnapshotParameters") ||
        !Registry::hasSymbol("XCAXAccessibilityAttributesForStringAttributes")) {
      error = QZAXMakeError(
          "QZAXBridgeSnapshot", 3,
          "this runtime has no XCTDefaultSnapshotParameters/XCAXAccessibilityAttributesForStringAttributes");
      return {};
    }
    auto numbers = AX::attributeNumbersForNames(names);
    // Names and numbers are paired by position, so lists of different length cannot be matched.
    if (numbers.size() != names.size()) {
      error =
          QZAXMakeError("QZAXBridgeSnapshot", 4, "the attribute name conversion answered a list of a different length");
      return {};
    }
    namesByNumber.clear();
    // With names A and B answered as 7 and 9, the map holds A under 7 and B under 9. An entry that
    // is no integer gets no name but still goes into the options. If two names share a number, the
    // later one is kept.
    for (std::size_t i = 0; i < numbers.size(); ++i)
      if (auto number = numbers[i].get<std::int64_t>()) namesByNumber[*number] = names[i];
    AXValue options(AXDictionary{{AXValue("attributes"), AXValue(numbers)}});
    auto snapshot = bounded<AXValue>([element, options] { return AX::snapshotForElement(element, options); },
                                     AXValue(timeoutError()));
    if (auto failure = snapshot.get<AXErrorObject>()) {
      error = *failure;
      return {};
    }
    return snapshot;
  }

  bool geometry(AXGeometryValue& out, const AXValue& value, int type) {
    auto box = value.get<AXGeometryValue>();
    if (!box || !Registry::hasSymbol("AXValueGetType") || !Registry::hasSymbol("AXValueGetValue")) return false;
    if (AX::valueGetType(*box) != type) return false;
    out = *box;
    return true;
  }

  /// The shared translator, set up once per process; the set-up text when
  /// there is none ("AXPTranslator setup failed" when the set-up kept no
  /// text either: its shared instance raised).
  static bool translatorAvailable(std::string& failure) {
    // Three results are possible: an empty text for a working translator, a text for a failed
    // step, and nothing when taking the shared instance raised. The static is initialised once,
    // with other threads waiting, and a failure is not tried again.
    static const std::optional<std::string> setup = []() -> std::optional<std::string> {
      Registry::openFramework(Registry::translationPath);
      if (!Registry::hasClass("AXPTranslator") || !Registry::respondsTo("AXPTranslator", "sharediOSInstance", true))
        return std::string("AXPTranslator unavailable — is AccessibilityPlatformTranslation loaded?");
      try {
        if (!AX::sharediOSInstance()) return std::string("AXPTranslator sharediOSInstance was nil");
      } catch (const std::exception& raised) {
        VenmoorPlatform::systemLog("[AccessibilityService] answering a request raised: " +
                                   VenmoorPlatform::exceptionReason(raised));
        return std::nullopt;
      }
      if (!Registry::respondsTo("AXPTranslator", "setBridgeTokenDelegate:", false))
        return std::string("failed to wire the AXPTranslator bridge delegate");
      // A wiring that raises keeps no translator; its reason is the set-up text.
      try {
        AX::setBridgeTokenDelegate(std::make_shared<QZAXWindowServerDelegate>());
        AX::setSupportsDelegateTokens(true);
      } catch (const std::exception& raised) {
        auto reason = VenmoorPlatform::exceptionReason(raised);
        return reason.empty() ? std::string("failed to wire the AXPTranslator bridge delegate") : reason;
      }
      return std::string();
    }();
    // On success failure becomes empty, which displayHitTest relies on to choose its text.
    failure = setup ? *setup : "AXPTranslator setup failed";
    return setup && setup->empty();
  }
};

// Answers nothing when the signature fits and otherwise a sentence that begins with the method,
// such as "+[AXSettings sharedInstance]". It tells an absent class, an absent method, an empty
// encoding and a real difference apart.
std::optional<std::string> QZAXLiveRuntime::signatureMismatch(const std::string& className, const std::string& selector,
                                                              bool classMethod, const std::string& assumed) {
  auto label = std::string(classMethod ? "+" : "-") + "[" + className + " " + selector + "]";
  if (!Registry::hasClass(className)) return label + " cannot be checked: " + className + " is not in the runtime";
  auto encoding = Registry::typeEncoding(className, selector, classMethod);
  if (!encoding) return label + " is not in the runtime";
  if (encoding->empty()) return label + " has no type encoding";
  auto actual = QZAXTypesOnly(*encoding), expected = QZAXTypesOnly(assumed);
  if (actual != expected) return label + " is " + actual + " but " + expected + " was assumed";
  return std::nullopt;
}

// Drops the digits outside brackets, which are frame sizes and offsets and depend on the platform,
// and keeps those inside, which belong to the type. "@24@0:8[4i]16" becomes "@@:[4i]".
std::string QZAXTypesOnly(const std::string& encoding) {
  std::string out;
  int depth = 0;
  for (char c : encoding) {
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (depth == 0 && c >= '0' && c <= '9') continue;
    out += c;
  }
  return out;
}

std::vector<std::string> QZAXSignatureWarnings() {
  struct Assumed {
    const char* className;
    bool classMethod;
    const char* selector;
    const char* encoding;
  };
  // Written without offsets, since QZAXTypesOnly strips them from the runtime's encodings as well
  // before comparing.
  static const Assumed assumed[] = {
      {"AXElement", true, "elementWithAXUIElement:", "@@:^{__AXUIElement=}"},
      {"AXElement", false, "press", "B@:"},
      {"XCTAccessibilityFramework", false, "initForRemoteAccess", "@@:"},
      {"XCTAccessibilityFramework", false, "attributesForElement:attributes:error:", "@@:@@^@"},
      {"XCAccessibilityElement", true, "elementWithProcessIdentifier:", "@@:i"},
      {"XCAccessibilityElement", true, "elementWithAXUIElement:", "@@:^{__AXUIElement=}"},
      {"XCAccessibilityElement", false, "AXUIElement", "^{__AXUIElement=}@:"},
      {"AXSettings", true, "sharedInstance", "@@:"},
      {"AXSettings", false, "reduceMotionEnabled", "B@:"},
      {"AXSettings", false, "setReduceMotionEnabled:", "v@:B"},
      {"AXSettings", false, "buttonShapesEnabled", "B@:"},
      {"AXSettings", false, "setButtonShapesEnabled:", "v@:B"},
      {"AXSettings", false, "enhanceBackgroundContrastEnabled", "B@:"},
      {"AXSettings", false, "setEnhanceBackgroundContrastEnabled:", "v@:B"},
      {"AXPTranslator", true, "sharediOSInstance", "@@:"},
      {"AXPTranslator", false, "frontmostApplicationWithDisplayId:bridgeDelegateToken:", "@@:I@"},
      {"AXPTranslator", false, "objectAtPoint:displayId:bridgeDelegateToken:", "@@:{CGPoint=dd}I@"},
      {"AXPTranslator_iOS", false, "createPlatformElementFromTranslationObject:", "^{__AXUIElement=}@:@"},
      {"AXPTranslator", false, "processTranslatorRequest:", "@@:@"},
      {"AXPTranslator", false, "setBridgeTokenDelegate:", "v@:@"},
      {"AXPTranslator_iOS", false, "translationObjectFromPlatformElement:", "@@:^{__AXUIElement=}"},
      {"AXPTranslationObject", false, "pid", "i@:"},
      {"AXPTranslatorRequest", true, "requestWithTranslation:", "@@:@"},
      {"AXPTranslatorRequest", false, "setRequestType:", "v@:Q"},
      {"AXPTranslatorRequest", false, "setAttributeType:", "v@:Q"},
      {"AXPTranslatorRequest", false, "setClientType:", "v@:Q"},
      {"AXPTranslatorRequest", false, "setParameters:", "v@:@"},
      {"AXPTranslatorResponse", false, "resultData", "@@:"},
      {"RBSProcessPredicate", true, "predicateMatchingLaunchServicesProcesses", "@@:"},
      {"RBSProcessState", true, "statesForPredicate:withDescriptor:error:", "@@:@@o^@"},
      {"RBSProcessState", false, "endowmentNamespaces", "@@:"},
      {"RBSProcessState", false, "process", "@@:"},
      {"RBSProcessStateDescriptor", true, "descriptor", "@@:"},
      {"RBSProcessStateDescriptor", false, "setValues:", "v@:Q"},
      {"RBSProcessStateDescriptor", false, "setEndowmentNamespaces:", "v@:@"},
      {"RBSProcessHandle", false, "pid", "i@:"},
  };
  for (auto path : {Registry::axRuntimePath, Registry::automationSupportPath, Registry::utilitiesPath,
                    Registry::translationPath, Registry::runningBoardPath})
    Registry::openFramework(path);
  std::vector<std::string> warnings;
  for (const auto& a : assumed)
    if (auto text = QZAXLiveRuntime::signatureMismatch(a.className, a.selector, a.classMethod, a.encoding))
      warnings.push_back(*text);
  const std::string manager = "XCTAutomationSupport.XCTDisplayManager";
  // This class is checked only when it exists, so a system without it adds no warning, unlike an
  // absent class in the table. The two encodings repeat those in displayInventory and have to
  // change with them.
  if (Registry::hasClass(manager)) {
    if (auto text = QZAXLiveRuntime::signatureMismatch(manager, "allDisplayIDs", true, "@16@0:8"))
      warnings.push_back(*text);
    if (auto text = QZAXLiveRuntime::signatureMismatch(manager, "uniqueIDForDisplayWithID:", true, "@20@0:8I16"))
      warnings.push_back(*text);
  }
  return warnings;
}

namespace {

// With the warnings a and b, reason R becomes "R (also: a; b)"; without warnings it stays R.
std::string setupFailure(const std::string& reason) {
  auto warnings = QZAXSignatureWarnings();
  if (warnings.empty()) return reason;
  std::string joined;
  for (const auto& warning : warnings) joined += (joined.empty() ? "" : "; ") + warning;
  return reason + " (also: " + joined + ")";
}

}  // namespace

// Builds the runtime only when its basic classes and functions are there, and otherwise answers
// null with the text in failure. Frameworks are opened first, because the checks look for names
// that those frameworks bring. Parts used by single requests, such as the translator, are left to
// those requests.
std::shared_ptr<QZAXRuntime> QZAXMakeLiveRuntime(std::string& failure) {
  for (auto path : {Registry::axRuntimePath, Registry::automationSupportPath, Registry::utilitiesPath})
    Registry::openFramework(path);
  if (!Registry::hasClass("XCTAccessibilityFramework")) {
    failure = setupFailure("XCTAccessibilityFramework unavailable — is XCTAutomationSupport loaded?");
    return nullptr;
  }
  if (!Registry::respondsTo("XCTAccessibilityFramework", "initForRemoteAccess", false)) {
    failure = setupFailure("initForRemoteAccess returned nil");
    return nullptr;
  }
  AX::initForRemoteAccess();
  if (!Registry::hasClass("XCAccessibilityElement")) {
    failure = setupFailure("XCAccessibilityElement unavailable");
    return nullptr;
  }
  for (auto name : {"AXUIElementCreateSystemWide", "AXUIElementCopyElementAtPosition", "AXUIElementGetPid",
                    "AXUIElementPerformAction", "AXUIElementSetAttributeValue", "AXUIElementSetMessagingTimeout"})
    if (!Registry::hasSymbol(name)) {
      failure =
          "AXUIElementCreateSystemWide/CopyElementAtPosition/GetPid/PerformAction/SetAttributeValue/"
          "SetMessagingTimeout unavailable";
      return nullptr;
    }
  auto systemWide = AX::createSystemWide();
  if (!systemWide) {
    failure = "could not create a system-wide element to configure the AX reply timeout";
    return nullptr;
  }
  // The reply time-out set here is the one bounded adds its margin to, so a slow application
  // normally ends the call with the platform's own time-out before the worker is given up.
  if (auto error = AX::setMessagingTimeout(systemWide, static_cast<float>(QZAXMessagingTimeoutSeconds))) {
    failure = "could not configure the AX reply timeout: " + QZAXErrorDescription(error);
    return nullptr;
  }
  return std::make_shared<QZAXLiveRuntime>();
}

// --- device settings ---

/// Calls the handler on every post of one of the names until invalidated.
std::shared_ptr<QZAXDeviceSettingMonitor> QZAXMakeDarwinSettingMonitor(std::vector<std::string> names,
                                                                       std::function<void()> handler);

QZAXDeviceSettingOutcome QZAXLiveRuntime::enabledStateForDeviceSetting(unsigned setting) {
  using O = QZAXDeviceSettingOutcome;
  // Asked before the try, so what the shared instance raises goes to the caller and is not turned
  // into a failed outcome. For settings 3 and above it is not asked at all.
  bool settingsObject = setting <= 2 && deviceAccessibilitySettings();
  try {
    auto settings = VenmoorPlatform::AXSettingsStore::current().read();
    if (setting <= 2) {
      if (!settingsObject || !Registry::respondsTo("AXSettings", settingBindings[setting].getter, false))
        return {false, O::unavailable, settingUnavailable(setting)};
      // The getter's value is not used, as the answer comes from settings; but what it raises
      // lands in the handler below and gives a failed outcome.
      AX::readSettingsGetter(settingBindings[setting].getter);
      return {settingField(settings, setting), O::resolved, std::nullopt};
    }
    if (setting == 3) {
      if (!Registry::hasSymbol("_AXSVoiceOverTouchEnabled")) return {false, O::unavailable, settingUnavailable(3)};
      return {settings.voiceOver, O::resolved, std::nullopt};
    }
    if (setting == 4) {
      // The library is opened at the first request for setting 4 and the result kept, so a failed
      // opening is not tried again.
      static const bool opened = Registry::openFramework(Registry::libAccessibilityPath);
      if (!opened || !Registry::hasSymbol("_AXDarkenSystemColorsGlobal"))
        return {false, O::unavailable, settingUnavailable(4)};
      return {settings.darkenSystemColors, O::resolved, std::nullopt};
    }
    return {false, O::unavailable, "Unknown device setting"};
  } catch (const std::exception& error) {
    auto reason = VenmoorPlatform::exceptionReason(error);
    return {false, O::failed, reason.empty() ? "Device setting read raised an exception" : reason};
  }
}

// Writes one setting to the store, posts the change and answers with a fresh read instead of
// echoing the argument. Settings 0 to 2 need the getter as well as the setter, because that read
// uses it.
QZAXDeviceSettingOutcome QZAXLiveRuntime::setEnabled(bool enabled, unsigned setting) {
  using O = QZAXDeviceSettingOutcome;
  bool settingsObject = setting <= 2 && deviceAccessibilitySettings();
  try {
    auto store = VenmoorPlatform::AXSettingsStore::current();
    if (setting <= 2) {
      if (!settingsObject || !Registry::respondsTo("AXSettings", settingBindings[setting].getter, false) ||
          !Registry::respondsTo("AXSettings", settingBindings[setting].setter, false))
        return {false, O::unavailable, settingUnavailable(setting)};
    } else if (setting == 3) {
      if (!Registry::hasSymbol("_AXSVoiceOverTouchEnabled") || !Registry::hasSymbol("_AXSVoiceOverTouchSetEnabled"))
        return {false, O::unavailable, settingUnavailable(3)};
    } else {
      // Increase Contrast has a read binding only.
      return {false, O::unavailable, "Unknown device setting"};
    }
    bool changed = false;
    store.update([&](VenmoorPlatform::AXSettingsStore::Settings& settings) {
      // Compared and stored inside one update, so both work on the same settings. Storing the
      // value a setting already has leaves changed false and posts nothing.
      changed = settingField(settings, setting) != enabled;
      settingField(settings, setting) = enabled;
    });
    // Posted after the store is written, so a listener that reads at once finds the new value.
    // Setting 3 has no notification name and is left out.
    if (changed && setting != 3) QZAXPostSettingChange(setting);
    return enabledStateForDeviceSetting(setting);
  } catch (const std::exception& error) {
    auto reason = VenmoorPlatform::exceptionReason(error);
    return {false, O::failed, reason.empty() ? "Device setting write raised an exception" : reason};
  }
}

// The request is all or nothing: with settings 0 and 3, the 3 has no notification and no monitor
// is made, not even for 0. The symbols are checked before the monitor is built.
QZAXDeviceSettingMonitorOutcome QZAXLiveRuntime::monitorDeviceSettings(const std::vector<unsigned>& settings,
                                                                       std::function<void()> handler) {
  using O = QZAXDeviceSettingMonitorOutcome;
  static const bool opened = Registry::openFramework(Registry::libAccessibilityPath);
  std::vector<std::string> names;
  for (auto setting : settings) {
    auto symbol = setting <= 4 ? settingNotificationSymbol(setting) : nullptr;
    if (!symbol) return {O::unavailable, nullptr, "This device setting has no observation binding"};
    if (!opened || !Registry::hasSymbol(symbol))
      return {O::unavailable, nullptr, "Device setting notifications are unavailable on this runtime"};
    names.push_back(QZAXSettingNotificationName(setting));
  }
  return {O::resolved, QZAXMakeDarwinSettingMonitor(names, std::move(handler)), std::nullopt};
}

}  // namespace VenmoorRuntime

// The translator-backed element against a small scene of a device: writes
// reach the scene through the platform element, reads come back with the
// attributes a read plan asks for, the request's registration follows the
// element through searches and closes; the preferred match of a search.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"
#include "QZSimulatorAX/translation/AccessibilityElement.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "SceneTranslator.hpp"
#include "platform/ax/AXScene.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using QZControlCore::errorOf;
using simplat::ax::Effect;
using simplat::ax::Element;

// Ties the stored scene, the frontmost application and the translation objects together; all of
// them must use the same process id.
constexpr int appPID = 5151;

Element sceneElement(std::uint64_t id, std::string label, simplat::ax::Frame frame, std::int64_t role) {
  Element e;
  e.id = id;
  e.label = std::move(label);
  e.frame = frame;
  e.role = role;
  return e;
}

/// A counter with a button (press and a custom "Reset"), a page that only
/// scrolls, a switch, a generic element and the count.
simplat::ax::Scene counterScene() {
  // The ids are fixed points for the tests: effects name their target by id, and element() and
  // label() look elements up by them. The order of the children is the order in which a serialised
  // read returns them.
  simplat::ax::Scene scene;
  scene.pid = appPID;
  scene.root = sceneElement(1, "Counter", {0, 0, 390, 844}, 1);
  auto button = sceneElement(2, "Increment", {20, 100, 120, 44}, 2);
  button.traits = 1;
  // Both effects of the button target element 6. An increment raises the number in its label,
  // "Count: 0" to "Count: 1", while a set stores a value and leaves the label alone. The part
  // after "custom:" is the name the element exposes.
  button.actions["press"] = {Effect{Effect::Kind::increment, 6, nullptr}};
  button.actions["custom:Reset"] = {Effect{Effect::Kind::set, 6, "reset"}};
  auto page = sceneElement(3, "Page", {0, 200, 390, 300}, 10);
  // The page has actions but no press, so a refused tap has something to list. Its effects target
  // the page itself and leave the count untouched.
  page.actions["scroll-up"] = {Effect{Effect::Kind::increment, 3, nullptr}};
  page.actions["scroll-down"] = {Effect{Effect::Kind::increment, 3, nullptr}};
  auto toggle = sceneElement(4, "Wi-Fi", {20, 520, 60, 30}, 3);
  toggle.subrole = 3;
  auto generic = sceneElement(5, "Spacer", {0, 560, 390, 10}, 4);
  auto count = sceneElement(6, "Count: 0", {20, 600, 200, 40}, 14);
  // Bits 6 and 1 read back as StaticText and Link; the button's traits value of 1 is bit 0,
  // Button.
  count.traits = (1ull << 6) | (1ull << 1);
  scene.root.children = {button, page, toggle, generic, count};
  return scene;
}

using testing::SceneTranslator;

// Stands in for the platform element where a scene cannot produce the situation, such as two
// actions of one name or a refused press. It records calls and changes no scene.
class FakePlatformElement final : public AXWritableElement {
 public:
  std::vector<std::string> actions, customActions;
  // The answer given to a press or custom action. A refused call is recorded too, so the record
  // shows what was attempted, not what worked.
  bool succeeds = true;
  std::vector<std::string> performed;
  std::vector<std::string> axCustomActionNames() override { return customActions; }
  std::vector<std::string> axActionNames() override { return actions; }
  void axSetBridgeDelegateToken(const std::optional<std::string>&) override {}
  bool axPerformPress() override {
    performed.push_back("press");
    return succeeds;
  }
  bool axPerformCustomAction(const std::string& name) override {
    performed.push_back(name);
    return succeeds;
  }
  void axScroll(AccessibilityScrollDirection) override {}
  void axSetValue(const std::optional<std::string>&) override {}
};

class TranslatedElement : public ::testing::Test {
 protected:
  // The process id and the test name keep the scene directories of parallel runs and of different
  // tests apart.
  std::string data = (fs::temp_directory_path() / ("translated-element-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                         .string();
  std::shared_ptr<AXSceneTranslationTransport> transport;
  std::shared_ptr<SceneTranslator> translator;
  std::shared_ptr<AXTranslationDispatcher> dispatcher;
  std::shared_ptr<AXTranslationRequest> request;

  void SetUp() override {
    fs::create_directories(data);
    simplat::ax::SceneDirectory scenes(data);
    // The scene is stored and made frontmost because the request below asks for the frontmost
    // application; that is how the root handle leads to this process.
    scenes.write(counterScene());
    scenes.setFrontmost(appPID);
    transport = std::make_shared<AXSceneTranslationTransport>(data, AXTranslationTransportKind::coreSimulator);
    // Kept as a member so that a test can set a replacement after the dispatcher has been built
    // around it.
    translator = std::make_shared<SceneTranslator>(transport);
    dispatcher = std::make_shared<AXTranslationDispatcher>(translator);
    request = std::make_shared<AXTranslationRequest>();
    request->kind = AXTranslationRequest::FrontmostApplication{};
    // registered() looks the request up by this exact text.
    request->token = "token-7";
    request->transport = transport;
    request->timing = {2, 10};
  }
  void TearDown() override { fs::remove_all(data); }

  std::unique_ptr<AccessibilityElement> root() {
    return std::make_unique<AccessibilityElement>(dispatcher->rootHandle(request), request, dispatcher,
                                                  std::weak_ptr<QZSimulatorControl::Simulator>());
  }
  /// An element of the scene by object id, sharing the root's request.
  std::unique_ptr<AccessibilityElement> element(std::uint64_t id) {
    // This path does not go through rootHandle, so the translator and the registration are set by
    // hand. The id is not checked here, which lets a test ask for an element the scene does not
    // have.
    request->translator = translator;
    dispatcher->registerRequest(request);
    return std::make_unique<AccessibilityElement>(std::make_shared<AXTranslationObject>(appPID, id), request,
                                                  dispatcher, std::weak_ptr<QZSimulatorControl::Simulator>());
  }
  std::optional<std::string> label(std::uint64_t id) {
    // Reads the stored scene afresh on each call, so it sees what a write really left there. The
    // scene and the id must exist, since neither result is checked.
    auto scene = simplat::ax::SceneDirectory(data).read(appPID);
    return simplat::ax::find(scene->root, id)->label;
  }
  bool registered() const { return dispatcher->request("token-7") != nullptr; }
};

// One element serves several writes in a row, so a successful write must not close it.
TEST_F(TranslatedElement, WritesReachTheSceneThroughThePlatformElement) {
  auto button = element(2);
  button->tap();
  EXPECT_EQ(label(6), "Count: 1");
  button->tap();
  EXPECT_EQ(label(6), "Count: 2");
  auto value = [&] { return simplat::ax::find(simplat::ax::SceneDirectory(data).read(appPID)->root, 6)->value; };
  button->performCustomAction("Reset");
  EXPECT_EQ(value(), "reset");
  // Setting a value needs no listed action: element 6 has none and still takes it.
  element(6)->setValue("42");
  EXPECT_EQ(value(), "42");
}

// The page lists its scroll actions in name order and the spacer an empty list. "reset" fails
// against "Reset" because names are compared with their case. Id 99 is not in the scene and gets
// the message about a missing element, not one about unsupported presses.
TEST_F(TranslatedElement, WritesThatTheElementCannotDoFailWithTheirTexts) {
  struct Case {
    std::uint64_t id;
    std::function<void(AccessibilityElement&)> write;
    std::string error;
  };
  std::vector<Case> cases{
      {3, [](AccessibilityElement& e) { e.tap(); },
       "Element does not support pressing. Supported: [AXScrollDownByPage, AXScrollUpByPage]"},
      {5, [](AccessibilityElement& e) { e.tap(); }, "Element does not support pressing. Supported: []"},
      {2, [](AccessibilityElement& e) { e.performCustomAction("reset"); },
       "Element does not expose custom action 'reset'. Supported: [Reset]"},
      {99, [](AccessibilityElement& e) { e.tap(); },
       "The simulator's accessibility service no longer has this element"},
  };
  for (const auto& c : cases) {
    auto target = element(c.id);
    EXPECT_EQ(errorOf([&] { c.write(*target); }), c.error) << c.id;
    EXPECT_FALSE(target->isClosed()) << "a failed write leaves the element open";
  }
  // None of the refused writes may have reached the scene on its way to the error.
  EXPECT_EQ(label(6), "Count: 0");
}

// The types are Objective-C encodings: B and c for a boolean, v for void, @ for an object, q for a
// 64-bit integer. A method runs only if it returns a boolean or nothing and takes at most one
// further argument, which must be an object.
TEST(CustomActionInvocation, HandlersAnswerAndMethodsRunOnlyWithASignatureTheRuntimeCanCall) {
  struct Case {
    const char* what;
    std::string returns;
    std::vector<std::string> arguments;  // after the receiver and the selector
    // What the method itself would return. For void it is false while the report is true, which
    // proves that the answer is ignored there.
    bool methodAnswer;
    // The reported field is the result of the invocation, and called tells whether the method ran
    // at all. Both are needed to tell a method that refused from one that was never called.
    bool reported, called;
  };
  std::vector<Case> cases{
      {"boolean, no argument", "B", {}, true, true, true},
      {"boolean that refuses", "B", {}, false, false, true},
      {"char as boolean", "c", {}, true, true, true},
      {"void reports success", "v", {}, false, true, true},
      {"the action as its argument", "B", {"@"}, true, true, true},
      {"an integer argument", "B", {"q"}, true, false, false},
      {"two arguments", "v", {"@", "@"}, true, false, false},
      {"an object returned", "@", {}, true, false, false},
      {"an encoding cut at a zero byte", std::string("v\0@", 3), {}, true, true, true},
  };
  for (const auto& c : cases) {
    bool called = false, passed = false;
    AXPlatformCustomAction action;
    action.name = "Share";
    action.hasTarget = true;
    action.selector = "share:";
    action.targetResponds = action.classHasMethod = true;
    action.returnType = c.returns;
    // Receiver and selector come first in a method's argument types, so a signature without own
    // arguments still has these two.
    action.argumentTypes = {"@", ":"};
    action.argumentTypes.insert(action.argumentTypes.end(), c.arguments.begin(), c.arguments.end());
    action.call = [&](bool passesAction) {
      called = true;
      passed = passesAction;
      return c.methodAnswer;
    };
    EXPECT_EQ(invokeAccessibilityCustomAction(action), c.reported) << c.what;
    EXPECT_EQ(called, c.called) << c.what;
    // The action is handed over only when the method declares a parameter for it. The row with two
    // arguments expects false as well, because its method is never called.
    EXPECT_EQ(passed, c.called && !c.arguments.empty()) << c.what;
    // Everything else stays as it was, so a target that does not respond is enough to stop even a
    // signature that was accepted above.
    action.targetResponds = false;
    called = false;
    EXPECT_FALSE(invokeAccessibilityCustomAction(action)) << c.what;
    EXPECT_FALSE(called) << c.what;
  }
  AXPlatformCustomAction handled;
  // A handler's own answer is passed on: having run is not enough to count as success.
  handled.handler = [] { return false; };
  EXPECT_FALSE(invokeAccessibilityCustomAction(handled));
  EXPECT_FALSE(invokeAccessibilityCustomAction(AXPlatformCustomAction{})) << "neither handler nor target";
}

TEST_F(TranslatedElement, ASceneCustomActionBoundToAMethodTheRuntimeCannotCallIsNotPerformed) {
  simplat::ax::SceneDirectory scenes(data);
  scenes.update(appPID, [](simplat::ax::Scene& scene) {
    // The binding gives Reset a method with an integer parameter. The name is still exposed, so
    // the failure comes from carrying the action out and not from looking it up.
    simplat::ax::find(scene.root, 2)->bindings["Reset"] = {false, true, "B", {"q"}};
    return true;
  });
  auto value = [&] { return simplat::ax::find(scenes.read(appPID)->root, 6)->value; };
  EXPECT_EQ(errorOf([&] { element(2)->performCustomAction("Reset"); }),
            AccessibilityError::customActionFailed("Reset").description());
  // The value is still unset, so the refusal came before the scene's effect for the action was
  // applied.
  EXPECT_TRUE(value().is_null());
  scenes.update(appPID, [](simplat::ax::Scene& scene) {
    // The same action with a void method that takes the action object can be called, and the
    // effect then goes through.
    simplat::ax::find(scene.root, 2)->bindings["Reset"] = {false, true, "v", {"@"}};
    return true;
  });
  element(2)->performCustomAction("Reset");
  EXPECT_EQ(value(), "reset");
}

TEST_F(TranslatedElement, CustomActionsByNameExactlyOnce) {
  auto fake = std::make_shared<FakePlatformElement>();
  translator->replacement = fake;
  // AXPress is listed so that the tap at the end gets past the check for support and fails on the
  // press itself.
  fake->actions = {"AXPress"};
  fake->customActions = {"Delete", "Share", "Delete"};
  auto target = element(2);
  // Returns kind and text together. If nothing is thrown it gives a kind that no expectation here
  // uses, so a missing error fails the comparison instead of passing unnoticed.
  auto error = [&](auto write) {
    try {
      write();
    } catch (const AccessibilityError& e) {
      return std::make_pair(e.kind(), std::string(e.what()));
    }
    return std::make_pair(AccessibilityError::Kind::springBoardNotRunning, std::string("no error"));
  };
  auto ambiguous = error([&] { target->performCustomAction("Delete"); });
  EXPECT_EQ(ambiguous.first, AccessibilityError::Kind::customActionAmbiguous);
  EXPECT_EQ(ambiguous.second, "Element exposes 2 custom actions named 'Delete'; the action is ambiguous");
  // With two actions of one name neither is chosen: the error comes before anything is performed.
  EXPECT_TRUE(fake->performed.empty());
  target->performCustomAction("Share");
  EXPECT_EQ(fake->performed, std::vector<std::string>{"Share"});
  // From here the platform element refuses, and the two kinds of write report it with different
  // error kinds.
  fake->succeeds = false;
  EXPECT_EQ(error([&] { target->performCustomAction("Share"); }).first, AccessibilityError::Kind::customActionFailed);
  EXPECT_EQ(error([&] { target->tap(); }).first, AccessibilityError::Kind::pressFailed);
}

TEST_F(TranslatedElement, ReadsGiveTheAttributesOfThePlan) {
  auto start = root();
  // The handle carries the request's token, the same one under which the dispatcher finds the
  // request.
  EXPECT_EQ(start->handle()->bridgeDelegateToken(), "token-7");
  EXPECT_EQ(start->frame(), (AXRect{0, 0, 390, 844}));
  EXPECT_EQ(start->stringValue(AXSearchableKey::label), "Counter");
  EXPECT_EQ(start->stringValue(AXSearchableKey::role), "AXApplication");
  EXPECT_EQ(errorOf([&] { start->stringValue(AXSearchableKey::placeholder); }), "No string value for key placeholder");

  AccessibilityRequestOptions options;
  // The role is left out on purpose although the role description depends on it; the check after
  // the loop relies on that.
  options.keys = {AXKeys::label, AXKeys::roleDescription, AXKeys::subrole, AXKeys::traits, AXKeys::customActions};
  auto response = start->serialize(options);
  auto elements = response.elements.elements();
  // The root and its five children, flattened with the parent first.
  ASSERT_EQ(elements.size(), 6u);
  struct Expected {
    std::string label;
    std::optional<std::string> roleDescription, subrole;
    std::vector<std::string> traits, customActions;
  };
  // An element without trait bits reports None, not an empty list. Press and scroll are not custom
  // actions, so the page has none and the button only Reset. The spacer's role gives an empty
  // description, which differs from an absent one.
  std::vector<Expected> expected{
      {"Counter", "application", std::nullopt, {"None"}, {}},
      {"Increment", "button", std::nullopt, {"Button"}, {"Reset"}},
      {"Page", "scroll area", std::nullopt, {"None"}, {}},
      {"Wi-Fi", "switch", "AXSwitch", {"None"}, {}},
      {"Spacer", "", std::nullopt, {"None"}, {}},
      {"Count: 0", "text", std::nullopt, {"Link", "StaticText"}, {}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = elements[i];
    EXPECT_EQ(e.label, tri<std::string>(expected[i].label));
    EXPECT_EQ(e.roleDescription, tri<std::string>(expected[i].roleDescription)) << expected[i].label;
    EXPECT_EQ(e.subrole, tri<std::string>(expected[i].subrole)) << expected[i].label;
    EXPECT_EQ(e.traits, tri<std::vector<std::string>>(expected[i].traits)) << expected[i].label;
    EXPECT_EQ(e.customActions, tri<std::vector<std::string>>(expected[i].customActions)) << expected[i].label;
  }
  // A role description alone does not report the role it was worked out from.
  EXPECT_FALSE(elements[1].role.has_value());
  ASSERT_TRUE(response.translatorMetrics);
  EXPECT_EQ(response.translatorMetrics->transport, AXTranslationTransportKind::coreSimulator);
  EXPECT_EQ(response.translatorMetrics->elementCount, 6) << "each element is counted once, by the serialiser";
}

TEST_F(TranslatedElement, ClosingEndsTheRegistrationOnceAndAClosedElementRefusesEverything) {
  auto start = root();
  EXPECT_TRUE(registered());
  // Without the simulator the match cannot become an element: the searching one stays open.
  auto error = errorOf([&] { start->findElement("Increment", AXSearchableKey::label, 5, false, false); });
  EXPECT_FALSE(start->isClosed()) << error;
  EXPECT_TRUE(registered());

  start->close();
  EXPECT_FALSE(registered());
  // Puts the same request back under its token after the first close. A second close that removed
  // by token again would take this registration away, and the next check would fail.
  dispatcher->registerRequest(request);
  start->close();  // a second close removes nothing
  EXPECT_TRUE(registered());

  struct Case {
    std::function<void(AccessibilityElement&)> operation;
    std::string error;
  };
  // Each operation has its own wording, and each must refuse on its own: the element stays closed
  // for the whole table.
  std::vector<Case> cases{
      {[](AccessibilityElement& e) { e.serialize({}); }, "Cannot serialize a closed element"},
      {[](AccessibilityElement& e) { e.stringValue(AXSearchableKey::label); }, "Cannot read from a closed element"},
      {[](AccessibilityElement& e) { e.frame(); }, "Cannot read the frame of a closed element"},
      {[](AccessibilityElement& e) { e.findElement("x", AXSearchableKey::label, 1, false, false); },
       "Cannot search a closed element"},
      {[](AccessibilityElement& e) { e.tap(); }, "Cannot tap a closed element"},
      {[](AccessibilityElement& e) { e.performCustomAction("Reset"); },
       "Cannot perform a custom action on a closed element"},
      {[](AccessibilityElement& e) { e.scroll(AccessibilityScrollDirection::up); }, "Cannot scroll a closed element"},
      {[](AccessibilityElement& e) { e.setValue("1"); }, "Cannot set value on a closed element"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { c.operation(*start); }), c.error);
  // The tap and the custom action were refused before they could reach the scene.
  EXPECT_EQ(label(6), "Count: 0");
}

// Unlike a match that cannot be turned into an element, a search that finds nothing closes the
// element and ends its registration.
TEST_F(TranslatedElement, AFailedSearchClosesTheSearchingElement) {
  auto start = root();
  EXPECT_EQ(errorOf([&] { start->findElement("Decrement", AXSearchableKey::label, 3, false, false); }),
            "Element with AXLabel containing 'Decrement' not found within depth 3");
  EXPECT_TRUE(start->isClosed());
  EXPECT_FALSE(registered());
}

TEST_F(TranslatedElement, ReleasingAnOpenElementEndsTheRegistration) {
  // The fixture still owns the request and the dispatcher, so the lookup turns empty through the
  // element's destructor and not because the request has died.
  root().reset();
  EXPECT_FALSE(registered());
}

/// label → children; texts absent where nullopt.
AXElementSnapshotPtr snapshotTree(const std::vector<std::optional<std::string>>& labels) {
  // The first label belongs to the root and the others to its direct children, so the list must
  // not be empty.
  auto top = std::make_shared<AXElementSnapshot>();
  top->label = labels.front();
  for (std::size_t i = 1; i < labels.size(); ++i) {
    auto child = std::make_shared<AXElementSnapshot>();
    child->label = labels[i];
    top->children.push_back(child);
  }
  return top;
}

// Without the exact flag an equal label beats an earlier one that merely contains the text: "Save"
// is found at 2 although "Save all" stands at 1. If none is equal, the first containing one is
// taken. Partial matches do not count as unmatched, and absent labels are not listed either.
TEST(PreferredMatch, PicksByEqualityThenDocumentOrder) {
  struct Case {
    std::vector<std::optional<std::string>> labels;
    std::string value;
    bool ignoresCase, exactly;
    std::optional<std::size_t> match;  ///< 0 the root, i the i-th child
    std::vector<std::string> unmatched;
  };
  std::vector<Case> cases{
      {{"Root", "Save all", "Save", "Save"}, "Save", false, false, 2, {"Root"}},
      {{"Root", "Save all", "Saved"}, "Save", false, false, 1, {"Root"}},
      {{"Root", "save", "SAVE"}, "SAVE", true, true, 1, {"Root"}},
      {{"Root", "save"}, "SAVE", false, true, std::nullopt, {"Root", "save"}},
      {{std::nullopt, std::nullopt, "first", "second"}, "", false, false, 2, {}},
      {{std::nullopt, "Other", std::nullopt}, "Nope", false, false, std::nullopt, {"Other"}},
      {{"Root", "Prefix MATCH", "unmatched later"}, "match", true, false, 1, {"Root"}},
  };
  for (const auto& c : cases) {
    auto tree = snapshotTree(c.labels);
    AccessibilitySearchDiagnostics diagnostics;
    auto found = AccessibilityElement::preferredMatch(c.value, AXSearchableKey::label, *tree, c.ignoresCase, c.exactly,
                                                      diagnostics);
    const AXElementSnapshot* expected = nullptr;
    // Compares node addresses, not labels, so the first of two children both named "Save" can be
    // told from the second. Child i sits at index i - 1 because 0 stands for the root.
    if (c.match) expected = *c.match == 0 ? tree.get() : tree->children[*c.match - 1].get();
    EXPECT_EQ(found, expected) << c.value;
    EXPECT_EQ(diagnostics.unmatchedValues, c.unmatched) << c.value;
  }
}

// The root has no label and uses up no place, so the fifty kept values are label 0 to label 49 and
// the last ten are dropped.
TEST(PreferredMatch, DiagnosticsKeepFiftyValuesOfTwoHundredCharacters) {
  std::vector<std::optional<std::string>> many{std::nullopt};
  for (int i = 0; i < 60; ++i) many.push_back("label " + std::to_string(i));
  AccessibilitySearchDiagnostics diagnostics;
  EXPECT_EQ(
      AccessibilityElement::preferredMatch("x", AXSearchableKey::label, *snapshotTree(many), false, true, diagnostics),
      nullptr);
  ASSERT_EQ(diagnostics.unmatchedValues.size(), 50u);
  EXPECT_EQ(diagnostics.unmatchedValues.back(), "label 49");
  EXPECT_TRUE(diagnostics.truncated);

  AccessibilitySearchDiagnostics one;
  // A single value of 250 characters is cut to 200. The cut sets the same flag as a dropped value,
  // even though the list itself is far from full.
  AccessibilityElement::preferredMatch("x", AXSearchableKey::label, *snapshotTree({std::string(250, 'a')}), false,
                                       false, one);
  EXPECT_EQ(one.unmatchedValues, std::vector<std::string>{std::string(200, 'a')});
  EXPECT_TRUE(one.truncated);
}

TEST(PreferredMatch, DeepTreesDoNotDeepenTheStack) {
  auto top = std::make_shared<AXElementSnapshot>();
  auto at = top;
  // One child per level, 200,000 levels deep: a search that called itself for each level would
  // need as many stack frames. Only the last node gets a label, so the whole chain has to be
  // walked.
  for (int i = 0; i < 200000; ++i) {
    auto child = std::make_shared<AXElementSnapshot>();
    at->children.push_back(child);
    at = child;
  }
  at->label = "bottom";
  AccessibilitySearchDiagnostics diagnostics;
  EXPECT_EQ(AccessibilityElement::preferredMatch("bottom", AXSearchableKey::label, *top, false, true, diagnostics),
            at.get());
  // Take the chain apart iteratively as well.
  while (!top->children.empty()) {
    // Destroying the chain through its root would nest one destructor call per level and could
    // exhaust the stack. Holding the child first and then emptying the list leaves each node
    // without children when it is released.
    auto next = top->children.front();
    top->children.clear();
    top = next;
  }
}

}  // namespace
}  // namespace QZSimulatorAX

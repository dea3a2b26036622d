// A translator read request over device scenes: what one element's answer
// decodes to, remote content found by probing a grid of points, the probe
// grid itself, and the dispatcher's answers to the translator's callbacks by
// token.
#include <filesystem>

#include <gtest/gtest.h>

#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"
#include "QZSimulatorAX/translation/AXTranslationRequest.hpp"
#include "SceneTranslator.hpp"
#include "platform/ax/AXScene.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using simplat::ax::Element;

// Scene files in a temporary directory stand in for devices. SetUp describes two processes, the
// transport and the translator built on it answer from those files, and an AXTranslationRequest
// walks the result. Within one fixture test the transport, dispatcher and request are shared, so a
// change to the request, such as a new collector, holds for the steps that follow. The tests
// without the fixture need no scene: one computes probe points, the other feeds ready-made values
// to AXRawTranslationReader through FixedAnswers. Expectations are whole lists and exact request
// counts, so a superfluous request fails a test even when the elements are right.
constexpr int appPID = 6100, remotePID = 6200;

Element sceneElement(std::uint64_t id, std::string label, std::optional<simplat::ax::Frame> frame) {
  Element e;
  e.id = id;
  e.label = std::move(label);
  e.frame = frame;
  return e;
}

// Points start one step inside the region and stop strictly before one step from the far edge, row
// by row with x moving fastest. For 200 x 160 and a step of 50, x must stay below 150 and y below
// 110, which leaves 50 and 100 for both. A 100 x 100 region has no room, since 50 is not below 50,
// while 101 x 101 admits one point, offset by the region's origin to (60, 70).
TEST(RemoteContentPlan, KeepsOneStepClearOfEveryEdge) {
  struct Case {
    AXRect region;
    double step;
    std::vector<std::pair<double, double>> points;
  };
  std::vector<Case> cases{
      {{0, 0, 200, 160}, 50, {{50, 50}, {100, 50}, {50, 100}, {100, 100}}},
      {{10, 20, 100, 100}, 50, {}},
      {{10, 20, 101, 101}, 50, {{60, 70}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<double, double>> points;
    // The last field is the cap on the number of points; zero means no cap, not no points.
    for (const auto& p : AXRemoteContentPlan{c.region, c.step, 0}.points()) points.emplace_back(p.x, p.y);
    EXPECT_EQ(points, c.points) << c.region.width << "x" << c.region.height;
  }
}

/// Answers every attribute request with the same values.
class FixedAnswers final : public AXTranslationTransport {
 public:
  // Pairs of attribute number and value, filled by the test before the reader sends anything.
  QZSimulatorBridgeProtocol::BridgeAXPlatformDictionary values;
  AXTranslationTransportKind kind() const override { return AXTranslationTransportKind::bridge; }
  // The request is ignored, so a value the plan did not ask for can also reach the decoder.
  std::optional<AXPTranslatorResponse> send(const AXPTranslatorRequest&, double) override {
    return AXPTranslatorResponse{std::any(values)};
  }
  std::int64_t abandonedRequests() const override { return 0; }
};

// Each case gives the raw values of one element and the plan it is read with. The optional members
// default to nullopt, so a field that a case leaves out is expected to stay unset in the snapshot.
TEST(TranslationDecoding, RolesDescriptionsTraitsAndCustomActions) {
  using A = QZSimulatorBridgeProtocol::BridgeAXTranslatorAttribute;
  using P = AXReadPlan::Attribute;
  using Values = std::vector<std::pair<A, std::any>>;
  auto number = [](std::int64_t n) { return std::any(AXPlatformNumber{n}); };
  // Takes any value as the name, so that a case can also build an action whose name is not a
  // string.
  auto action = [](std::any name) { return std::any(std::map<std::string, std::any>{{"AXPCustomActionName", name}}); };
  struct Case {
    Values values;
    std::set<P> plan;
    std::optional<std::string> role = std::nullopt, roleDescription = std::nullopt, subrole = std::nullopt;
    std::optional<std::vector<std::string>> traits = std::nullopt, customActions = std::nullopt;
  };
  // Role 2 reads as a button, but as a group once the element is marked remote. A description sent
  // by the translator wins over the derived one, even when empty; an unknown role, 99, yields
  // neither. Role 3 still serves to derive "switch" when only the description was planned, and the
  // role itself stays unset. Traits are bits: 1 | (1 << 6) is 65, giving Button and StaticText.
  // Custom actions keep their order and drop the bare string "Share" and the numeric name, and no
  // answer to a planned customActions gives an empty list, not nullopt.
  std::vector<Case> cases{
      {{{A::role, number(2)}, {A::isRemoteElement, number(1)}}, {P::role, P::roleDescription}, "AXGroup", "group"},
      {{{A::role, number(4)}, {A::roleDescription, std::string()}}, {P::roleDescription}, std::nullopt, ""},
      {{{A::role, number(2)}, {A::roleDescription, std::string("tappable")}},
       {P::role, P::roleDescription},
       "AXButton",
       "tappable"},
      {{{A::role, number(99)}}, {P::role, P::roleDescription}},
      {{{A::role, number(3)}, {A::subrole, number(3)}},
       {P::roleDescription, P::subrole},
       std::nullopt,
       "switch",
       "AXSwitch"},
      {{{A::traits, number(1 | (1 << 6))}},
       {P::traits},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::vector<std::string>{"Button", "StaticText"}},
      {{{A::traits, std::string("1")}}, {P::traits}},
      {{{A::customActions, std::any(std::vector<std::any>{action(std::string("Delete")), std::string("Share"),
                                                          action(number(1)), action(std::string("Pin"))})}},
       {P::customActions},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::vector<std::string>{"Delete", "Pin"}},
      {{}, {P::customActions}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto transport = std::make_shared<FixedAnswers>();
    // The attribute goes in as a long long inside the std::any; a cast back out of std::any needs
    // that exact type.
    for (const auto& [attribute, value] : c.values)
      transport->values.emplace_back(std::any(static_cast<long long>(attribute)), value);
    AXRawTranslationReader reader;
    reader.transport = transport;
    auto snapshot = reader.read(std::make_shared<AXTranslationObject>(1, 1), {c.plan, 0}, {});
    EXPECT_EQ(snapshot->role, c.role) << i;
    EXPECT_EQ(snapshot->roleDescription, c.roleDescription) << i;
    EXPECT_EQ(snapshot->subrole, c.subrole) << i;
    EXPECT_EQ(snapshot->traits, c.traits) << i;
    EXPECT_EQ(snapshot->customActionNames, c.customActions) << i;
  }
}

// Builds a fresh pair of scenes for each test, so a test may change the request or the
// dispatcher's registrations freely.
class TranslationRequest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run in parallel out of each other's
  // directory, which TearDown deletes.
  std::string data = (fs::temp_directory_path() / ("translation-request-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                         .string();
  std::shared_ptr<AXSceneTranslationTransport> transport;
  std::shared_ptr<AXTranslationDispatcher> dispatcher;
  std::shared_ptr<AXTranslationRequest> request;

  /// The frontmost app draws a toolbar at the top; another process hosts a
  /// map below it, where the app has nothing of its own.
  void SetUp() override {
    fs::create_directories(data);
    simplat::ax::SceneDirectory scenes(data);
    simplat::ax::Scene app;
    app.pid = appPID;
    app.root = sceneElement(1, "App", std::nullopt);
    app.root.children = {sceneElement(2, "Toolbar", simplat::ax::Frame{0, 0, 400, 80})};
    scenes.write(app);
    simplat::ax::Scene remote;
    remote.pid = remotePID;
    remote.root = sceneElement(1, "Host", std::nullopt);
    // The map covers y from 120 to 320 and the toolbar ends at 80, so a probe between them, such
    // as one at y = 100, hits neither process's content.
    remote.root.children = {sceneElement(7, "Map", simplat::ax::Frame{0, 120, 400, 200})};
    scenes.write(remote);
    scenes.setFrontmost(appPID);
    transport = std::make_shared<AXSceneTranslationTransport>(data, AXTranslationTransportKind::bridge);
    // The translator and the request use the same transport, so both work from the same scene
    // directory.
    dispatcher = std::make_shared<AXTranslationDispatcher>(std::make_shared<testing::SceneTranslator>(transport));
    request = std::make_shared<AXTranslationRequest>();
    request->kind = AXTranslationRequest::FrontmostApplication{};
    request->token = "remote";
    request->transport = transport;
  }
  void TearDown() override { fs::remove_all(data); }

  // A label that was not read and one that was read as null both turn into "-".
  static std::vector<std::string> labels(const std::vector<AccessibilityDocumentElement>& elements) {
    std::vector<std::string> out;
    for (const auto& e : elements) out.push_back(e.label.value_or(std::nullopt).value_or("-"));
    return out;
  }
};

// The cap decides whether probing reaches the map. Points go row by row, six to a row, so 12
// points end with the row at y = 100 and find nothing, and the 13th, at (50, 150), is the first on
// the map and costs one more read: 3 + 13 + 1 = 17 round trips. Without a cap, all 36 points are
// probed and the 24 that hit the map each read it, 63 in all.
TEST_F(TranslationRequest, RemoteContentIsProbedOnceAndReportedAfterTheTree) {
  struct Case {
    std::uint64_t maxPoints;
    std::vector<std::string> labels;
    std::int64_t roundTrips;
  };
  // A 400 x 400 region with a step of 50 has rows and columns at 50 … 300:
  // the first row lands on the toolbar (the app's own), the second on
  // nothing, the four others on the map. Without a coverage grid every probe
  // that lands on the map reads it again; it is reported once.
  std::vector<Case> cases{
      {0, {"App", "Toolbar", "Map"}, 3 + 36 + 24},
      {1, {"App", "Toolbar"}, 3 + 1},
      {12, {"App", "Toolbar"}, 3 + 12},
      {13, {"App", "Toolbar", "Map"}, 3 + 13 + 1},
  };
  for (const auto& c : cases) {
    // The expected count starts from zero in each case, so the collector is replaced before
    // rootHandle, whose own request is the first of the three fixed ones.
    request->collector = std::make_shared<AccessibilityProfilingCollector>();
    auto root = dispatcher->rootHandle(request);
    AccessibilityRequestOptions options;
    options.keys = {AXKeys::label, AXKeys::isRemote};
    options.remoteContentOptions = AccessibilityRemoteContentOptions{50, AXRect{0, 0, 400, 400}, c.maxPoints};
    auto response = request->run(root, options, false);
    EXPECT_EQ(labels(response.elements.elements()), c.labels) << c.maxPoints;
    auto elements = response.elements.elements();
    // The remote element comes after the app's own tree, so it is the last one whenever it was
    // found.
    if (c.labels.back() == "Map") {
      EXPECT_EQ(elements.back().isRemote, tri<bool>(true));
    }
    ASSERT_TRUE(response.translatorMetrics);
    // The root, the walk of two elements, the probes and the reads of the map.
    EXPECT_EQ(response.translatorMetrics->roundTrips, c.roundTrips) << c.maxPoints;
  }

  // Nested, the remote element joins the children of the first element.
  AccessibilityRequestOptions nested;
  nested.format = AccessibilityOutputFormat::nested;
  nested.keys = {AXKeys::label};
  nested.remoteContentOptions = AccessibilityRemoteContentOptions{50, AXRect{0, 0, 400, 400}, 13};
  auto response = request->run(dispatcher->rootHandle(request), nested, false);
  auto top = response.elements.elements();
  // An ASSERT, because the next lines index the first element and dereference its children.
  ASSERT_EQ(top.size(), 1u);
  ASSERT_TRUE(top[0].children);
  EXPECT_EQ(labels(*top[0].children), (std::vector<std::string>{"Toolbar", "Map"}));
}

TEST_F(TranslationRequest, TheDispatcherAnswersCallbacksOnlyForRegisteredTokens) {
  AXPTranslatorRequest asked;
  asked.type = QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType::frontmostApplication;
  // Nothing is registered under the token yet, so the callback still runs but its response carries
  // no result.
  auto unknown = dispatcher->accessibilityTranslationDelegateBridgeCallbackWithToken("remote")(asked);
  EXPECT_FALSE(unknown.resultData.has_value());

  request->clientType = QZSimulatorBridgeProtocol::BridgeAXClientType::voiceOver;
  dispatcher->registerRequest(request);
  auto callback = dispatcher->accessibilityTranslationDelegateBridgeCallbackWithToken("remote");
  // A registered token is not enough: a callback without a request gets an empty response too.
  EXPECT_FALSE(callback(std::nullopt).resultData.has_value());
  auto answered = callback(asked);
  ASSERT_TRUE(answered.resultData.has_value());
  // The cast names the shared_ptr type exactly as stored; std::any_cast throws for a pointer to a
  // derived or base type.
  auto object = std::any_cast<std::shared_ptr<AXTranslationReference>>(*answered.resultData);
  EXPECT_EQ(object->pid(), appPID);
  // Only the answered request is counted, neither the one sent before registration nor the empty
  // one.
  EXPECT_EQ(request->collector->xpcCallCount(), 1);

  // Removal makes the token unknown again, so a callback obtained from now on answers as it did
  // before registration.
  dispatcher->removeRequest("remote");
  EXPECT_FALSE(dispatcher->accessibilityTranslationDelegateBridgeCallbackWithToken("remote")(asked).resultData);
}

}  // namespace
}  // namespace QZSimulatorAX

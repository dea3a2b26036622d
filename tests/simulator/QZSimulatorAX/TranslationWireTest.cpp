// Translator requests and answers in their archived form: the XPC envelope
// of the accessibility service, a request answered by the device's
// accessibility service from a small scene and decoded back, and the start
// time of a host process.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZSimulatorAX/element/AccessibilityProfiling.hpp"
#include "QZSimulatorAX/translation/AXTranslationWire.hpp"
#include "QZSimulatorAX/translation/SimulatorAccessibilityCommands.hpp"
#include "platform/ax/AXScene.hpp"
#include "platform/ax/AXTranslatorService.hpp"

namespace QZSimulatorAX {
namespace {

namespace fs = std::filesystem;
using simplat::XPCObject;
using A = QZSimulatorBridgeProtocol::BridgeAXTranslatorAttribute;
using Type = QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType;

// Only the first case yields bytes. The others each break one level of the envelope: the class
// name, the kind of the inner object, its key, the kind of value under that key, the outer object,
// or the pointer itself. All of them must end in nullopt rather than a throw.
TEST(TranslationWire, OnlyAResponseEnvelopeOfTheExpectedShapeCarriesAPayload) {
  std::vector<std::uint8_t> bytes{1, 2, 3};
  // Builds the outer dictionary by hand, so that the inner object can be wrong while the class
  // name stays right, a mix envelope() is not used for here.
  auto withInner = [](simplat::XPCObjectPtr inner, const std::string& className) {
    auto outer = XPCObject::dictionary();
    outer->set("SimAccessibility_PayloadClassName", XPCObject::string(className));
    outer->set("SimAccessibility_Payload", std::move(inner));
    return outer;
  };
  auto wrongKey = XPCObject::dictionary();
  wrongKey->set("translatorRequest", XPCObject::data(bytes));
  auto notData = XPCObject::dictionary();
  notData->set("translatorResponse", XPCObject::string("text"));
  struct Case {
    std::string name;
    simplat::XPCObjectPtr reply;
    std::optional<std::vector<std::uint8_t>> payload;
  };
  std::vector<Case> cases{
      {"a response", AXTranslationWire::envelope("AXPTranslatorResponse", "translatorResponse", bytes), bytes},
      {"another class", AXTranslationWire::envelope("AXPTranslatorRequest", "translatorResponse", bytes), std::nullopt},
      {"a payload that is no dictionary", withInner(XPCObject::data(bytes), "AXPTranslatorResponse"), std::nullopt},
      {"another key", withInner(wrongKey, "AXPTranslatorResponse"), std::nullopt},
      {"no data under the key", withInner(notData, "AXPTranslatorResponse"), std::nullopt},
      {"no dictionary", XPCObject::data(bytes), std::nullopt},
      {"nothing", nullptr, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AXTranslationWire::payload(c.reply, "AXPTranslatorResponse", "translatorResponse"), c.payload) << c.name;
}

class DeviceService : public ::testing::Test {
 protected:
  // The scene directory, shared by SetUp, ask and TearDown. The process id in its name keeps test
  // processes running at the same time apart.
  std::string data = (fs::temp_directory_path() / ("wire-" + std::to_string(::getpid()))).string();
  // Writes one application, pid 321, whose root element 1 holds the button 7, and makes it the
  // frontmost one. The ids and frames here are the numbers the test below expects back.
  void SetUp() override {
    simplat::ax::Scene scene;
    scene.pid = 321;
    scene.root.id = 1;
    scene.root.label = "Shop";
    scene.root.frame = simplat::ax::Frame{0, 0, 390, 844};
    simplat::ax::Element buy;
    buy.id = 7;
    buy.label = "Buy";
    buy.value = 3;
    buy.traits = 1;
    buy.frame = simplat::ax::Frame{10, 20, 100, 40};
    // A scene keeps only actions with an effect.
    buy.actions["press"] = {simplat::ax::Effect{simplat::ax::Effect::Kind::increment, 7, nullptr}};
    // The "custom:" prefix marks a custom action: it comes back under the name "Share", while
    // "press" is not listed among the custom actions.
    buy.actions["custom:Share"] = {simplat::ax::Effect{simplat::ax::Effect::Kind::increment, 7, nullptr}};
    scene.root.children = {buy};
    simplat::ax::SceneDirectory scenes(data);
    scenes.write(scene);
    scenes.setFrontmost(321);
  }
  void TearDown() override { fs::remove_all(data); }
  /// The request archived, answered by the device and decoded.
  std::optional<AXPTranslatorResponse> ask(const AXPTranslatorRequest& request) {
    // Each question gets a new service on the same directory, so files written between two calls
    // take effect on the next one.
    auto answer =
        simplat::ax::TranslatorService(data).answer(nlohmann::json::parse(AXTranslationWire::archive(request)));
    // No answer at all gives nullopt, which differs from an answer whose resultData is empty. The
    // tests below rely on telling the two apart.
    if (!answer) return std::nullopt;
    return AXTranslationWire::unarchiveResponse(answer->dump());
  }
};

TEST_F(DeviceService, RequestsAreAnsweredFromTheScenesAndDecodeToTheTranslatorsValues) {
  AXPTranslatorRequest frontmost;
  frontmost.type = Type::frontmostApplication;
  auto root = ask(frontmost);
  ASSERT_TRUE(root && root->resultData);
  auto object = std::any_cast<std::shared_ptr<AXTranslationReference>>(*root->resultData);
  EXPECT_EQ(object->pid(), 321);
  EXPECT_EQ(object->objectID(), 1U);

  AXPTranslatorRequest hit;
  hit.type = Type::hitTest;
  // The point lies inside both frames: Buy spans x 10 to 110 and y 20 to 60, and Shop covers the
  // whole screen. The child wins over its parent. An x of 500 is past the 390 wide root, so
  // nothing is hit.
  hit.point = AXTranslatorPoint{50, 30};
  EXPECT_EQ(std::any_cast<std::shared_ptr<AXTranslationReference>>(*ask(hit)->resultData)->objectID(), 7U);
  hit.point = AXTranslatorPoint{500, 30};
  EXPECT_FALSE(ask(hit)->resultData) << "nothing at the point is an empty answer";

  AXPTranslatorRequest read;
  read.type = Type::multipleAttribute;
  read.translation = std::make_shared<AXTranslationObject>(321, 7);
  read.attributes = {A::frame, A::label, A::value, A::traits, A::customActions, A::children};
  auto answer = QZSimulatorBridgeProtocol::BridgeAXTranslatorAnswer::fromResultData(ask(read)->resultData);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::any_cast<AXRect>(*(*answer)[A::frame]), (AXRect{10, 20, 100, 40}));
  EXPECT_EQ(std::any_cast<std::string>(*(*answer)[A::label]), "Buy");
  // Numbers must arrive as the integer alternative of the storage; std::get would throw if 3 had
  // been decoded as a floating-point value.
  EXPECT_EQ(std::get<std::int64_t>(std::any_cast<AXPlatformNumber>(*(*answer)[A::value]).storage), 3);
  EXPECT_EQ(std::get<std::int64_t>(std::any_cast<AXPlatformNumber>(*(*answer)[A::traits]).storage), 1);
  auto actions = std::any_cast<std::vector<std::any>>(*(*answer)[A::customActions]);
  ASSERT_EQ(actions.size(), 1U);
  auto action = std::any_cast<std::map<std::string, std::any>>(actions[0]);
  EXPECT_EQ(std::any_cast<std::string>(action.at("AXPCustomActionName")), "Share");
  EXPECT_TRUE(std::any_cast<std::vector<std::shared_ptr<AXTranslationReference>>>(*(*answer)[A::children]).empty());

  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next request reads it. It names one request type, which is why the frontmost request is still
  // answered.
  std::ofstream(data + "/translator-withhold") << "multiple_attribute\n";
  EXPECT_FALSE(ask(read)) << "a withheld answer never comes";
  EXPECT_TRUE(ask(frontmost));
}

TEST(HostProcess, StartDateIsThatOfALiveProcessOnly) {
  auto mine = HostProcess::startDate(::getpid());
  ASSERT_TRUE(mine);
  // The bounds allow a second of clock rounding and assume that the test process is less than an
  // hour old.
  EXPECT_LE(*mine, wallClockSeconds() + 1);
  EXPECT_GT(*mine, wallClockSeconds() - 3600);
  // A large id taken to belong to no process, then a negative one: both give nullopt instead of a
  // made-up time.
  EXPECT_FALSE(HostProcess::startDate(0x3fffffff));
  EXPECT_FALSE(HostProcess::startDate(-1));
}

}  // namespace
}  // namespace QZSimulatorAX

// The shared translator's bridge-token delegate: the requests the
// translator sends back through the "axbridge" token are answered in this
// process, carry the client type of the read that caused them, and stop
// answering past 500 nested calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "Venmoor/Runtime/QZAXRuntime.hpp"
#include "Venmoor/platform/AXFrameworks.hpp"
#include "platform/ax/AXScene.hpp"

namespace VenmoorRuntime {
namespace {

namespace fs = std::filesystem;
namespace AX = VenmoorPlatform::AX;

class TranslatorBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    device = fs::temp_directory_path() / ("venmoor-translator-" + std::to_string(::getpid()));
    fs::create_directories(device / "data");
    ::setenv("HOME", (device / "data").c_str(), 1);
    // This process is the app: its scene is reached while it lives.
    simplat::ax::Scene scene;
    scene.pid = ::getpid();
    scene.root.id = 1;
    scene.root.type = 2;
    scene.root.label = "Demo";
    scene.root.frame = simplat::ax::Frame{0, 0, 390, 844};
    simplat::ax::SceneDirectory(device / "data").write(scene);
    simplat::ax::SceneDirectory(device / "data").setFrontmost(scene.pid);  // the app the screen shows
    std::string failure;
    runtime = QZAXMakeLiveRuntime(failure);
    ASSERT_TRUE(runtime) << failure;
  }
  void TearDown() override {
    AX::setTranslatorRequestObserver(nullptr);
    fs::remove_all(device);
  }

  fs::path device;
  std::shared_ptr<QZAXRuntime> runtime;
};

constexpr std::int64_t labelNumber = 33;

TEST_F(TranslatorBridge, NestedRequestsCarryTheCallersClientType) {
  std::vector<std::optional<std::uint64_t>> seen;
  AX::setTranslatorRequestObserver([&](const AX::TranslatorRequest& request) { seen.push_back(request.clientType); });
  auto root = AX::objectAtPoint(10, 10, 0);
  ASSERT_TRUE(root);
  auto answer = runtime->translatorAttributes({labelNumber}, root, 3);
  ASSERT_NE(answer.dictionary(), nullptr);
  EXPECT_EQ(answer[AXValue(labelNumber)], AXValue("Demo"));
  runtime->translatorAttributes({labelNumber}, root, 0);
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint64_t>>{3, std::nullopt}));

  // Outside a read there is no client type to carry.
  AX::TranslatorRequest request{root, {labelNumber}, std::nullopt};
  QZAXSelfServiceCallback(request);
  EXPECT_EQ(request.clientType, std::nullopt);
}

TEST_F(TranslatorBridge, TheSelfServiceCallbackAnswersNothingPast500NestedCalls) {
  auto root = AX::objectAtPoint(10, 10, 0);
  ASSERT_TRUE(root);
  runtime->translatorAttributes({labelNumber}, root, 0);  // sets the translator up
  // Each answered request asks again from inside the translator.
  int nested = 0;
  std::optional<int> refusedAt;
  AX::setTranslatorRequestObserver([&](const AX::TranslatorRequest& request) {
    ++nested;
    AX::TranslatorRequest again = request;
    if (QZAXSelfServiceCallback(again).isNil() && !refusedAt) refusedAt = nested + 1;
  });
  AX::TranslatorRequest request{root, {labelNumber}, std::nullopt};
  EXPECT_FALSE(QZAXSelfServiceCallback(request).isNil());
  EXPECT_EQ(nested, 501);
  EXPECT_EQ(refusedAt, 502);
}

}  // namespace
}  // namespace VenmoorRuntime

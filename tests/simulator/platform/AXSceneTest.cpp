// The scene model shared by the apps, the guest and the HID sink: hit
// testing, action effects and the file round trip under the lock.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/ax/AXScene.hpp"

namespace simplat::ax {
namespace {

Element box(std::uint64_t id, Frame frame, std::vector<Element> children = {}) {
  Element element;
  element.id = id;
  element.frame = frame;
  element.children = std::move(children);
  return element;
}

Scene counter(int pid) {
  Scene scene;
  scene.pid = pid;
  auto button = box(3, {0, 0, 50, 50});
  button.actions["press"] = {Effect{Effect::Kind::increment, 4, nullptr}};
  auto count = box(4, {0, 60, 50, 20});
  count.label = "Count: 9";
  count.value = 9;
  scene.root = box(1, {0, 0, 100, 100}, {button, count});
  return scene;
}

TEST(AXScene, HitTestFindsTheDeepestVisibleElementWithLaterSiblingsOnTop) {
  auto hidden = box(5, {0, 0, 10, 10});
  hidden.visible = false;
  auto root =
      box(1, {0, 0, 100, 100}, {box(2, {0, 0, 60, 60}, {box(3, {10, 10, 10, 10})}), box(4, {40, 40, 60, 60}), hidden});
  root.children[1].display = 2;
  struct Case {
    double x, y;
    std::optional<std::uint32_t> display;
    std::optional<std::uint64_t> hit;
  } cases[] = {
      {15, 15, {}, 3},     // inside the nested child
      {50, 50, {}, 4},     // overlap: the later sibling is on top
      {5, 5, {}, 2},       // the invisible element is not hit
      {99.9, 5, {}, 1},    // only the root contains it
      {100, 100, {}, {}},  // maximum edges lie outside
      {50, 50, 2u, 4},     // the display of an ancestor counts
      {15, 15, 2u, {}},    // elements of no display never match one
  };
  for (const auto& c : cases) {
    auto hit = hitTest(root, c.x, c.y, c.display);
    EXPECT_EQ(hit ? std::optional(hit->id) : std::nullopt, c.hit) << c.x << "," << c.y;
  }
}

TEST(AXScene, PressIncrementsTheTargetsNumberAndUnknownActionsChangeNothing) {
  auto scene = counter(7);
  EXPECT_TRUE(perform(scene, 3, "press"));
  EXPECT_EQ(find(scene.root, 4)->label, "Count: 10");
  EXPECT_EQ(find(scene.root, 4)->value, 10);
  auto before = scene;
  EXPECT_FALSE(perform(scene, 3, "scroll-up"));
  EXPECT_FALSE(perform(scene, 99, "press"));
  EXPECT_EQ(scene, before);
}

TEST(AXScene, FilesRoundTripAndATapPressesTheFrontmostAppsElement) {
  auto data = std::filesystem::temp_directory_path() / ("axscene-" + std::to_string(::getpid()));
  SceneDirectory scenes(data.string());
  scenes.write(counter(7));
  scenes.write(counter(8));
  scenes.setFrontmost(7);
  EXPECT_EQ(scenes.read(7), counter(7));
  EXPECT_EQ(scenes.pids(), (std::vector<int>{7, 8}));
  EXPECT_TRUE(scenes.pressAt(10, 10));
  EXPECT_EQ(find(scenes.read(7)->root, 4)->label, "Count: 10");
  EXPECT_EQ(find(scenes.read(8)->root, 4)->label, "Count: 9");
  EXPECT_FALSE(scenes.pressAt(10, 70));  // the text has no action of its own or above it
  scenes.clearFrontmost(8);
  EXPECT_EQ(scenes.frontmost(), 7);
  scenes.clearFrontmost(7);
  EXPECT_EQ(scenes.frontmost(), std::nullopt);
  scenes.remove(7);
  EXPECT_EQ(scenes.read(7), std::nullopt);
  std::filesystem::remove_all(data);
}

/// Taps and reads see what the screen shows: with the app on top gone the
/// home screen (not the app underneath), and nothing while the display sleeps.
TEST(AXScene, OnlyTheAppTheScreenShowsTakesTapsAndHitTests) {
  auto data = std::filesystem::temp_directory_path() / ("axscene-shown-" + std::to_string(::getpid()));
  SceneDirectory scenes(data.string());
  scenes.write(counter(7));
  scenes.write(counter(8));
  scenes.setFrontmost(8);
  EXPECT_EQ(scenes.shown(), 8);
  scenes.clearFrontmost(8);  // the app on top ended
  scenes.remove(8);
  EXPECT_EQ(scenes.shown(), std::nullopt);
  EXPECT_FALSE(scenes.hitTest(10, 10)) << "the hidden app underneath is not hit";
  EXPECT_FALSE(scenes.pressAt(10, 10));
  EXPECT_EQ(find(scenes.read(7)->root, 4)->label, "Count: 9");
  EXPECT_TRUE(scenes.hitTest(10, 10, 7)) << "an app asked for by pid still answers";

  scenes.setFrontmost(7);
  std::filesystem::create_directories(data / "simplat");
  for (const auto& [state, awake] : {std::pair{R"({"asleep":true})", false}, std::pair{R"({"asleep":false})", true}}) {
    { std::ofstream(data / "simplat" / "displays.json") << state; }
    EXPECT_EQ(scenes.shown().has_value(), awake) << state;
    EXPECT_EQ(scenes.pressAt(10, 10), awake) << state;
  }
  EXPECT_EQ(find(scenes.read(7)->root, 4)->label, "Count: 10") << "only the awake tap pressed";
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace simplat::ax

// Interface geometry and the orientation record under a scratch HOME.
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plaxon-sim/Turn.hpp"

namespace PlaxonSim {
namespace {

using O = SimulatorDeviceOrientation;
using E = SimulatorHIDEdge;

// Covers both ways into a Turn: an unknown raw string gives no value, while an orientation always
// maps to one here. landscapeRight pairs with clockwise and landscapeLeft with counterclockwise;
// faceUp says nothing about rotation and counts as upright.
TEST(Turn, RawValuesAndOrientations) {
  EXPECT_FALSE(Turn::fromRawValue("rot45"));
  EXPECT_EQ(Turn(Turn::clockwise).rawValue(), "rot90");
  EXPECT_EQ(Turn::fromRawValue("rot270"), Turn(Turn::counterclockwise));
  EXPECT_EQ(Turn(O::landscapeRight), Turn(Turn::clockwise));
  EXPECT_EQ(Turn(O::landscapeLeft), Turn(Turn::counterclockwise));
  EXPECT_EQ(Turn(O::portraitUpsideDown), Turn(Turn::upsideDown));
  EXPECT_EQ(Turn(O::faceUp), Turn(Turn::upright));
}

TEST(Turn, Geometry) {
  Size panel{390, 844};
  // A quarter turn swaps width and height; a half turn leaves the size alone.
  EXPECT_EQ(Turn(Turn::clockwise).interfaceSize(panel), (Size{844, 390}));
  EXPECT_EQ(Turn(Turn::upsideDown).interfaceSize(panel), panel);
  struct Case {
    Turn turn;
    Point panelPoint;
  };
  // Interface point (10, 20) on the 390 by 844 panel: clockwise gives (y, height - x) = (20, 834),
  // upside down gives (390 - 10, 844 - 20) = (380, 824), and counterclockwise gives (width - y, x)
  // = (370, 10).
  for (auto [turn, expected] : {Case{Turn::upright, {10, 20}}, Case{Turn::clockwise, {20, 834}},
                                Case{Turn::upsideDown, {380, 824}}, Case{Turn::counterclockwise, {370, 10}}}) {
    EXPECT_EQ(turn.panelPoint({10, 20}, panel), expected) << turn.rawValue();
  }
  // Edges must agree with the points above. Under clockwise, interface x = 0 maps to panel y =
  // 844, so left becomes bottom, and interface y = 0 maps to panel x = 0, so top becomes left.
  EXPECT_EQ(Turn(Turn::clockwise).panelEdge(E::left), E::bottom);
  EXPECT_EQ(Turn(Turn::clockwise).panelEdge(E::top), E::left);
  EXPECT_EQ(Turn(Turn::counterclockwise).panelEdge(E::top), E::right);
  EXPECT_EQ(Turn(Turn::upsideDown).panelEdge(E::left), E::right);
  for (auto turn : {Turn::upright, Turn::clockwise, Turn::upsideDown, Turn::counterclockwise}) {
    EXPECT_EQ(Turn(turn).panelEdge(E::none), E::none);
  }
  // With true the step is a quarter turn clockwise, with false counterclockwise. faceUp steps as
  // if it were portrait, and landscapeLeft turned clockwise is back at portrait.
  EXPECT_EQ(Turn::next(O::faceUp, true), O::landscapeRight);
  EXPECT_EQ(Turn::next(O::landscapeLeft, true), O::portrait);
  EXPECT_EQ(Turn::next(O::portrait, false), O::landscapeLeft);
}

TEST(Turn, EventsOnThePanelMoveEveryPositionAndKeepTheRest) {
  using QZSimulatorControl::SimulatorHIDButton;
  using QZSimulatorControl::SimulatorHIDDirection;
  using QZSimulatorControl::SimulatorHIDEvent;
  Size panel{390, 844};
  auto down = SimulatorHIDDirection::down;
  // A composite holding one event of each sort, to show that the mapping reaches into nested
  // events. The delay and the button press have no position and must come out unchanged.
  SimulatorHIDEvent stroke(SimulatorHIDEvent::Composite{{
      SimulatorHIDEvent(SimulatorHIDEvent::Touch{down, 10, 20, E::left}),
      SimulatorHIDEvent(SimulatorHIDEvent::Delay{0.25}),
      SimulatorHIDEvent(SimulatorHIDEvent::TwoFingerTouch{down, {10, 20}, {30, 40}}),
      SimulatorHIDEvent::shortButtonPress(SimulatorHIDButton::homeButton),
  }});
  // Both fingers go through the same clockwise formula: (30, 40) becomes (40, 844 - 30) = (40,
  // 814). The touch's edge moves along with its point, from left to bottom.
  SimulatorHIDEvent expected(SimulatorHIDEvent::Composite{{
      SimulatorHIDEvent(SimulatorHIDEvent::Touch{down, 20, 834, E::bottom}),
      SimulatorHIDEvent(SimulatorHIDEvent::Delay{0.25}),
      SimulatorHIDEvent(SimulatorHIDEvent::TwoFingerTouch{down, {20, 834}, {40, 814}}),
      SimulatorHIDEvent::shortButtonPress(SimulatorHIDButton::homeButton),
  }});
  EXPECT_EQ(onPanel(stroke, Turn::clockwise, panel), expected);
  EXPECT_EQ(onPanel(stroke, Turn::upright, panel), stroke);
}

TEST(Turn, GestureEdges) {
  Size screen{390, 844};
  struct Case {
    Point point;
    E edge;
  };
  // Corners show the precedence: (2, 2) is near both top and left and counts as top, and (389,
  // 842) is near both right and bottom and counts as bottom. A point outside the screen, such as x
  // = -1, has no edge even though it lies close to one.
  for (auto [point, edge] : {Case{{2, 2}, E::top}, Case{{2, 500}, E::left}, Case{{389, 842}, E::bottom},
                             Case{{-1, 10}, E::none}, Case{{200, 400}, E::none}, Case{{388, 400}, E::right}}) {
    EXPECT_EQ(gestureEdge(point, screen), edge) << point.x << "," << point.y;
  }
}

class OrientationRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orientation-test.XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  /// A data directory whose boot file has the given modification time.
  std::string bootedData(const std::string& name, long seconds) {
    auto data = home_ + "/" + name;
    std::filesystem::create_directories(data + "/var/run");
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before utime runs. A write after utime would replace the chosen modification time.
    std::ofstream(data + "/var/run/launchd_bootstrap.plist") << "x";
    struct utimbuf times {
      seconds, seconds
    };
    ::utime((data + "/var/run/launchd_bootstrap.plist").c_str(), &times);
    return data;
  }

  std::string home_;
};

TEST_F(OrientationRecordTest, EntriesPerSimulatorValidForOneBoot) {
  // A boot is identified by the modification time of its boot file, as decimal seconds. Without
  // that file there is no boot value.
  auto bootA = OrientationRecord::boot(bootedData("a", 1700000000));
  ASSERT_EQ(bootA, "1700000000");
  EXPECT_EQ(OrientationRecord::boot(home_ + "/none"), std::nullopt);

  OrientationRecord::write(O::landscapeLeft, "A", bootA);
  OrientationRecord::write(O::portraitUpsideDown, "B", "5");
  EXPECT_EQ(OrientationRecord::read("A", bootA), O::landscapeLeft);
  // A second write for the same simulator replaces its entry, while B's entry, from a different
  // boot, stays.
  OrientationRecord::write(O::faceDown, "A", bootA);
  EXPECT_EQ(OrientationRecord::read("A", bootA), O::faceDown);
  EXPECT_EQ(OrientationRecord::read("B", "5"), O::portraitUpsideDown);

  // The same data directory with a boot file 100 seconds newer is another boot, so A's stored
  // orientation no longer counts. An unknown boot matches no entry either, and a write without one
  // stores nothing.
  auto rebooted = OrientationRecord::boot(bootedData("a", 1700000100));
  EXPECT_EQ(OrientationRecord::read("A", rebooted), std::nullopt);
  EXPECT_EQ(OrientationRecord::read("A", std::nullopt), std::nullopt);
  OrientationRecord::write(O::portrait, "C", std::nullopt);
  EXPECT_FALSE(nlohmann::json::parse(std::ifstream(OrientationRecord::path())).contains("C"));
}

// Odd entries read as none; every other entry, odd ones included, outlives
// the next write.
TEST_F(OrientationRecordTest, OddEntriesAreKeptBesideTheReadableOnes) {
  // An output stream creates no directories, so the parent has to exist before the file is written
  // by hand.
  std::filesystem::create_directories(std::filesystem::path(OrientationRecord::path()).parent_path());
  // Only B is well formed. A has a number for its orientation, C is no object, D carries an extra
  // key and E has a number for its boot, which does not equal the string "1".
  const auto odd = nlohmann::json::parse(R"({
    "A": {"boot": "1", "orientation": 3},
    "B": {"boot": "1", "orientation": "faceUp"},
    "C": 5,
    "D": {"boot": "1", "orientation": "portrait", "extra": "x"},
    "E": {"boot": 1, "orientation": "portrait"}
  })");
  std::ofstream(OrientationRecord::path()) << odd.dump();
  for (const char* udid : {"A", "C", "D", "E"}) EXPECT_EQ(OrientationRecord::read(udid, "1"), std::nullopt) << udid;
  EXPECT_EQ(OrientationRecord::read("B", "1"), O::faceUp);

  OrientationRecord::write(O::landscapeRight, "F", "2");
  OrientationRecord::write(O::landscapeLeft, "A", "1");
  // Starting from the odd entries proves that C, D and E survive both writes untouched, while A,
  // the one written to, is replaced whole. Comparing parsed JSON leaves key order and spacing out
  // of it.
  auto expected = odd;
  expected["F"] = {{"boot", "2"}, {"orientation", "landscapeRight"}};
  expected["A"] = {{"boot", "1"}, {"orientation", "landscapeLeft"}};
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(OrientationRecord::path())), expected);
  EXPECT_EQ(OrientationRecord::read("B", "1"), O::faceUp);
  EXPECT_EQ(OrientationRecord::read("A", "1"), O::landscapeLeft);
}

// A file that cannot be read, or holds no JSON object, reads as empty and is
// left as it is: the write is refused with the reason. An empty file holds
// nothing to keep.
TEST_F(OrientationRecordTest, AFileThatCannotBeReadIsNeverReplacedAndDamagedContentIs) {
  auto file = OrientationRecord::path();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // Damaged content holds nothing to keep: the next write starts afresh.
  for (const char* content : {"[1,2]", "not json", R"({"B":{"boot":"1","orientation":"faceUp"})", "\"text\""}) {
    std::ofstream(file, std::ios::trunc) << content;
    // The third content has a proper B entry but lacks the closing brace, so the text as a whole
    // does not parse and B reads as none.
    EXPECT_EQ(OrientationRecord::read("B", "1"), std::nullopt) << content;
    OrientationRecord::write(O::landscapeRight, "A", "1");
    EXPECT_EQ(OrientationRecord::read("A", "1"), O::landscapeRight) << content;
    // The exact text is compared: one compact object with only the new entry, and nothing left
    // over from the damaged content.
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"A":{"boot":"1","orientation":"landscapeRight"}})")
        << content;
  }

  std::filesystem::remove(file);
  // A directory in the file's place cannot be read as a file whatever the user's permissions, so
  // this case also holds when the tests run as root.
  std::filesystem::create_directory(file);
  testing::internal::CaptureStderr();
  OrientationRecord::write(O::landscapeRight, "A", "1");
  auto logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_directory(file));
  // The match stops at the opening parenthesis because the reason after it depends on the system.
  EXPECT_NE(logged.find("could not record A's orientation: " + file + " cannot be read ("), std::string::npos)
      << logged;
  // This removes a directory only if it is empty, which it still is after the refused write.
  std::filesystem::remove(file);

  // A lone newline counts as empty too, so the write goes ahead.
  std::ofstream(file, std::ios::trunc) << "\n";
  OrientationRecord::write(O::portrait, "A", "1");
  EXPECT_EQ(OrientationRecord::read("A", "1"), O::portrait);
}

}  // namespace
}  // namespace PlaxonSim

// plaxon-sim against the Counter fixture app inside a booted device, read
// through the real guest: taps by label land in every orientation, and the
// screen shows the app, changing only where the app changed.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"
#include "QZSimulatorControl/framebuffer/SurfaceImage.hpp"
#include "ServerProcess.hpp"
#include "WorldTools.hpp"
#include "platform/DeviceDisplays.hpp"
#include "platform/DeviceOrientation.hpp"
#include "platform/DisplayChannel.hpp"
#include "platform/Files.hpp"
#include "platform/ScenePainter.hpp"
#include "platform/ax/AXScene.hpp"

namespace PlaxonSim {
namespace {

namespace fs = std::filesystem;
using namespace WorldTools;
using nlohmann::json;

/// A booted device running Counter, and plaxon-sim with the real guest.
class CounterSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = QZSimulatorControl::SimulatedWorld::root();
    udid = createDevice("Counter");
    control("boot " + udid + " --wait");
    auto resources = root + "/Resources", run = root + "/run";
    fs::create_directories(resources);
    fs::create_directories(run);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    fs::copy_file(binary("Venmoor"), resources + "/Venmoor-iOS", fs::copy_options::overwrite_existing);
    auto app = root + "/Counter";
    fs::copy_file(std::string(PLAXON_BINARY_DIR) + "/simulator/fixtures/fake-app", app,
                  fs::copy_options::overwrite_existing);
    counter.emplace(std::vector<std::string>{binary("simplatctl"), "--root", root, "run", udid, app});
    ASSERT_TRUE(counter->line());  // the banner
    server.emplace(std::vector<std::string>{binary("plaxon-sim"), "--resources", resources});
    ASSERT_EQ(WorldTools::json(server->line())["event"], "ready");
    ASSERT_EQ(countLabel(), "Count: 0");
  }
  void TearDown() override {
    server.reset();
    if (counter) ::kill(counter->pid(), SIGTERM);
    counter.reset();
    control("shutdown " + udid);
  }

  /// The reply to the request (events in between are skipped).
  json request(const std::string& op, json parameters = json::object()) {
    parameters["id"] = ++id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server->send(parameters.dump());
    for (;;) {
      auto line = server->line();
      if (!line) return json();
      auto parsed = json::parse(*line, nullptr, false);
      if (parsed.value("id", -1) == id) return parsed;
    }
  }

  /// The count's label, once the app shows one (the app publishes its
  /// scene a moment after it starts).
  /// The count's label once it reads `expected`, or the last one read when
  /// 30 seconds pass first (a tap reaches the app a little later).
  std::string countLabelOnce(const std::string& expected) {
    std::string label;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         (label = countLabel()) != expected && std::chrono::steady_clock::now() < deadline;) {}
    return label;
  }

  std::string countLabel() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      auto found = request("inspect", {{"marker", "count"}, {"match", "id"}});
      if (found["ok"] == true && !found["result"]["elements"].empty())
        return found["result"]["elements"][0].value("label", "");
    }
    return "";
  }

  std::string udid;
  int id = 0;
  std::optional<ServerProcess> counter, server;
};

TEST_F(CounterSession, ATapByLabelCountsUpInEveryOrientation) {
  int count = 0;
  for (const char* orientation : {"landscapeLeft", "portraitUpsideDown", "landscapeRight", "portrait"}) {
    auto rotated = request("rotate", {{"orientation", orientation}});
    ASSERT_EQ(rotated["ok"], true) << rotated;
    EXPECT_EQ(rotated["result"]["rotation"], "rot0") << "a portrait app keeps its interface upright";
    auto tapped = request("tap", {{"label", "Increment"}});
    ASSERT_EQ(tapped["ok"], true) << tapped;
    EXPECT_EQ(tapped["result"], (json{{"x", 196.0}, {"y", 325.0}}));
    ++count;
    EXPECT_EQ(countLabelOnce("Count: " + std::to_string(count)), "Count: " + std::to_string(count))
        << "after turning to " << orientation;
  }
}

QZControlCore::ScreenshotImage decoded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  QZControlCore::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return QZControlCore::ScreenshotRenderer::decode(bytes);
}

/// The smallest rectangle (x, y, width, height in pixels) holding every
/// pixel that differs; all zero when none does.
std::array<std::size_t, 4> difference(const QZControlCore::ScreenshotImage& a,
                                      const QZControlCore::ScreenshotImage& b) {
  std::size_t left = a.width, top = a.height, right = 0, bottom = 0;
  for (std::size_t y = 0; y < a.height; ++y) {
    for (std::size_t x = 0; x < a.width; ++x) {
      auto at = (y * a.width + x) * 4;
      if (std::equal(&a.pixels[at], &a.pixels[at] + 4, &b.pixels[at])) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x + 1),
      bottom = std::max(bottom, y + 1);
    }
  }
  if (right == 0) return {0, 0, 0, 0};
  return {left, top, right - left, bottom - top};
}

TEST_F(CounterSession, TheScreenShowsTheAppAndChangesOnlyWhereTheCountDid) {
  auto directory = QZSimulatorControl::SimulatedWorld::root() + "/counter-shots";
  fs::create_directories(directory);
  auto shot = [&](const std::string& name) {
    auto path = directory + "/" + name + ".png";
    auto taken = request("screenshot", {{"path", path}});
    EXPECT_EQ(taken["ok"], true) << taken;
    return decoded(path);
  };
  // The button is drawn where the app lays it out: its middle is not the
  // background's colour, and differs from the window around it.
  QZControlCore::ScreenshotImage first, again;
  auto pixel = [&](std::size_t x, std::size_t y) {
    auto at = (y * first.width + x) * 4;
    return std::vector<std::uint8_t>(&first.pixels[at], &first.pixels[at] + 4);
  };
  auto drawn = [&] {
    return first.width == 1179u && first.height == 2556u && pixel(3 * 100, 3 * 305) != pixel(3 * 50, 3 * 305);
  };
  // The app's first frame reaches the display a moment after its scene.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    first = shot("first");
    if (drawn()) break;
  }
  ASSERT_EQ(first.width, 1179u);
  ASSERT_EQ(first.height, 2556u);
  EXPECT_TRUE(drawn()) << "the Increment button";
  again = shot("again");
  EXPECT_EQ(first.pixels, again.pixels) << "nothing changed, nothing moved";

  ASSERT_EQ(request("tap", {{"label", "Increment"}})["ok"], true);
  EXPECT_EQ(countLabelOnce("Count: 1"), "Count: 1");
  QZControlCore::ScreenshotImage after;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    after = shot("after");
    if (after.pixels != first.pixels) break;
  }
  auto changed = difference(first, after);
  ASSERT_GT(changed[2], 0u) << "the count's text changed on screen";
  // The count's frame: (96, 400) 200 x 40 points at scale 3.
  EXPECT_GE(changed[0], 288u);
  EXPECT_GE(changed[1], 1200u);
  EXPECT_LE(changed[0] + changed[2], 888u);
  EXPECT_LE(changed[1] + changed[3], 1320u);
}

/// The device's main display as the device shows it now, read over a
/// display connection of its own: its surface id and image, or nothing
/// while the device leaves the main display out.
std::optional<std::pair<std::uint32_t, QZControlCore::ScreenshotImage>> shownNow(const std::string& udid) {
  int channel = simplat::DisplayChannel::connect(udid);
  if (channel < 0) return std::nullopt;
  std::optional<std::pair<std::uint32_t, QZControlCore::ScreenshotImage>> shown;
  while (auto message = simplat::DisplayChannel::receive(channel)) {
    auto fields = json::parse(message->json, nullptr, false);
    auto surface = message->descriptor >= 0 ? simplat::IOSurface::adopt(message->descriptor) : nullptr;
    if (fields.value("kind", "") == "ready") break;
    if (fields.value("kind", "") == "display" && fields.value("index", -1) == 0 && surface)
      shown.emplace(surface->id(), QZControlCore::ScreenshotImage(QZSimulatorControl::imageOfSurface(*surface)));
  }
  ::close(channel);
  return shown;
}

/// What an upright iPhone 15 shows for the device's state as it is on disk:
/// black while the main display sleeps, else the frontmost app's scene.
QZControlCore::ScreenshotImage screenOfState(const std::string& udid) {
  auto data = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data";
  auto surface = simplat::IOSurface::create(1179, 2556);
  if (simplat::mainDisplayAsleep(simplat::readFile(data + "/simplat/displays.json").value_or(""))) {
    simplat::renderScene(*surface, simplat::Scene{0xff000000, {}});
    return QZSimulatorControl::imageOfSurface(*surface);
  }
  std::optional<simplat::ax::Scene> app;
  simplat::ax::SceneDirectory scenes(data);
  if (auto pid = scenes.frontmost()) {
    auto text = simplat::readFile(scenes.sceneFile(*pid)).value_or("");
    if (!text.empty()) app = simplat::ax::sceneFromJSON(json::parse(text));
  }
  simplat::renderScene(*surface, simplat::paintScreen(app, 393, 852, 3));
  return QZSimulatorControl::imageOfSurface(*surface);
}

// Each change gives the main display a new surface (or none: the press
// that sleeps black, the reboot a new runtime); a tap on "Increment"
// follows. Once the device shows the state it holds (a fresh read of its
// display equals that state drawn), the long-lived server's screenshot
// shows the same, never the surface it used before.
TEST_F(CounterSession, AScreenshotShowsWhatTheDisplayShowsAfterEveryChangeOfItsSurface) {
  auto root = QZSimulatorControl::SimulatedWorld::root();
  auto directory = root + "/now";
  fs::create_directories(directory);
  ASSERT_EQ(request("screenshot", {{"path", directory + "/first.png"}})["ok"], true);
  auto press = [&](ServerProcess& by, int id) {
    by.send(json{{"id", id}, {"op", "button"}, {"udid", udid}, {"name", "lock"}}.dump());
    for (;;) {
      auto answer = WorldTools::json(by.line());
      if (answer.is_null() || answer.value("id", 0) == id) return answer.value("ok", false);
    }
  };
  struct Change {
    const char* name;
    std::function<void()> make;
    int count;  ///< the count the app shows after the change and the tap; 0: asleep
  };
  const Change changes[] = {
      {"turns",
       [&] {
         ASSERT_EQ(request("rotate", {{"orientation", "landscapeLeft"}})["ok"], true);
         ASSERT_EQ(request("rotate", {{"orientation", "portrait"}})["ok"], true);
       },
       1},
      {"a sleep press", [&] { ASSERT_TRUE(press(*server, ++id)); }, 0},
      {"a wake", [&] { ASSERT_TRUE(press(*server, ++id)); }, 2},
      {"another server's presses",
       [&] {
         ServerProcess other({binary("plaxon-sim")});
         ASSERT_EQ(WorldTools::json(other.line())["event"], "ready");
         ASSERT_TRUE(press(other, 1));
         ASSERT_TRUE(press(other, 2));
       },
       3},
      {"a main display that goes away and comes back",
       [&] {
         auto before = shownNow(udid);
         ASSERT_TRUE(before);
         control("fault main-display-missing " + udid + " 1");
         for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
           auto shown = shownNow(udid);
           if (shown && shown->first != before->first) break;
           ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the main display never came back";
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       },
       4},
      {"a reboot",
       [&] {
         control("shutdown " + udid);
         EXPECT_TRUE(counter->exitStatus());
         control("boot " + udid + " --wait");
         counter.emplace(
             std::vector<std::string>{binary("simplatctl"), "--root", root, "run", udid, root + "/Counter"});
         ASSERT_TRUE(counter->line());  // the banner
       },
       1},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    if (HasFatalFailure()) return;
    ASSERT_EQ(request("tap", {{"x", 196}, {"y", 325}})["ok"], true);
    if (change.count > 0) {
      auto count = "Count: " + std::to_string(change.count);
      ASSERT_EQ(countLabelOnce(count), count);
    }
    auto state = screenOfState(udid);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      auto shown = shownNow(udid);
      if (shown && shown->second.pixels == state.pixels) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device never showed its state";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto path = directory + "/shot.png";
    auto taken = request("screenshot", {{"path", path}});
    ASSERT_EQ(taken["ok"], true) << taken;
    auto shot = decoded(path);
    ASSERT_EQ(shot.width, state.width);
    ASSERT_EQ(shot.height, state.height);
    auto wrong = difference(state, shot);
    EXPECT_EQ(wrong[2], 0u) << "the screenshot differs from what the display shows in " << wrong[2] << " x " << wrong[3]
                            << " pixels at (" << wrong[0] << ", " << wrong[1] << ")";
  }
}

/// The pixel at (x, y) in points of an iPhone 15 screenshot (scale 3), as ARGB.
std::uint32_t argbAt(const QZControlCore::ScreenshotImage& image, double x, double y) {
  auto at = (static_cast<std::size_t>(y * 3) * image.width + static_cast<std::size_t>(x * 3)) * 4;
  const auto* p = &image.pixels[at];
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

/// What is wrong with a screenshot of the Counter app ("" when nothing):
/// the window at the top, the button and the count's text must all show.
std::string notWhole(const QZControlCore::ScreenshotImage& image) {
  if (image.width != 1179u || image.height != 2556u) return "not a whole screen";
  if (argbAt(image, 196, 100) != 0xffffffffu) return "no window at the top";
  if (argbAt(image, 100, 305) != 0xff007affu) return "no button";
  for (double y = 400; y < 440; y += 1.0 / 3)
    for (double x = 96; x < 296; x += 1.0 / 3)
      if (argbAt(image, x, y) == 0xff1c1c1eu) return "";
  return "no count";
}

// The device repaints slowly (background, then each element, a pause
// between them), so screenshots taken while it repaints after the taps are
// certain to meet a frame half drawn unless only whole frames are shown.
// The pairs are written at once, as a script would.
TEST_F(CounterSession, EveryScreenshotAfterATapShowsAWholeFrame) {
  control("fault slow-paint " + udid + " 40");
  auto directory = QZSimulatorControl::SimulatedWorld::root() + "/whole";
  fs::create_directories(directory);
  constexpr int rounds = 100;
  std::string lines;
  for (int round = 0; round < rounds; ++round) {
    lines += json{{"id", 1000 + 2 * round}, {"op", "tap"}, {"udid", udid}, {"x", 196}, {"y", 325}}.dump() + "\n";
    lines += json{{"id", 1001 + 2 * round},
                  {"op", "screenshot"},
                  {"udid", udid},
                  {"path", directory + "/" + std::to_string(round) + ".png"}}
                 .dump() +
             "\n";
  }
  lines.pop_back();
  server->send(lines);
  for (int answered = 0; answered < 2 * rounds;) {
    auto reply = WorldTools::json(server->line());
    if (!reply.contains("id")) continue;
    ASSERT_EQ(reply["ok"], true) << reply;
    ++answered;
  }
  int wrong = 0;
  std::string first;
  for (int round = 0; round < rounds; ++round) {
    auto problem = notWhole(decoded(directory + "/" + std::to_string(round) + ".png"));
    if (problem.empty()) continue;
    if (wrong++ == 0) first = "screenshot " + std::to_string(round) + ": " + problem;
  }
  EXPECT_EQ(wrong, 0) << first;
  control("fault clear " + udid);
}

/// The device's accepted HID events so far.
std::vector<std::string> hidLog(const std::string& udid) {
  std::ifstream in(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data/simplat/hid.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each input op goes to a device whose runtime is stopped, to a server whose
// HID engine is not connected yet, so it runs out of time. Once the device
// runs again and the late request has ended, a marker key sent after it is
// the only input the device got.
TEST_F(CounterSession, InputAnsweredAsFailedIsNeverCarriedOut) {
  auto record = nlohmann::json::parse(
      std::ifstream(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/device.json"));
  pid_t runtime = record["pid"].get<int>();
  auto resources = QZSimulatorControl::SimulatedWorld::root() + "/Resources";
  const json ops[] = {
      {{"op", "text"}, {"text", "hi"}},        {{"op", "key"}, {"name", "Return"}},
      {{"op", "button"}, {"name", "home"}},    {{"op", "rotate"}, {"orientation", "landscapeLeft"}},
      {{"op", "tap"}, {"label", "Increment"}},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.dump());
    ServerProcess late({binary("plaxon-sim"), "--timeout", "2", "--resources", resources});
    ASSERT_EQ(WorldTools::json(late.line())["event"], "ready");
    auto before = hidLog(udid).size();
    ASSERT_EQ(::kill(runtime, SIGSTOP), 0);
    auto request = op;
    request["id"] = 1;
    request["udid"] = udid;
    late.send(request.dump());
    auto answer = WorldTools::json(late.line());
    ::kill(runtime, SIGCONT);
    // Out of time, whatever the woken operation did: its own answer comes
    // too late and is dropped.
    ASSERT_EQ(answer["ok"], false) << answer;
    ASSERT_NE(answer.value("error", "").find("did not answer within 2 s"), std::string::npos) << answer;
    // The late request has ended (carried out or given up) once its own
    // answer is dropped.
    std::string said;
    for (;;) {
      auto line = late.errorLine();
      ASSERT_TRUE(line) << "the late request never ended; it answered " << answer << " and said:\n" << said;
      if (line->find("dropped the late answer of request 1") != std::string::npos) break;
      said += *line + "\n";
    }
    late.send(json{{"id", 2}, {"op", "key"}, {"udid", udid}, {"name", "Page_Up"}}.dump());
    ASSERT_EQ(WorldTools::json(late.line())["ok"], true);
    // The marker's press and release, in the order the device took input.
    std::vector<std::string> after;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto log = hidLog(udid);
      after.assign(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
      if (after.size() >= 2 && after.back().find(R"("state":"up")") != std::string::npos) break;
    }
    EXPECT_EQ(after.size(), 2u) << "only the marker reached the device: " << json(after).dump();
    if (!after.empty()) {
      EXPECT_NE(after[0].find(R"("usage":75,"state":"down")"), std::string::npos) << after[0];
    }
  }
  EXPECT_EQ(countLabel(), "Count: 0");
}

// A server whose HID engine is connected sends every input kind to a
// device whose runtime is stopped: none is answered ok, as the device took
// none of it. The runtime is then killed, so input answered ok would be lost.
TEST_F(CounterSession, InputToAStoppedDeviceIsNeverAnsweredOk) {
  auto record = nlohmann::json::parse(
      std::ifstream(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/device.json"));
  pid_t runtime = record["pid"].get<int>();
  auto resources = QZSimulatorControl::SimulatedWorld::root() + "/Resources";
  ServerProcess connected({binary("plaxon-sim"), "--timeout", "1", "--resources", resources});
  ASSERT_EQ(WorldTools::json(connected.line())["event"], "ready");
  int id = 0;
  auto send = [&](json request) {
    request["id"] = ++id;
    request["udid"] = udid;
    connected.send(request.dump());
    for (;;) {
      auto line = connected.line();
      if (!line) return json();
      auto answer = json::parse(*line, nullptr, false);
      if (answer.value("id", 0) == id) return answer;
    }
  };
  ASSERT_EQ(send({{"op", "key"}, {"name", "Page_Up"}})["ok"], true);
  auto before = hidLog(udid).size();
  ASSERT_EQ(::kill(runtime, SIGSTOP), 0);
  const json ops[] = {
      {{"op", "text"}, {"text", "hi"}},
      {{"op", "key"}, {"name", "Return"}, {"count", 2}},
      {{"op", "button"}, {"name", "home"}},
      {{"op", "button"}, {"name", "apple-pay"}},
      {{"op", "tap"}, {"x", 196}, {"y", 325}},
      {{"op", "tap"}, {"x", 196}, {"y", 325}, {"duration", 0.2}},
      {{"op", "tap"}, {"label", "Increment"}},
      {{"op", "touch"}, {"x", 196}, {"y", 325}, {"phase", "down"}},
      {{"op", "swipe"}, {"x", 100}, {"y", 600}, {"x2", 100}, {"y2", 200}, {"duration", 0.1}},
      {{"op", "touchPath"}, {"points", {{{"x", 100}, {"y", 600}}, {{"x", 100}, {"y", 500}}}}},
      {{"op", "touch2Path"},
       {"points2",
        {{{"x1", 100}, {"y1", 400}, {"x2", 200}, {"y2", 400}}, {{"x1", 50}, {"y1", 400}, {"x2", 250}, {"y2", 400}}}}},
      {{"op", "rotate"}, {"orientation", "landscapeLeft"}},
  };
  for (const auto& op : ops) {
    auto answer = send(op);
    EXPECT_EQ(answer["ok"], false) << op.dump() << " was answered " << answer;
  }
  ASSERT_EQ(::kill(runtime, SIGKILL), 0);
  EXPECT_EQ(hidLog(udid).size(), before) << "the stopped device took nothing";
}

// setKeyboard to a device whose runtime is stopped runs out of time while
// the device's defaults tool is asked to write the keyboard preference; the
// failure says so, and once the device runs again and the late request has
// ended, the host has not written the hardware-keyboard setting after all.
TEST_F(CounterSession, AKeyboardSettingAnsweredAsFailedIsNeverWritten) {
  auto device = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid;
  pid_t runtime = nlohmann::json::parse(std::ifstream(device + "/device.json"))["pid"].get<int>();
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{runtime};
  auto settings = device + "/data/simplat/platform/settings.json";
  auto keyboard = [&] {
    auto stored = nlohmann::json::parse(std::ifstream(settings), nullptr, false);
    return stored.is_object() && stored.contains("hardware_keyboard") ? stored["hardware_keyboard"] : json();
  };
  auto before = keyboard();
  ServerProcess late({binary("plaxon-sim"), "--timeout", "2"});
  ASSERT_EQ(WorldTools::json(late.line())["event"], "ready");
  ASSERT_EQ(::kill(runtime, SIGSTOP), 0);
  late.send(json{{"id", 1}, {"op", "setKeyboard"}, {"udid", udid}, {"state", "hide"}}.dump());
  auto answer = WorldTools::json(late.line());
  ::kill(runtime, SIGCONT);
  EXPECT_EQ(answer, (json{{"id", 1},
                          {"ok", false},
                          {"error", "simulator " + udid +
                                        " did not answer within 2 s: waited for its defaults tool to write the "
                                        "keyboard preference"}}));
  for (;;) {
    auto line = late.errorLine();
    ASSERT_TRUE(line) << "the late request never ended";
    if (line->find("dropped the late answer of request 1") != std::string::npos) break;
  }
  EXPECT_EQ(keyboard(), before) << "the failed request wrote " << keyboard();
  // In time, it is written.
  EXPECT_EQ(request("setKeyboard", {{"state", "hide"}})["ok"], true);
  EXPECT_EQ(keyboard().value("enabled", false), true);
}

// A display state the device cannot change (its file holds no JSON object)
// takes no turn and no power press: rotate and the lock button fail with
// the device's reason, and nothing has turned. A device that reports no
// motion state is turned through the Purple port, which answers nothing;
// its refusal comes the same way.
TEST_F(CounterSession, ATurnOrAPowerPressTheDeviceRefusesFailsWithItsReason) {
  // A server that reads the motion capabilities afresh, with none reported.
  control("fault motion-state " + udid + " false");
  ServerProcess purple(
      {binary("plaxon-sim"), "--resources", QZSimulatorControl::SimulatedWorld::root() + "/Resources"});
  ASSERT_EQ(WorldTools::json(purple.line())["event"], "ready");
  auto purpleRequest = [&](const std::string& op, json parameters) {
    parameters["id"] = ++id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    purple.send(parameters.dump());
    for (;;) {
      auto parsed = WorldTools::json(purple.line());
      if (parsed.is_null() || parsed.value("id", -1) == id) return parsed;
    }
  };
  auto state = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data/simplat/displays.json";
  bool existed = fs::exists(state);
  std::string kept;
  {
    std::ifstream in(state);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(state) << "not a display state\n";
  auto restore = [&] {
    if (existed)
      std::ofstream(state) << kept;
    else
      fs::remove(state);
  };
  struct Case {
    const char* op;
    json parameters;
    std::string refusal;
    bool throughPurple = false;
  };
  const Case cases[] = {
      {"rotate", {{"orientation", "landscapeLeft"}}, "the orientation landscapeLeft is not taken: "},
      {"button", {{"name", "lock"}}, "the power button press is not taken: "},
      {"rotate",
       {{"orientation", "landscapeLeft"}},
       "PurpleWorkspacePort took the input but the device refused it: the orientation landscapeLeft is not taken: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.throughPurple ? " through the Purple port" : ""));
    auto answer = c.throughPurple ? purpleRequest(c.op, c.parameters) : request(c.op, c.parameters);
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_NE(answer.value("error", "").find(c.refusal), std::string::npos) << answer;
  }
  std::string now;
  {
    std::ifstream in(state);
    now.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(now, "not a display state\n");
  restore();
  auto turned = request("rotate", {{"orientation", "landscapeLeft"}});
  EXPECT_EQ(turned["ok"], true) << turned;
  EXPECT_EQ(request("rotate", {{"orientation", "portrait"}})["ok"], true);
  // A turn the device takes clears the refusal the Purple port had.
  auto taken = purpleRequest("rotate", {{"orientation", "landscapeRight"}});
  EXPECT_EQ(taken["ok"], true) << taken;
  EXPECT_EQ(purpleRequest("rotate", {{"orientation", "portrait"}})["ok"], true);
  control("fault clear " + udid);
}

// Turns through the Purple port (no motion state reported): one the device
// refuses, then, while nothing drains the port, good turns to another
// orientation and to the refused one. Each answer is about its own turn:
// the earlier refusal is given to neither, and the device carries out the
// last turn once the port drains again.
TEST_F(CounterSession, TheAnswerToATurnIsAboutThatTurn) {
  control("fault motion-state " + udid + " false");
  ServerProcess purple(
      {binary("plaxon-sim"), "--resources", QZSimulatorControl::SimulatedWorld::root() + "/Resources"});
  ASSERT_EQ(WorldTools::json(purple.line())["event"], "ready");
  auto turn = [&](const std::string& orientation) {
    purple.send(json{{"id", ++id}, {"op", "rotate"}, {"udid", udid}, {"orientation", orientation}}.dump());
    for (;;) {
      auto parsed = WorldTools::json(purple.line());
      if (parsed.is_null() || parsed.value("id", -1) == id) return parsed;
    }
  };
  simplat::DeviceDirectory device(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid);
  auto state = device.simplatDirectory() + "/displays.json";
  auto kept = simplat::readFile(state);
  std::ofstream(state) << "not a display state\n";
  auto refused = turn("landscapeLeft");
  ASSERT_EQ(refused["ok"], false) << refused;
  ASSERT_NE(refused.value("error", "").find("the orientation landscapeLeft is not taken: "), std::string::npos)
      << refused;
  if (kept) {
    std::ofstream(state) << *kept;
  } else {
    fs::remove(state);
  }
  control("fault purple-stalled " + udid);
  for (const char* orientation : {"landscapeRight", "landscapeLeft"}) {
    SCOPED_TRACE(orientation);
    auto answer = turn(orientation);
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer.value("error", "").find("is not taken"), std::string::npos) << answer;
  }
  // The port drains again (motion state still unreported): the last turn is carried out.
  control("fault clear " + udid);
  control("fault motion-state " + udid + " false");
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    if (simplat::readDeviceOrientation(device) == "landscapeLeft") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the device never turned: " << simplat::readDeviceOrientation(device).value_or("(none)");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto back = turn("portrait");
  EXPECT_EQ(back["ok"], true) << back;
  control("fault clear " + udid);
}

// Two servers tap the one device: the second tap is sent while the first
// one's finger is held down, and is carried out after it, not inside it.
TEST_F(CounterSession, TapsOfTwoServersOnOneDeviceAreEachOnePress) {
  auto before = hidLog(udid).size();
  ServerProcess other({binary("plaxon-sim")});
  ASSERT_EQ(WorldTools::json(other.line())["event"], "ready");
  server->send(json{{"id", 900}, {"op", "tap"}, {"udid", udid}, {"x", 196}, {"y", 325}, {"duration", 2}}.dump());
  // The held finger is down on the device.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    auto log = hidLog(udid);
    if (std::any_of(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                    [](const auto& line) { return line.find(R"("event_type":"start")") != std::string::npos; }))
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the held tap never reached the device";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  other.send(json{{"id", 1}, {"op", "tap"}, {"udid", udid}, {"x", 196}, {"y", 325}}.dump());
  EXPECT_EQ(WorldTools::json(other.line())["ok"], true);
  for (;;) {
    auto reply = WorldTools::json(server->line());
    if (reply.value("id", 0) != 900) continue;
    EXPECT_EQ(reply["ok"], true) << reply;
    break;
  }
  std::vector<std::string> strokes;
  auto log = hidLog(udid);
  for (auto line = log.begin() + static_cast<std::ptrdiff_t>(before); line != log.end(); ++line) {
    auto event = json::parse(*line);
    if (event.value("kind", "") == "digitizer") strokes.push_back(event.value("event_type", ""));
  }
  EXPECT_EQ(strokes, (std::vector<std::string>{"start", "end", "start", "end"}));
  EXPECT_EQ(countLabelOnce("Count: 2"), "Count: 2");
}

/// The device's digitizer event types ("start", "position", "end") from
/// line `from` of its HID log on.
std::vector<std::string> strokesSince(const std::string& udid, std::size_t from) {
  std::vector<std::string> strokes;
  auto log = hidLog(udid);
  for (auto line = log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())); line != log.end(); ++line) {
    auto event = json::parse(*line);
    if (event.value("kind", "") == "digitizer") strokes.push_back(event.value("event_type", ""));
  }
  return strokes;
}

/// The size of the device's HID log in bytes.
std::uintmax_t hidLogSize(const std::string& udid) {
  std::error_code error;
  auto size =
      fs::file_size(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data/simplat/hid.jsonl", error);
  return error ? 0 : size;
}

// One server sends a long touch path without pauses; the device stops
// taking input after its first point, so the path's step stays on its way
// (the connection to the device is full) after the path is cut off at its
// limit. The next input waits for that step, and says so.
TEST_F(CounterSession, InputWaitingForAnEarlierRequestOfItsServerNamesIt) {
  auto record = nlohmann::json::parse(
      std::ifstream(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/device.json"));
  pid_t runtime = record["pid"].get<int>();
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{runtime};
  auto log = QZSimulatorControl::SimulatedWorld::root() + "/one-server.log";
  // Its log goes to a file: the path logs every point.
  ServerProcess one({"/bin/sh", "-c", "exec \"$0\" --timeout 1 2>\"$1\"", binary("plaxon-sim"), log});
  ASSERT_EQ(WorldTools::json(one.line())["event"], "ready");
  auto answerTo = [&](int id) {
    for (;;) {
      auto line = one.line();
      if (!line) return json();
      auto answer = json::parse(*line, nullptr, false);
      if (answer.value("id", 0) == id) return answer;
    }
  };
  one.send(json{{"id", 1}, {"op", "key"}, {"udid", udid}, {"name", "Page_Up"}}.dump());
  ASSERT_EQ(answerTo(1)["ok"], true);
  json points = json::array();
  for (int i = 0; i < 60000; ++i) points.push_back({{"x", 100}, {"y", 600 - i % 400}, {"dt_ms", 0}});
  auto before = hidLogSize(udid);
  one.send(json{{"id", 2}, {"op", "touchPath"}, {"udid", udid}, {"points", points}}.dump());
  while (hidLogSize(udid) == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_EQ(::kill(runtime, SIGSTOP), 0);
  EXPECT_EQ(answerTo(2)["ok"], false);
  one.send(json{{"id", 3}, {"op", "key"}, {"udid", udid}, {"name", "Page_Up"}}.dump());
  EXPECT_EQ(answerTo(3), (json{{"id", 3},
                               {"ok", false},
                               {"error", "simulator " + udid +
                                             " did not answer within 1 s: waited for request 2's input, cut off at "
                                             "its limit, to end"}}));
  ::kill(runtime, SIGCONT);
  // Once the cut-off path has ended, input goes on.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("dropped the late answer of request 2") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cut-off path never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  one.send(json{{"id", 4}, {"op", "key"}, {"udid", udid}, {"name", "Page_Up"}}.dump());
  EXPECT_EQ(answerTo(4)["ok"], true);
}

// A server whose guests' socket directory is unusable cannot take the
// device's input lock: its input fails with the reason and reaches nothing.
TEST_F(CounterSession, InputFailsWhenTheInputLockCannotBeMade) {
  auto run = QZSimulatorControl::SimulatedWorld::root() + "/unusable";
  fs::create_directories(run);
  std::ofstream(run + "/zdx-vmr-v6") << "not a directory\n";
  ServerProcess unlocked({"/usr/bin/env", "XDG_RUNTIME_DIR=" + run, binary("plaxon-sim")});
  ASSERT_EQ(WorldTools::json(unlocked.line())["event"], "ready");
  auto before = hidLog(udid).size();
  const json ops[] = {{{"op", "key"}, {"name", "Page_Up"}}, {{"op", "tap"}, {"x", 50}, {"y", 700}}};
  int id = 0;
  for (auto op : ops) {
    op["id"] = ++id;
    op["udid"] = udid;
    unlocked.send(op.dump());
    auto answer = WorldTools::json(unlocked.line());
    EXPECT_EQ(answer["ok"], false) << answer;
    auto error = answer.value("error", "");
    auto prefix = "the input lock of simulator " + udid + " could not be taken: ";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
    EXPECT_GT(error.size(), prefix.size()) << "the reason is given";
  }
  EXPECT_EQ(hidLog(udid).size(), before);
}

// A server killed while it holds a long press leaves the finger down; the
// next server's tap lifts it before its own stroke, whether the killed
// server is reaped already or still a zombie (ended, not yet waited for).
TEST_F(CounterSession, AFingerLeftDownByAKilledServerIsLiftedBeforeTheNextStroke) {
  for (bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped" : "a zombie");
    auto before = hidLog(udid).size();
    ServerProcess pressing({binary("plaxon-sim")});
    ASSERT_EQ(WorldTools::json(pressing.line())["event"], "ready");
    pressing.send(json{{"id", 1}, {"op", "tap"}, {"udid", udid}, {"x", 50}, {"y", 700}, {"duration", 30}}.dump());
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         strokesSince(udid, before).empty();) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the long press never reached the device";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pressing.pid(), SIGKILL);  // the finger still down
    if (reaped) {
      ASSERT_TRUE(pressing.exitStatus());
    } else {
      siginfo_t ended{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pressing.pid()), &ended, WEXITED | WNOWAIT), 0);
    }
    EXPECT_EQ(request("tap", {{"x", 50}, {"y", 700}})["ok"], true);
    EXPECT_EQ(strokesSince(udid, before), (std::vector<std::string>{"start", "end", "start", "end"}));
  }
}

// Once the app ends the Home screen is in front: nothing there to tap by
// label, upright or turned; a read says no application is in front.
TEST_F(CounterSession, TheHomeScreenHasNothingToTapByLabel) {
  ::kill(counter->pid(), SIGTERM);
  EXPECT_EQ(counter->exitStatus(), 0);
  counter.reset();
  for (const char* orientation : {"portrait", "landscapeLeft"}) {
    SCOPED_TRACE(orientation);
    ASSERT_EQ(request("rotate", {{"orientation", orientation}})["ok"], true);
    auto read = request("inspect");
    EXPECT_EQ(read["ok"], false) << read;
    auto tapped = request("tap", {{"label", "Increment"}});
    EXPECT_EQ(tapped["error"], R"(no element on screen has a label containing "Increment")") << tapped;
  }
}

}  // namespace
}  // namespace PlaxonSim

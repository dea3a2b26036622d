// The operations on one simulator end to end: plaxon-sim streaming a booted
// device's display to fbsink, rotating it and taking screenshots; and a
// device in process whose host has stopped reading.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorAX/FixtureTree.hpp"
#include "QZSimulatorBridgeProtocol/CodingText.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "ServerProcess.hpp"
#include "WorldTools.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/ax/AXScene.hpp"
#include "plaxon-sim/Registry.hpp"
#include "plaxon-sim/SurfacePort.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {
namespace {

using namespace WorldTools;
using nlohmann::json;

/// "frame" events that reply() passed over.
int framesSkipped = 0;

/// The next line of the server that is not a "frame" event.
json reply(ServerProcess& server) {
  for (;;) {
    auto line = WorldTools::json(server.line());
    if (line.is_discarded() || line.is_null() || line.value("event", "") != "frame") return line;
    ++framesSkipped;
  }
}

/// The next line of the process that matches (null after 30 s of silence).
json lineWhere(ServerProcess& process, const std::function<bool(const json&)>& wanted) {
  for (;;) {
    auto line = process.line();
    if (!line) return json();
    auto parsed = json::parse(*line, nullptr, false);
    if (wanted(parsed)) return parsed;
  }
}

/// (width, height) from a PNG file's header, or (0, 0).
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in || std::string(reinterpret_cast<char*>(header) + 1, 3) != "PNG") return {0, 0};
  auto be = [&](int at) {
    return std::uint32_t(header[at]) << 24 | std::uint32_t(header[at + 1]) << 16 | std::uint32_t(header[at + 2]) << 8 |
           header[at + 3];
  };
  return {be(16), be(20)};
}

/// A resources directory `name` in the world whose guest binary is the
/// build's `guest`; XDG_RUNTIME_DIR points into the world, where plaxon-sim
/// stages it.
std::string guestResources(const std::string& name, const std::string& guest) {
  auto root = QZSimulatorControl::SimulatedWorld::root();
  auto resources = root + "/" + name, run = root + "/run";
  std::filesystem::create_directories(resources);
  std::filesystem::create_directories(run);
  std::filesystem::copy_file(binary(guest), resources + "/Venmoor-iOS",
                             std::filesystem::copy_options::overwrite_existing);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  return resources;
}

/// A booted device whose display plaxon-sim serves to an fbsink listening
/// on `service`; request() numbers each request for the device and returns
/// the reply.
struct StreamedDevice {
  std::string udid;
  ServerProcess sink;
  /// plaxon-sim starts once the sink listens.
  bool sinkListening;
  ServerProcess server;
  int id = 0;

  StreamedDevice(const std::string& name, const std::string& service)
      : udid(bootedDevice(name)),
        sink({binary("fbsink"), "--root", QZSimulatorControl::SimulatedWorld::root(), service}),
        sinkListening(WorldTools::json(sink.line())["event"] == "listening"),
        server({binary("plaxon-sim"), "--service", service}) {}

  /// Whether both programs said they are up.
  bool up() { return sinkListening && WorldTools::json(server.line())["event"] == "ready"; }

  json request(const std::string& op, json parameters = json::object()) {
    parameters["id"] = ++id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server.send(parameters.dump());
    return reply(server);
  }

 private:
  static std::string bootedDevice(const std::string& name) {
    auto udid = createDevice(name);
    control("boot " + udid + " --wait");
    return udid;
  }
};

// A receiver that registers after plaxon-sim started is looked up at the
// next attach; until then attach says the service was not found.
TEST(PlaxonSimDevice, AttachFindsAReceiverThatRegisteredLater) {
  auto udid = createDevice("Late");
  control("boot " + udid + " --wait");
  ServerProcess server({binary("plaxon-sim"), "--service", "com.example.later"});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  auto attach = [&](int id) {
    server.send(json{{"id", id}, {"op", "attach"}, {"udid", udid}}.dump());
    return reply(server);
  };
  EXPECT_EQ(attach(1),
            (json{{"id", 1}, {"ok", false}, {"error", "the framebuffer service 'com.example.later' was not found"}}));
  ServerProcess sink({binary("fbsink"), "--root", QZSimulatorControl::SimulatedWorld::root(), "com.example.later"});
  ASSERT_EQ(WorldTools::json(sink.line())["event"], "listening");
  EXPECT_EQ(attach(2)["ok"], true);
  EXPECT_EQ(WorldTools::json(sink.line())["event"], "surface");
  control("shutdown " + udid);
}

TEST(PlaxonSimDevice, AttachStreamsToTheSinkRotateAnnouncesAndScreenshotsFollowTheTurn) {
  auto udid = createDevice("Streamed");
  control("boot " + udid + " --wait");
  ServerProcess sink({binary("fbsink"), "--root", QZSimulatorControl::SimulatedWorld::root(), "com.example.screens"});
  ASSERT_EQ(WorldTools::json(sink.line())["event"], "listening");
  ServerProcess server({binary("plaxon-sim"), "--service", "com.example.screens"});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  auto request = [&](int id, const std::string& op, json parameters = json::object()) {
    parameters["id"] = id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server.send(parameters.dump());
  };

  request(1, "attach");
  auto attached = reply(server);
  EXPECT_EQ(attached, (json{{"id", 1},
                            {"ok", true},
                            {"result",
                             {{"udid", udid},
                              {"name", "Streamed"},
                              {"stream", 1},
                              {"pointWidth", 393.0},
                              {"pointHeight", 852.0},
                              {"panelWidth", 393.0},
                              {"panelHeight", 852.0},
                              {"rotation", "rot0"},
                              {"scale", 3.0},
                              {"deviceTypePath", QZSimulatorControl::SimulatedWorld::root() +
                                                     "/Applications/Xcode.app/Contents/Developer/Platforms/"
                                                     "iPhoneOS.platform/Library/Developer/CoreSimulator/Profiles/"
                                                     "DeviceTypes/iPhone 15.simdevicetype"}}}}));
  auto first = WorldTools::json(sink.line());
  EXPECT_EQ(first["event"], "surface");
  EXPECT_EQ(first["stream"], 1);
  EXPECT_EQ(first["width"], 1179);
  EXPECT_EQ(first["height"], 2556);

  auto directory = QZSimulatorControl::SimulatedWorld::root() + "/shots";
  std::filesystem::create_directories(directory);
  request(2, "screenshot", {{"path", directory + "/upright.png"}});
  EXPECT_EQ(reply(server)["result"], (json{{"path", directory + "/upright.png"},
                                           {"pixelWidth", 1179},
                                           {"pixelHeight", 2556},
                                           {"pointWidth", 393.0},
                                           {"pointHeight", 852.0}}));
  EXPECT_EQ(pngSize(directory + "/upright.png"), std::make_pair(1179u, 2556u));

  request(3, "rotate");  // clockwise from portrait: landscape right
  EXPECT_EQ(
      reply(server),
      (json{
          {"event", "rotated"}, {"stream", 1}, {"rotation", "rot90"}, {"pointWidth", 852.0}, {"pointHeight", 393.0}}));
  auto rotated = reply(server);
  EXPECT_EQ(rotated["id"], 3);
  EXPECT_EQ(rotated["result"]["rotation"], "rot90");
  EXPECT_EQ(rotated["result"]["pointWidth"], 852.0);
  auto moved = lineWhere(sink, [&](const json& line) { return line["surface"] != first["surface"]; });
  EXPECT_EQ(moved["stream"], 1) << "the replacement surface is handed over";
  // The turned screen is a new frame (none comes while nothing changes).
  if (framesSkipped == 0) {
    EXPECT_EQ(lineWhere(server, [](const json& line) { return line.value("event", "") == "frame"; }),
              (json{{"event", "frame"}, {"stream", 1}}));
  }

  request(4, "screenshot", {{"path", directory + "/turned.png"}});
  EXPECT_EQ(reply(server)["result"], (json{{"path", directory + "/turned.png"},
                                           {"pixelWidth", 2556},
                                           {"pixelHeight", 1179},
                                           {"pointWidth", 852.0},
                                           {"pointHeight", 393.0}}));
  EXPECT_EQ(pngSize(directory + "/turned.png"), std::make_pair(2556u, 1179u));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()), 2)
      << "no temporary file is left beside the screenshots";

  request(5, "screenshot", {{"path", "relative.png"}});
  EXPECT_EQ(reply(server), (json{{"id", 5}, {"ok", false}, {"error", "'path' must be an absolute path"}}));
  request(6, "screenshot", {{"path", directory + "/missing/dir/x.png"}});
  EXPECT_EQ(reply(server), (json{{"id", 6},
                                 {"ok", false},
                                 {"error", "could not write a screenshot to " + directory + "/missing/dir/x.png"}}));

  request(7, "attach");  // already attached: the current surface again
  EXPECT_EQ(reply(server)["result"]["rotation"], "rot90");
  EXPECT_EQ(WorldTools::json(sink.line())["surface"], moved["surface"]);

  request(8, "detach");
  EXPECT_EQ(reply(server), (json{{"id", 8}, {"ok", true}, {"result", json::object()}}));
  request(9, "describe");
  EXPECT_EQ(reply(server)["result"]["rotation"], "rot90") << "a detached device keeps its rotation";
  request(10, "rotate", {{"orientation", "portrait"}});
  EXPECT_EQ(
      reply(server),
      (json{{"event", "rotated"}, {"stream", 1}, {"rotation", "rot0"}, {"pointWidth", 393.0}, {"pointHeight", 852.0}}));
  EXPECT_EQ(reply(server)["result"]["rotation"], "rot0");
  control("shutdown " + udid);
}

TEST(PlaxonSimDevice, AShutDownOrCrashedDeviceDetachesAndRefusesEveryLaterRequest) {
  StreamedDevice device("Ending", "com.example.ending");
  ASSERT_TRUE(device.up());
  const auto& udid = device.udid;
  auto& server = device.server;
  auto request = [&](const std::string& op, json parameters = json::object()) {
    return device.request(op, parameters);
  };
  auto isDetached = [](const json& line) { return line.value("event", "") == "detached"; };
  auto refusal = "simulator " + udid + " is not booted (state: shutdown)";
  auto shot = QZSimulatorControl::SimulatedWorld::root() + "/ending.png";

  ASSERT_EQ(request("attach")["ok"], true);
  control("shutdown " + udid);
  // The server detaches as soon as the device leaves "booted" and names the
  // state it saw: a slow server may see it still shutting down.
  auto detached = lineWhere(server, isDetached);
  const auto said = detached.value("error", "");
  EXPECT_TRUE(said == refusal || said == "simulator " + udid + " is not booted (state: shutting-down)") << detached;
  EXPECT_EQ(detached.value("udid", ""), udid);
  const std::pair<std::string, json> later[] = {{"screenshot", {{"path", shot}}},
                                                {"describe", json::object()},
                                                {"attach", json::object()},
                                                {"tap", {{"x", 10}, {"y", 10}}},
                                                {"inspect", json::object()}};
  for (const auto& [op, parameters] : later) {
    auto answer = request(op, parameters);
    EXPECT_EQ(answer, (json{{"id", device.id}, {"ok", false}, {"error", refusal}})) << op;
  }
  EXPECT_FALSE(std::filesystem::exists(shot)) << "no image of a device that is gone";

  // Booted again, the device answers; its runtime then dies under it.
  control("boot " + udid + " --wait");
  auto attached = request("attach");
  EXPECT_EQ(attached["result"]["stream"], 1);
  auto record = simplat::DeviceDirectory(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid).record();
  ASSERT_TRUE(record && record->pid);
  ::kill(*record->pid, SIGKILL);
  EXPECT_EQ(lineWhere(server, isDetached), (json{{"event", "detached"}, {"udid", udid}, {"error", refusal}}));
  auto described = request("describe");
  EXPECT_EQ(described, (json{{"id", device.id}, {"ok", false}, {"error", refusal}}));
}

/// A device booted for one test and its runtime's pid; the runtime runs
/// again (SIGCONT) when the test ends, however it was stopped.
struct StoppableRuntime {
  explicit StoppableRuntime(const std::string& name) : udid(createDevice(name)) {
    control("boot " + udid + " --wait");
    auto record = simplat::DeviceDirectory(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid).record();
    if (record && record->pid) pid = *record->pid;
  }
  ~StoppableRuntime() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
  std::string udid;
  pid_t pid = 0;
};

/// A runtime that stops answering (stopped with SIGSTOP) costs each request
/// its time limit, not more: each fails naming the device and what it
/// waited for, and the device answers again once the runtime runs.
TEST(PlaxonSimDevice, AHungRuntimeFailsEveryRequestWithinItsTimeLimit) {
  StoppableRuntime device("Hung");
  ASSERT_GT(device.pid, 0);
  const std::string& udid = device.udid;
  const pid_t runtime = device.pid;
  ServerProcess server({binary("plaxon-sim"), "--timeout", "2"});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  ASSERT_EQ(::kill(runtime, SIGSTOP), 0);
  auto shot = QZSimulatorControl::SimulatedWorld::root() + "/hung.png";
  const std::pair<std::string, json> operations[] = {{"describe", json::object()},
                                                     {"inspect", json::object()},
                                                     {"screenshot", {{"path", shot}}},
                                                     {"rotate", json::object()},
                                                     {"tap", {{"x", 10}, {"y", 10}}}};
  int id = 0;
  std::map<int, std::string> sent;
  for (const auto& [op, parameters] : operations) {
    auto line = parameters;
    line["id"] = ++id;
    line["op"] = op;
    line["udid"] = udid;
    server.send(line.dump());
    sent[id] = op;
  }
  const auto overdue = "simulator " + udid + " did not answer within 2 s: waited for ";
  for (std::size_t answered = 0; answered < sent.size(); ++answered) {
    auto answer = reply(server);
    ASSERT_TRUE(answer.contains("id")) << answer;
    auto op = sent[answer["id"].get<int>()];
    EXPECT_EQ(answer["ok"], false) << op;
    EXPECT_TRUE(answer.value("error", "").starts_with(overdue)) << op << ": " << answer;
  }
  ::kill(runtime, SIGCONT);
  server.closeInput();
  EXPECT_EQ(server.exitStatus(), 0);
  EXPECT_FALSE(std::filesystem::exists(shot));

  ServerProcess again({binary("plaxon-sim")});
  ASSERT_EQ(WorldTools::json(again.line())["event"], "ready");
  again.send(json{{"id", 1}, {"op", "describe"}, {"udid", udid}}.dump());
  EXPECT_EQ(reply(again)["ok"], true);
  control("shutdown " + udid);
}

/// Waits until whatever the device's runtime started has ended: every spawn
/// it took before `marker` (a later one, served after them) has been
/// started or refused, and its programs are done.
void settle(const std::string& udid, const std::vector<std::string>& marker) {
  ServerProcess later(marker);
  EXPECT_EQ(later.exitStatus(), 0) << "the marker run";
  auto children = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data/simplat/children.json";
  EXPECT_TRUE(QZControlCore::eventually([&] {
    std::ifstream in(children);
    return json::parse(in, nullptr, false) == json::array();
  })) << "the device's programs did not end";
}

/// A request that fails while the device's runtime is stopped leaves
/// nothing to start in the device: once the runtime runs again, the defaults
/// tool the keyboard request handed it is refused, so the preference stays
/// unwritten.
TEST(PlaxonSimDevice, AFailedRequestsDefaultsToolNeverRunsWhenTheDeviceResumes) {
  StoppableRuntime device("LateDefaults");
  ASSERT_GT(device.pid, 0);
  const std::string& udid = device.udid;
  auto preferences = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid +
                     "/data/Library/Preferences/com.apple.keyboard.preferences.plist";
  ServerProcess server({binary("plaxon-sim"), "--timeout", "2"});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  server.send(json{{"id", 1}, {"op", "describe"}, {"udid", udid}}.dump());
  ASSERT_EQ(reply(server)["ok"], true);
  ASSERT_EQ(::kill(device.pid, SIGSTOP), 0);
  server.send(json{{"id", 2}, {"op", "setKeyboard"}, {"udid", udid}, {"state", "hide"}}.dump());
  auto answer = reply(server);
  EXPECT_EQ(answer.value("error", ""), "simulator " + udid +
                                           " did not answer within 2 s: waited for its defaults tool to write the "
                                           "keyboard preference")
      << answer;
  server.closeInput();
  EXPECT_EQ(server.exitStatus(), 0);
  ::kill(device.pid, SIGCONT);
  settle(udid, {binary("simplatctl"), "--root", QZSimulatorControl::SimulatedWorld::root(), "run", udid, "/bin/true"});
  EXPECT_FALSE(std::filesystem::exists(preferences)) << "the failed request's defaults tool ran after its failure";
  control("shutdown " + udid);
}

/// The signals `pid` blocks, from /proc (0 when it is gone).
std::uint64_t blockedSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

/// `simplatctl run` on a stopped device, interrupted before the device took
/// the program: it ends at once with the signal's status, and the program
/// never runs, not even once the device runs again.
TEST(PlaxonSimDevice, AnInterruptedRunOnAStoppedDeviceEndsAtOnceAndNeverStartsItsProgram) {
  StoppableRuntime device("LateRun");
  ASSERT_GT(device.pid, 0);
  const std::string& udid = device.udid;
  const auto root = QZSimulatorControl::SimulatedWorld::root();
  ASSERT_EQ(::kill(device.pid, SIGSTOP), 0);
  std::vector<std::string> markers;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto marker = root + "/ran-after-signal-" + std::to_string(signal);
    markers.push_back(marker);
    ServerProcess run({binary("simplatctl"), "--root", root, "run", udid, "/bin/sh", "-c", "touch " + marker});
    // Once the tool holds the signals it passes on, it is past its start-up.
    ASSERT_TRUE(QZControlCore::eventually([&] { return blockedSignals(run.pid()) >> (signal - 1) & 1; }));
    ::kill(run.pid(), signal);
    EXPECT_EQ(run.exitStatus(), 128 + signal) << "signal " << signal;
  }
  ::kill(device.pid, SIGCONT);
  settle(udid, {binary("simplatctl"), "--root", root, "run", udid, "/bin/true"});
  for (const auto& marker : markers) EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
  control("shutdown " + udid);
}

/// An attach to a device whose runtime is stopped runs out of time; once the
/// runtime runs again and the late attach has ended, nothing streams: the
/// receiver got no surface and a later attach in time is the first one.
TEST(PlaxonSimDevice, AnAttachAnsweredAsFailedStreamsNothing) {
  StoppableRuntime device("LateAttach");
  ASSERT_GT(device.pid, 0);
  const std::string& udid = device.udid;
  const pid_t runtime = device.pid;
  ServerProcess sink({binary("fbsink"), "--root", QZSimulatorControl::SimulatedWorld::root(), "com.example.late"});
  ASSERT_EQ(WorldTools::json(sink.line())["event"], "listening");
  ServerProcess server({binary("plaxon-sim"), "--service", "com.example.late", "--timeout", "2"});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  ASSERT_EQ(::kill(runtime, SIGSTOP), 0);
  server.send(json{{"id", 1}, {"op", "attach"}, {"udid", udid}}.dump());
  auto answer = reply(server);
  ::kill(runtime, SIGCONT);
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_TRUE(answer.value("error", "").starts_with("simulator " + udid + " did not answer within 2 s: waited for "))
      << answer;
  for (std::string said;;) {
    auto line = server.errorLine();
    ASSERT_TRUE(line) << "the late attach never ended; it said:\n" << said;
    if (line->find("dropped the late answer of request 1") != std::string::npos) break;
    said += *line + "\n";
  }
  // The late attach has handed over whatever it was going to: an attach in
  // time now starts the stream and is the receiver's first surface.
  server.send(json{{"id", 2}, {"op", "attach"}, {"udid", udid}}.dump());
  EXPECT_EQ(reply(server)["ok"], true);
  server.closeInput();
  EXPECT_EQ(server.exitStatus(), 0);
  ::kill(sink.pid(), SIGTERM);
  std::vector<json> handed;
  for (auto line = sink.line(); line; line = sink.line()) handed.push_back(WorldTools::json(line));
  EXPECT_EQ(handed.size(), 1u) << json(handed).dump();
  control("shutdown " + udid);
}

/// The framebuffer service goes away: attaching fails and says so; once the
/// service is back under its name, attaching hands it the surface again.
TEST(PlaxonSimDevice, AFailedHandOffFailsTheAttachAndALaterAttachReachesARestartedService) {
  StreamedDevice device("Handed", "com.example.handed");
  ASSERT_TRUE(device.up());
  ASSERT_EQ(device.request("attach")["ok"], true);
  auto first = WorldTools::json(device.sink.line());
  ASSERT_EQ(first["event"], "surface");
  ::kill(device.sink.pid(), SIGKILL);
  device.sink.exitStatus();
  auto refused = device.request("attach");
  EXPECT_EQ(refused, (json{{"id", device.id},
                           {"ok", false},
                           {"error", "the framebuffer service did not take simulator " + device.udid +
                                         "'s display surface (mach_msg returned 0x10000003)"}}));
  ServerProcess restarted(
      {binary("fbsink"), "--root", QZSimulatorControl::SimulatedWorld::root(), "com.example.handed"});
  ASSERT_EQ(WorldTools::json(restarted.line())["event"], "listening");
  auto attached = device.request("attach");
  EXPECT_EQ(attached["ok"], true) << attached;
  auto handed = WorldTools::json(restarted.line());
  EXPECT_EQ(handed["event"], "surface");
  EXPECT_EQ(handed["stream"], 1);
  control("shutdown " + device.udid);
}

TEST(PlaxonSimDevice, TheStreamFollowsTheMainDisplayThatGoesAndComesBackOrIsPoweredDownAndUp) {
  StreamedDevice device("Followed", "com.example.followed");
  ASSERT_TRUE(device.up());
  const auto& udid = device.udid;
  auto& server = device.server;
  auto& sink = device.sink;
  auto request = [&](const std::string& op, json parameters = json::object()) {
    return device.request(op, parameters);
  };
  ASSERT_EQ(request("attach")["ok"], true);
  auto surface = WorldTools::json(sink.line())["surface"];
  const std::string failed = "plaxon-sim: locating " + udid + "'s display to check its surface failed: ",
                    moved = "plaxon-sim: " + udid + "'s display moved to surface ";
  // The failed checks logged until the stream moves to a new surface, which
  // the sink then gets.
  auto followed = [&] {
    std::vector<std::string> failures;
    for (;;) {
      auto line = server.errorLine();
      if (!line) {
        ADD_FAILURE() << "the stream did not move";
        return failures;
      }
      if (line->starts_with(failed)) failures.push_back(line->substr(failed.size()));
      if (!line->starts_with(moved)) continue;
      auto handed = lineWhere(sink, [&](const json& l) { return l["surface"] != surface; });
      EXPECT_EQ(handed["stream"], 1);
      EXPECT_EQ(*line, moved + handed["surface"].dump() + "; reattached");
      surface = handed["surface"];
      return failures;
    }
  };

  // Gone for a while: the failing checks log once; back on a new surface.
  control("fault main-display-missing " + udid + " 8");
  auto failures = followed();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("Could not find the Main Screen Surface for Clients ")) << failures[0];

  // The power button sleeps and wakes the display, each on a new surface.
  for (const char* button : {"lock", "side"}) {
    EXPECT_EQ(request("button", {{"name", button}})["ok"], true);
    EXPECT_EQ(followed(), std::vector<std::string>{}) << button;
  }
  control("shutdown " + udid);
}

/// The device's HID log once it holds at least count lines (the device
/// writes them from its own threads), or what it holds after 30 s.
std::vector<json> hidLog(const std::string& udid, std::size_t count) {
  auto path = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data/simplat/hid.jsonl";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(PlaxonSimDevice, InputReachesTheDevicesHIDLog) {
  auto udid = createDevice("Touched");
  control("boot " + udid + " --wait");
  ServerProcess server({binary("plaxon-sim")});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  int id = 0;
  auto request = [&](const std::string& op, json parameters = json::object()) {
    parameters["id"] = ++id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server.send(parameters.dump());
    auto answer = reply(server);
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer["result"];
  };
  auto log = [&](std::size_t from, std::size_t count) {
    auto lines = hidLog(udid, from + count);
    EXPECT_EQ(lines.size(), from + count);
    return std::vector<json>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
  };

  EXPECT_EQ(request("tap", {{"x", 196.5}, {"y", 426}}), json::object());
  auto tapped = log(0, 2);
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_EQ(tapped[0], json::parse(R"({"kind":"digitizer","event_type":"start","point":[0.5,0.5],)"
                                   R"("pixel":[590.0,1278.0],"edge":0,"target":0})"));
  EXPECT_EQ(tapped[1]["event_type"], "end");

  // A stroke that starts on the left edge keeps that edge to its end.
  request("touch", {{"x", 1}, {"y", 400}, {"phase", "down"}});
  request("touch", {{"x", 200}, {"y", 400}, {"phase", "moved"}});
  request("touch", {{"x", 200}, {"y", 400}, {"phase", "up"}});
  request("touch", {{"x", 200}, {"y", 400}, {"phase", "down"}});
  request("touch", {{"x", 200}, {"y", 400}, {"phase", "up"}});
  auto stroke = log(2, 5);
  ASSERT_EQ(stroke.size(), 5u);
  std::vector<std::pair<std::string, int>> steps;
  for (const auto& line : stroke) steps.emplace_back(line["event_type"], line["edge"]);
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, int>>{
                       {"start", 2}, {"position", 2}, {"end", 2}, {"start", 0}, {"end", 0}}));

  struct Press {
    json parameters;
    int count;
  };
  std::size_t seen = 7;
  for (const auto& [parameters, count] :
       {Press{{{"name", "Page_Up"}, {"count", 500}}, 20}, Press{{{"name", "Page_Up"}, {"count", 7.9}}, 7},
        Press{{{"name", "page-up"}, {"count", -5}}, 1}, Press{{{"name", "Page_Up"}}, 1}}) {
    EXPECT_EQ(request("key", parameters), (json{{"count", count}})) << parameters;
    auto keys = log(seen, 2 * static_cast<std::size_t>(count));
    seen += 2 * static_cast<std::size_t>(count);
    ASSERT_EQ(keys.size(), 2u * static_cast<std::size_t>(count));
    EXPECT_EQ(keys.front(), json::parse(R"({"kind":"keyboard","usage":75,"state":"down"})"));
    EXPECT_EQ(keys.back(), json::parse(R"({"kind":"keyboard","usage":75,"state":"up"})"));
  }

  EXPECT_EQ(request("text", {{"text", "hé"}}), (json{{"skipped", 1}}));
  auto typed = log(seen, 2);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0]["usage"], 11) << "h";
  EXPECT_EQ(request("button", {{"name", "Home"}}), json::object());
  auto pressed = log(seen + 2, 2);
  ASSERT_EQ(pressed.size(), 2u);
  EXPECT_EQ(pressed[0], json::parse(R"({"kind":"button","usage_page":12,"usage":64,"state":"down"})"));
  // The HID daemon's transport has no Apple Pay usage: a double side press.
  EXPECT_EQ(request("button", {{"name", "apple-pay"}}), json::object());
  auto pay = log(seen + 4, 4);
  ASSERT_EQ(pay.size(), 4u);
  for (std::size_t i = 0; i < pay.size(); ++i) {
    EXPECT_EQ(pay[i], (json{{"kind", "button"}, {"usage_page", 12}, {"usage", 48}, {"state", i % 2 ? "up" : "down"}}))
        << i;
  }

  EXPECT_EQ(request("setKeyboard", {{"state", "hide"}}), (json{{"onScreenKeyboard", false}}));
  std::ifstream keyboard(QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid +
                         "/data/simplat/platform/settings.json");
  EXPECT_EQ(json::parse(keyboard, nullptr, false)["hardware_keyboard"]["enabled"], true)
      << "the host keyboard is connected";
  control("shutdown " + udid);
}

/// The stand-in guest answers reads with the fixture app's tree (a 390 x 844
/// screen with an "OK" button at 20, 100, 80 x 44).
TEST(PlaxonSimDevice, TapByLabelTapsTheElementsCentreThroughTheGuest) {
  auto udid = createDevice("Labelled");
  control("boot " + udid + " --wait");
  auto root = QZSimulatorControl::SimulatedWorld::root();
  auto resources = guestResources("Resources", "fake-venmoor");
  std::ofstream(root + "/Devices/" + udid + "/data/fake-venmoor-tree.json")
      << QZSimulatorBridgeProtocol::toJSONText(QZSimulatorAX::fixture::response());
  ServerProcess server({binary("plaxon-sim"), "--resources", resources});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  auto request = [&](int id, const std::string& op, json parameters) {
    parameters["id"] = id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server.send(parameters.dump());
    return reply(server);
  };

  EXPECT_EQ(request(1, "tap", {{"label", "OK"}}),
            (json{{"id", 1}, {"ok", true}, {"result", {{"x", 60.0}, {"y", 122.0}}}}));
  auto tapped = hidLog(udid, 2);
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_EQ(tapped[0]["event_type"], "start");
  EXPECT_EQ(tapped[0]["pixel"], json::parse("[180.0,366.0]"));
  EXPECT_EQ(tapped[1]["event_type"], "end");

  EXPECT_EQ(request(2, "tap", {{"label", "Cancel"}}),
            (json{{"id", 2}, {"ok", false}, {"error", "no element on screen has a label containing \"Cancel\""}}));
  auto inspected = request(3, "inspect", {{"marker", "Book"}});
  ASSERT_EQ(inspected["ok"], true) << inspected;
  EXPECT_EQ(inspected["result"]["elements"][0]["label"], "Book title");

  // The host's translation reads the app's scene: the text field the guest
  // reports with the value "ok then" shows that text as its placeholder.
  simplat::ax::SceneDirectory scenes(root + "/Devices/" + udid + "/data");
  simplat::ax::Scene scene;
  scene.pid = QZSimulatorAX::fixture::pid;
  scene.displays = {{1, "simplat-main-display"}};
  scene.root.id = 1;
  scene.root.type = 2;
  scene.root.frame = simplat::ax::Frame{0, 0, 390, 844};
  scene.root.display = 1;
  simplat::ax::Element field;
  field.id = 2;
  field.type = 49;
  field.frame = simplat::ax::Frame{10, 600, 370, 40};
  field.value = "ok then";
  field.placeholder = "ok then";
  scene.root.children = {field};
  scenes.write(scene);
  scenes.setFrontmost(scene.pid);
  auto whole = request(4, "inspect", json::object());
  ASSERT_EQ(whole["ok"], true) << whole;
  auto fields = whole["result"]["elements"][0]["children"];
  ASSERT_EQ(fields.size(), 4u) << whole;
  EXPECT_EQ(fields[3]["placeholder"], "ok then") << fields[3];
  EXPECT_TRUE(fields[3]["value"].is_null()) << fields[3];
  control("shutdown " + udid);
}

/// A device whose motion capabilities say the guest reports the motion
/// state: its orientation is read through the guest's command line.
TEST(PlaxonSimDevice, TheOrientationIsReadThroughTheGuestWhenItReportsTheMotionState) {
  auto udid = createDevice("Moving");
  control("boot " + udid + " --wait");
  auto root = QZSimulatorControl::SimulatedWorld::root();
  auto resources = guestResources("GuestResources", "Venmoor");
  // The guest's motion state says landscape left; the orientation service
  // still says portrait.
  auto platform = root + "/Devices/" + udid + "/data/simplat/platform";
  std::filesystem::create_directories(platform);
  std::ofstream(platform + "/motion.json") << R"({"orientation":3})";
  ServerProcess server({binary("plaxon-sim"), "--resources", resources});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  server.send(json{{"id", 1}, {"op", "describe"}, {"udid", udid}}.dump());
  auto turned = reply(server);
  EXPECT_EQ(turned["event"], "rotated") << turned;
  EXPECT_EQ(turned["rotation"], "rot270");
  auto described = reply(server);
  ASSERT_EQ(described["ok"], true) << described;
  EXPECT_EQ(described["result"]["rotation"], "rot270");
  control("shutdown " + udid);
}

TEST(PlaxonSimDevice, RefusalsComeBeforeTheDeviceIsCalled) {
  auto udid = createDevice("Refused");
  control("boot " + udid + " --wait");
  ServerProcess server({binary("plaxon-sim")});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  auto slowPath = json::array();
  for (int i = 0; i < 31; ++i) slowPath.push_back({{"x", i}, {"y", 1}, {"dt_ms", 1000}});
  struct Case {
    json request;
    std::string error;
  };
  const Case cases[] = {
      {{{"op", "attach"}, {"udid", udid}}, "missing parameter '--service'"},
      {{{"op", "screenshot"}, {"udid", udid}}, "missing parameter 'path'"},
      {{{"op", "screenshot"}, {"udid", "0000-NONE"}, {"path", "x"}}, "no simulator with UDID 0000-NONE"},
      {{{"op", "rotate"}, {"udid", udid}, {"orientation", "faceUp"}},
       "Device orientation faceUp cannot be set; choose portrait, portraitUpsideDown, landscapeLeft or landscapeRight"},
      {{{"op", "detach"}}, "missing parameter 'udid'"},
      {{{"op", "tap"}, {"udid", udid}, {"label", ""}, {"x", 1}}, "missing parameter 'y'"},
      {{{"op", "tap"}, {"udid", udid}, {"x", 1}, {"y", 1}, {"duration", 61}},
       "'duration' must be a finite number no larger than 60"},
      {{{"op", "key"}, {"udid", udid}, {"name", "a"}, {"count", "x"}}, "unknown key 'a'"},
      {{{"op", "tap"}, {"udid", udid}, {"x", "5"}, {"y", 1}}, "wrong type for parameter 'x' (expected a number)"},
      {{{"op", "tap"}, {"udid", udid}, {"x", true}, {"y", 1}}, "wrong type for parameter 'x' (expected a number)"},
      {{{"op", "key"}, {"udid", udid}, {"name", 7}}, "wrong type for parameter 'name' (expected text)"},
      {{{"op", "touch2Path"},
        {"udid", udid},
        {"points2", {{{"x1", 1}, {"y1", 1}, {"x2", 2}, {"y2", "2"}}, {{"x1", 1}, {"y1", 1}, {"x2", 2}, {"y2", 2}}}}},
       "wrong type for parameter 'points2[].x1/y1/x2/y2' (expected a number)"},
      {{{"op", "button"}, {"udid", udid}, {"name", "power"}}, "unknown button 'power'"},
      {{{"op", "touch2Path"}, {"udid", udid}, {"points2", {{{"x1", 1}, {"y1", 1}, {"x2", 2}, {"y2", 2}}}}},
       "missing parameter 'points2'"},
      {{{"op", "touchPath"}, {"udid", udid}, {"points", slowPath}}, "the path's dt_ms add up to more than 30 seconds"},
  };
  int id = 0;
  for (const auto& [line, error] : cases) {
    auto sent = line;
    sent["id"] = ++id;
    server.send(sent.dump());
    EXPECT_EQ(reply(server), (json{{"id", id}, {"ok", false}, {"error", error}})) << sent;
  }
  control("shutdown " + udid);
}

/// Screenshots of one device asked for together: the ones waiting when a
/// capture starts share it, one capture runs at a time and at most
/// maxScreenshotsAtOnce encode at once, so their memory does not grow with
/// their number.
// The device is made to hold its display's move to a new surface (a
// rotation): the outgoing surface's last frame is still being published
// when a screenshot starts copying it, and the move is announced to the
// capture while it copies. The server takes the screenshot and runs on.
TEST(PlaxonSimDevice, AScreenshotWhileTheDisplayMovesToANewSurfaceLeavesTheServerRunning) {
  auto udid = createDevice("Moving");
  control("boot " + udid + " --wait");
  struct ShutDown {
    std::string udid;
    ~ShutDown() { control("shutdown " + udid); }
  } shutDown{udid};
  ServerProcess server({binary("plaxon-sim")});
  ASSERT_EQ(WorldTools::json(server.line())["event"], "ready");
  auto shot = QZSimulatorControl::SimulatedWorld::root() + "/moving.png";
  auto request = [&](int id, const std::string& op, json parameters = json::object()) {
    parameters["id"] = id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server.send(parameters.dump());
    return lineWhere(server, [id](const json& line) { return line.value("id", 0) == id; });
  };
  ASSERT_EQ(request(1, "screenshot", {{"path", shot}})["ok"], true);
  control("fault hold-surface-change " + udid + " 600");
  control("rotate " + udid + " rot90");
  auto log = QZSimulatorControl::SimulatedWorld::root() + "/Devices/" + udid + "/data/simplat/runtime.log";
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("holding the main display's surface change") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device never held its surface change";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto taken = request(2, "screenshot", {{"path", shot}});
  ASSERT_EQ(taken["ok"], true) << taken;
  auto described = request(3, "describe");
  EXPECT_EQ(described["ok"], true) << "the server ended: " << server.rest();
}

TEST(PlaxonSimDevice, ScreenshotsAskedForTogetherShareCapturesAndTakeTurnsToEncode) {
  auto udid = createDevice("Shots");
  control("boot " + udid + " --wait");
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{QZSimulatorControl::SimulatorControlConfiguration()};
  auto set = bootstrap.set();
  Registry registry([set](const std::string& id) { return set->simulator(id); });
  auto device = registry.device(udid);
  auto directory = QZSimulatorControl::SimulatedWorld::root() + "/together";
  std::filesystem::create_directories(directory);
  resetScreenshotCounts();
  constexpr int count = 24;
  std::atomic<int> started = 0;
  std::vector<std::string> errors(count);
  std::vector<std::thread> shots;
  for (int i = 0; i < count; ++i) {
    shots.emplace_back([&, i] {
      ++started;
      while (started < count) std::this_thread::yield();
      errors[static_cast<std::size_t>(i)] =
          QZControlCore::errorOf([&] { device->screenshot(directory + "/" + std::to_string(i) + ".png"); });
    });
  }
  for (auto& shot : shots) shot.join();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(errors[static_cast<std::size_t>(i)], "<no error>") << i;
    EXPECT_EQ(pngSize(directory + "/" + std::to_string(i) + ".png"), std::make_pair(1179u, 2556u)) << i;
  }
  auto counts = screenshotCounts();
  EXPECT_EQ(counts.mostCapturesInFlight, 1);
  EXPECT_LE(counts.mostEncodesInFlight, maxScreenshotsAtOnce);
  EXPECT_LT(counts.captures, count) << "screenshots that waited together shared a capture";
  control("shutdown " + udid);
}

/// A host whose queue is full and never drained: sends to it stall for
/// the send time-out. While one does, the device answers other callers.
TEST(PlaxonSimDevice, AStalledHostHoldsUpNoOtherCallOfTheDevice) {
  auto udid = createDevice("Stalled");
  control("boot " + udid + " --wait");
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{QZSimulatorControl::SimulatorControlConfiguration()};
  auto set = bootstrap.set();
  Registry registry([set](const std::string& id) { return set->simulator(id); });
  auto device = registry.device(udid);

  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  int small = 1;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  char filler[44] = {};
  while (::send(ends[0], filler, sizeof filler, MSG_DONTWAIT) > 0) {}
  auto port = std::make_shared<SurfacePort>(simplat::makePort(ends[0]));
  int logs[2];
  ASSERT_EQ(::pipe2(logs, O_CLOEXEC | O_NONBLOCK), 0);
  Wire::setDescriptors(1, logs[1]);

  std::atomic<bool> done = false;
  std::string attachError;
  std::thread attaching([&] {
    attachError = QZControlCore::errorOf([&] { device->attach(port); });
    done = true;
  });
  while (!device->attached() && !done) std::this_thread::yield();
  device->refreshOrientation();
  auto summary = device->summary();
  char logged[256];
  auto early = ::read(logs[0], logged, sizeof logged);
  EXPECT_LT(early, 1) << "answered while the send is still stalled";
  EXPECT_EQ(summary["stream"], 1);
  attaching.join();
  auto late = ::read(logs[0], logged, sizeof logged);
  ASSERT_GT(late, 0);
  EXPECT_EQ(
      std::string(logged, static_cast<std::size_t>(late)).rfind("plaxon-sim: sending stream 1's surface failed: ", 0),
      0u);
  EXPECT_EQ(attachError, "the framebuffer service did not take simulator " + udid +
                             "'s display surface (mach_msg returned 0x10000004)");
  EXPECT_FALSE(device->attached()) << "a failed hand-off leaves the device detached";
  device->detach();
  Wire::setDescriptors(1, 2);
  for (int fd : {ends[1], logs[0], logs[1]}) ::close(fd);
  control("shutdown " + udid);
}

}  // namespace
}  // namespace PlaxonSim

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new QZSimulatorControl::SimulatedWorld);
  return RUN_ALL_TESTS();
}

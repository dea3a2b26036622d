// plaxon-sim under the guest's fault that lets its shared queue start no
// thread, on a device of two displays, where reads and hit tests are scoped
// to the active display and so go through the translator.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServerProcess.hpp"
#include "WorldTools.hpp"
#include "platform/World.hpp"
#include "platform/ax/AXScene.hpp"

namespace PlaxonSim {
namespace {

namespace fs = std::filesystem;
using namespace WorldTools;
using nlohmann::json;

// Boots a device with two displays, runs a small app on it and compares what the server answers
// before and after the guest loses its threads. The device type is added to the simulated platform
// first, since the tool that creates the device reads the platform in its own process. The app's
// scene is then placed on display 1, and requests go to the server as JSON lines matched to their
// answers by id. At the end the fault is cleared and both processes are stopped before the device
// shuts down.
TEST(PlaxonSimGuestFault, WithoutGuestThreadsTheReadsOfATwoDisplayDeviceFailWithTheTranslatorsText) {
  auto root = QZSimulatorControl::SimulatedWorld::root();
  simplat::World world(root);
  auto platform = world.platform();
  // The type is added once; running the test again in the same world finds it and leaves the
  // platform alone.
  if (std::none_of(platform.deviceTypes.begin(), platform.deviceTypes.end(),
                   [](const auto& t) { return t.name == "iPhone 15 dual"; })) {
    // A copy of the iPhone 15 entry, which the platform therefore has to list. With "-dual" added,
    // its identifier is the one the create command names below.
    auto dual = *std::find_if(platform.deviceTypes.begin(), platform.deviceTypes.end(),
                              [](const auto& t) { return t.name == "iPhone 15"; });
    dual.identifier += "-dual";
    dual.name = "iPhone 15 dual";
    dual.displayProfile = "dual";
    platform.deviceTypes.push_back(dual);
    for (auto& runtime : platform.runtimes) runtime.supportedDeviceTypes.push_back(dual.identifier);
    world.writePlatform(platform);
  }
  auto udid = simplatctl(
      "create Dual com.apple.CoreSimulator.SimDeviceType.iPhone-15-dual "
      "com.apple.CoreSimulator.SimRuntime.iOS-17-2");
  ASSERT_FALSE(udid.empty());
  control("boot " + udid + " --wait");
  // Both lie in the scratch world. The run directory becomes XDG_RUNTIME_DIR before the programs
  // below start, because a child process takes its environment when it is started.
  auto resources = root + "/Resources", run = root + "/run";
  fs::create_directories(resources);
  fs::create_directories(run);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  fs::copy_file(binary("Venmoor"), resources + "/Venmoor-iOS", fs::copy_options::overwrite_existing);
  auto app = root + "/Counter";
  fs::copy_file(std::string(PLAXON_BINARY_DIR) + "/simulator/fixtures/fake-app", app,
                fs::copy_options::overwrite_existing);
  // Held in an optional so that the process can be ended at a chosen point, before the device is
  // shut down.
  std::optional<ServerProcess> counter(
      std::in_place, std::vector<std::string>{binary("simplatctl"), "--root", root, "run", udid, app});
  ASSERT_TRUE(counter->line());  // the banner
  // Counter is on the first display, which is the active one.
  simplat::ax::SceneDirectory scenes(root + "/Devices/" + udid + "/data");
  std::optional<int> pid;
  // The app needs a moment to show its scene. The condition asks again on each pass, so the loop
  // ends as soon as a pid is found, or after 30 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(pid = scenes.frontmost()) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(scenes.update(*pid, [&](simplat::ax::Scene& scene) {
    // The scene's root refers to display 1 by number, so the list has to contain that id.
    scene.displays = {{1, udid + "-display-0"}};
    scene.root.display = 1;
    return true;
  }));

  std::optional<ServerProcess> server(std::in_place,
                                      std::vector<std::string>{binary("plaxon-sim"), "--resources", resources});
  ASSERT_EQ(WorldTools::json(server->line())["event"], "ready");
  int id = 0;
  auto request = [&](const std::string& op, json parameters) {
    parameters["id"] = ++id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server->send(parameters.dump());
    // Events and answers to other requests are passed over. Ids start at 1, so the default of -1
    // matches none of them. A null value comes back when the output ends or stays silent for 30
    // seconds.
    for (;;) {
      auto line = server->line();
      if (!line) return json();
      auto parsed = json::parse(*line, nullptr, false);
      if (parsed.value("id", -1) == id) return parsed;
    }
  };
  // The device answers first; then the fault.
  auto shown = request("inspect", {{"x", 150}, {"y", 320}});
  // The same point is asked for again under the fault, so a failure there cannot come from the
  // coordinates.
  EXPECT_EQ(shown["result"]["elements"][0]["label"], "Increment") << shown;
  control("fault guest-no-threads " + udid);

  const std::string noOutcome = "Display hit testing did not return an outcome";
  struct Case {
    std::string op;
    json parameters;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"inspect", {{"x", 150}, {"y", 320}}, "The axbridge guest failed: " + noOutcome},
           // Every way of finding the frontmost app fails; center-point, tried
           // last, with the display hit test's text.
           {"inspect",
            {{"marker", "count"}, {"match", "id"}},
            "axbridge could not resolve the frontmost application using the center-point strategy: " + noOutcome},
           // No app found in front reads as the home screen.
           {"tap", {{"label", "Increment"}}, "no element on screen has a label containing \"Increment\""},
       }) {
    auto answer = request(c.op, c.parameters);
    // The default is true, so an answer that lacks the key fails the check instead of passing as a
    // refusal.
    EXPECT_EQ(answer.value("ok", true), false) << c.op << " " << c.parameters << ": " << answer;
    EXPECT_EQ(answer.value("error", ""), c.error) << c.op << " " << c.parameters;
  }
  control("fault clear " + udid);
  // Ending the server here runs its destructor, which waits for the process, so it is gone before
  // the device shuts down.
  server.reset();
  ::kill(counter->pid(), SIGTERM);
  // The destructor closes the pipes before it sends its own SIGTERM, so the signal just sent
  // reaches the program while its output can still be read.
  counter.reset();
  control("shutdown " + udid);
}

}  // namespace
}  // namespace PlaxonSim

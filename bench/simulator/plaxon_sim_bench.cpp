// plaxon-sim against a booted simulated device (iPhone 15, the platform's
// default 10 frames a second), with fbsink as the host, in one run:
// the latency from a scene change in the device (its display turned) to
// the new surface reaching the host, and the round trips of a "describe",
// of a "tap" (delivered through the HID engine to the device) and of a
// "screenshot", the last two with their medians ("median_ms"); and
// the peak memory of a plaxon-sim of its own that gets 1 or 200
// screenshot lines sent together.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DeviceOrientation.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/World.hpp"
#include "plaxon-sim/ServerProcess.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string binary(const std::string& name) { return std::string(PLAXON_BINARY_DIR) + "/bin/" + name; }

/// One booted device streamed by plaxon-sim to fbsink, for the whole run.
struct Session {
  std::string root, udid;
  std::unique_ptr<PlaxonSim::ServerProcess> sink, server;
  bool ready = false;
  std::int64_t nextId = 1;

  Session() {
    char pattern[] = "/tmp/plaxon-sim-bench.XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("SIMPLAT_ROOT", root.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    simplat::World world(root);
    world.init();
    auto platform = world.platform();
    platform.bootStepSeconds = 0.05;
    world.writePlatform(platform);
    auto tool = binary("simplatctl") + " --root " + root + " ";
    std::unique_ptr<FILE, int (*)(FILE*)> created(
        ::popen((tool + "create Bench com.apple.CoreSimulator.SimDeviceType.iPhone-15 "
                        "com.apple.CoreSimulator.SimRuntime.iOS-17-2")
                    .c_str(),
                "r"),
        ::pclose);
    char line[128] = {};
    if (!created || !std::fgets(line, sizeof line, created.get())) return;
    udid = std::string(line, std::strlen(line) - 1);
    if (std::system((tool + "boot " + udid + " --wait >/dev/null 2>&1").c_str()) != 0) return;
    sink = std::make_unique<PlaxonSim::ServerProcess>(std::vector<std::string>{binary("fbsink"), "com.example.bench"});
    if (!sink->line()) return;
    server = std::make_unique<PlaxonSim::ServerProcess>(
        std::vector<std::string>{binary("plaxon-sim"), "--service", "com.example.bench"});
    if (!server->line()) return;
    ready = request("attach") && sink->line();
  }
  ~Session() {
    if (!udid.empty()) {
      std::system((binary("simplatctl") + " --root " + root + " shutdown " + udid + " >/dev/null 2>&1").c_str());
    }
    server.reset();
    sink.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  /// Sends the operation and waits for its reply (events are skipped).
  bool request(const std::string& op, json parameters = json::object()) {
    auto id = nextId++;
    parameters["id"] = id;
    parameters["op"] = op;
    parameters["udid"] = udid;
    server->send(parameters.dump());
    while (auto line = server->line()) {
      auto parsed = json::parse(*line, nullptr, false);
      if (parsed.value("id", std::int64_t{0}) == id) return parsed.value("ok", false);
    }
    return false;
  }
};

Session& session() {
  static Session shared;
  return shared;
}

void BM_SceneChangeToSink(benchmark::State& state) {
  auto& s = session();
  if (!s.ready) return state.SkipWithError("the session did not start");
  simplat::DeviceDirectory directory(s.root + "/Devices/" + s.udid);
  bool turned = false;
  for (auto _ : state) {
    turned = !turned;
    auto start = Clock::now();
    simplat::writeDeviceOrientation(directory, turned ? "landscapeRight" : "portrait");
    if (!s.sink->line()) return state.SkipWithError("no surface reached the sink");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_SceneChangeToSink)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RequestRoundTrip(benchmark::State& state) {
  auto& s = session();
  if (!s.ready) return state.SkipWithError("the session did not start");
  for (auto _ : state) {
    if (!s.request("describe")) return state.SkipWithError("describe failed");
  }
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// The median of the iterations' times, in milliseconds, as "median_ms".
class Median {
 public:
  void add(Clock::duration took) { times_.push_back(std::chrono::duration<double, std::milli>(took).count()); }
  void report(benchmark::State& state) {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    auto middle = times_.size() / 2;
    state.counters["median_ms"] = times_.size() % 2 ? times_[middle] : (times_[middle - 1] + times_[middle]) / 2;
  }

 private:
  std::vector<double> times_;
};

void BM_TapRoundTrip(benchmark::State& state) {
  auto& s = session();
  if (!s.ready) return state.SkipWithError("the session did not start");
  Median median;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!s.request("tap", {{"x", 196.5}, {"y", 426}})) return state.SkipWithError("tap failed");
    median.add(Clock::now() - start);
  }
  median.report(state);
}
BENCHMARK(BM_TapRoundTrip)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

/// A "screenshot" round trip: the capture, the PNG written beside the path
/// and renamed over it.
void BM_ScreenshotRoundTrip(benchmark::State& state) {
  auto& s = session();
  if (!s.ready) return state.SkipWithError("the session did not start");
  Median median;
  auto path = s.root + "/round-trip.png";
  for (auto _ : state) {
    auto start = Clock::now();
    if (!s.request("screenshot", {{"path", path}})) return state.SkipWithError("screenshot failed");
    median.add(Clock::now() - start);
  }
  median.report(state);
}
BENCHMARK(BM_ScreenshotRoundTrip)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

/// The process's peak resident memory in MiB (VmHWM), or 0.
double peakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

/// A fresh plaxon-sim gets Arg(0) screenshot lines at once; its peak memory
/// once all are answered is the "peak_MiB" counter.
void BM_ScreenshotsTogetherPeakMemory(benchmark::State& state) {
  auto& s = session();
  if (!s.ready) return state.SkipWithError("the session did not start");
  auto count = state.range(0);
  for (auto _ : state) {
    PlaxonSim::ServerProcess server({binary("plaxon-sim")});
    if (!server.line()) return state.SkipWithError("plaxon-sim did not start");
    std::string lines;
    for (std::int64_t i = 1; i <= count; ++i) {
      lines += json{{"id", i},
                    {"op", "screenshot"},
                    {"udid", s.udid},
                    {"path", s.root + "/shot-" + std::to_string(i) + ".png"}}
                   .dump();
      if (i < count) lines += "\n";
    }
    server.send(lines);
    std::int64_t answered = 0, ok = 0;
    while (answered < count) {
      auto line = server.line();
      if (!line) return state.SkipWithError("a screenshot was not answered");
      auto parsed = json::parse(*line, nullptr, false);
      if (!parsed.contains("id")) continue;
      ++answered;
      ok += parsed.value("ok", false) ? 1 : 0;
    }
    if (ok != count) return state.SkipWithError("a screenshot failed");
    state.counters["peak_MiB"] = peakMiB(server.pid());
    server.closeInput();
    server.exitStatus();
  }
}
BENCHMARK(BM_ScreenshotsTogetherPeakMemory)
    ->Arg(1)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

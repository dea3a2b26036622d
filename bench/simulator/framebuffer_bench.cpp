// Frames rendered into a 1170x2532 surface and delivered to an attached
// consumer (frames per second and CPU per frame), in process and from a
// booted simulated device over its display channel; and screenshot
// encoding of that surface in each format.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"
#include "QZSimulatorControl/framebuffer/SurfaceImage.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/SceneRenderer.hpp"
#include "platform/World.hpp"

namespace {

using namespace QZSimulatorControl;

/// Renders on the caller's thread and reports each frame to the subscriber.
class RenderingSurface final : public FramebufferSurface {
 public:
  simplat::IOSurfaceRef surface = simplat::IOSurface::create(1170, 2532);
  // Empty until a subscriber registers and again after it unregisters. The benchmark calls it
  // directly, so an attachment has to exist by then.
  std::function<void()> frame;
  simplat::IOSurfaceRef immediatelyAvailableSurface() override { return surface; }
  void registerCallbacks(const UUID&, std::function<void(simplat::IOSurfaceRef)>, std::function<void()> rendered,
                         std::function<void(const SimulatorDisplayConfiguration&)>) override {
    // Only the rendered callback is kept: this surface is never replaced and its display
    // configuration never changes.
    frame = std::move(rendered);
  }
  void unregisterCallbacks(const UUID&) override { frame = nullptr; }
};

// The square's left edge runs from 0 to 999 and then starts over. At 999 its 170 pixels end at
// 1169, still inside the 1170-pixel width.
simplat::Scene scene(int step) {
  return {0xff203040u, {{step % 1000, 200, 170, 170, 0xffff8000u}, {0, 0, 1170, 140, 0xff101010u}}};
}

void BM_FrameDeliveredToConsumer(benchmark::State& state) {
  auto surface = std::make_shared<RenderingSurface>();
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, nullptr);
  auto attachment = framebuffer->attach();
  std::atomic<std::int64_t> delivered{0};
  // The wait is limited to 50 ms so that the thread notices a stop request even when no frames
  // arrive.
  std::jthread consumer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (attachment->events().next(stop, std::chrono::milliseconds(50))) delivered.fetch_add(1);
    }
  });
  int step = 0;
  for (auto _ : state) {
    // The timed part is the rendering and the notification on this thread. The consumer takes the
    // events in parallel.
    simplat::renderScene(*surface->surface, scene(++step));
    surface->frame();
  }
  // The consumer is joined before `delivered` is read, so the count is final. Events still waiting
  // when the stop comes are not counted, and the number can be lower than the iterations.
  consumer.request_stop();
  consumer.join();
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["delivered"] = double(delivered.load());
}
BENCHMARK(BM_FrameDeliveredToConsumer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScreenshotEncode(benchmark::State& state) {
  auto surface = simplat::IOSurface::create(1170, 2532);
  simplat::renderScene(*surface, scene(1));
  auto image = imageOfSurface(*surface);
  // The benchmark argument, 0 to 2, indexes both this array and `names`, so the two must keep the
  // same order.
  QZControlCore::ScreenshotEncoding encodings[] = {QZControlCore::ScreenshotEncoding::png(),
                                                   QZControlCore::ScreenshotEncoding::jpeg(0.8),
                                                   QZControlCore::ScreenshotEncoding::tiff()};
  const char* names[] = {"png", "jpeg", "tiff"};
  auto encoding = encodings[state.range(0)];
  state.SetLabel(names[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(QZControlCore::ScreenshotRenderer::encode(image, encoding));
}
BENCHMARK(BM_ScreenshotEncode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

/// CPU seconds (user + system) a process has used so far.
double cpuSeconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the split
  // starts after the last one. Skipping two characters leaves the state, field 3, at the front.
  auto fields = std::istringstream(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Numbering starts at 3 to match the fields of /proc/PID/stat, where 14 is user time and 15 is
  // system time.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // Both values are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

/// A booted device of 1170x2532 rendering at 60 Hz; the consumer reads
/// every event of the main screen's attachment for three seconds.
void BM_DeviceFramesToConsumer(benchmark::State& state) {
  char pattern[] = "/tmp/simplat-bench.XXXXXX";
  std::string root = ::mkdtemp(pattern);
  ::setenv("SIMPLAT_ROOT", root.c_str(), 1);
  // The environment variable is set before the world is made and the device booted, so anything
  // that reads it from here on uses this run's own directory.
  simplat::World world(root);
  world.init();
  auto platform = world.platform();
  // These edits change a local copy and count only once writePlatform stores them, which has to
  // happen before the device is created and booted.
  platform.frameRate = 60;
  platform.bootStepSeconds = 0.05;
  platform.deviceTypes.front().widthPixels = 1170;
  platform.deviceTypes.front().heightPixels = 2532;
  world.writePlatform(platform);
  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration(std::nullopt, nullptr)};
  auto simulator =
      bootstrap.set()->createSimulator({SimulatorSelector::name(platform.deviceTypes.front().name), std::nullopt});
  simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
  // The device runs as a process of its own, and its pid is needed to count its CPU time. 0 stands
  // for no recorded pid.
  int device = simulator->device()->directory().record()->pid.value_or(0);
  auto framebuffer = Framebuffer::mainScreenSurface(*simulator, nullptr);
  auto attachment = framebuffer->attach();
  for (auto _ : state) {
    // Both processes are summed, so the cost per frame covers rendering in the device as well as
    // delivery and reading here.
    double cpuBefore = cpuSeconds(::getpid()) + cpuSeconds(device);
    auto start = std::chrono::steady_clock::now();
    std::int64_t frames = 0;
    // A wait may run up to 100 ms past the three seconds, so the rate divides by the measured time
    // and not by 3.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      auto event = attachment->events().next({}, std::chrono::milliseconds(100));
      // Timeouts and other kinds of event are read but not counted.
      if (event && std::holds_alternative<FramebufferEvent::FrameRendered>(event->value)) ++frames;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpuSeconds(::getpid()) + cpuSeconds(device) - cpuBefore;
    state.counters["frames_per_s"] = double(frames) / seconds;
    // For example, 0.9 s of CPU over 180 frames is 5 ms per frame. With no frames the counter is
    // 0, which avoids a division by zero.
    state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / double(frames) : 0;
  }
  // The order matters: the attachment ends first, then the device shuts down, and only then is the
  // directory it was using removed.
  attachment->cancel();
  simulator->powerCommands()->shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
// One iteration already measures for three seconds, so the library is kept from repeating it.
BENCHMARK(BM_DeviceFramesToConsumer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// Frames rendered into a 1170x2532 surface and delivered to an attached
// consumer (frames per second and CPU per frame), and screenshot encoding
// of that surface in each format.
#include <benchmark/benchmark.h>

#include <functional>
#include <thread>

#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"
#include "QZSimulatorControl/framebuffer/SurfaceImage.hpp"
#include "platform/SceneRenderer.hpp"

namespace {

using namespace QZSimulatorControl;

/// Renders on the caller's thread and reports each frame to the subscriber.
class RenderingSurface final : public FramebufferSurface {
 public:
  simplat::IOSurfaceRef surface = simplat::IOSurface::create(1170, 2532);
  std::function<void()> frame;
  simplat::IOSurfaceRef immediatelyAvailableSurface() override { return surface; }
  void registerCallbacks(const UUID&, std::function<void(simplat::IOSurfaceRef)>, std::function<void()> rendered,
                         std::function<void(const SimulatorDisplayConfiguration&)>) override {
    frame = std::move(rendered);
  }
  void unregisterCallbacks(const UUID&) override { frame = nullptr; }
};

simplat::Scene scene(int step) {
  return {0xff203040u, {{step % 1000, 200, 170, 170, 0xffff8000u}, {0, 0, 1170, 140, 0xff101010u}}};
}

void BM_FrameDeliveredToConsumer(benchmark::State& state) {
  auto surface = std::make_shared<RenderingSurface>();
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, nullptr);
  auto attachment = framebuffer->attach();
  std::atomic<std::int64_t> delivered{0};
  std::jthread consumer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (attachment->events().next(stop, std::chrono::milliseconds(50))) delivered.fetch_add(1);
    }
  });
  int step = 0;
  for (auto _ : state) {
    simplat::renderScene(*surface->surface, scene(++step));
    surface->frame();
  }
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
  QZControlCore::ScreenshotEncoding encodings[] = {QZControlCore::ScreenshotEncoding::png(),
                                                   QZControlCore::ScreenshotEncoding::jpeg(0.8),
                                                   QZControlCore::ScreenshotEncoding::tiff()};
  const char* names[] = {"png", "jpeg", "tiff"};
  auto encoding = encodings[state.range(0)];
  state.SetLabel(names[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(QZControlCore::ScreenshotRenderer::encode(image, encoding));
}
BENCHMARK(BM_ScreenshotEncode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

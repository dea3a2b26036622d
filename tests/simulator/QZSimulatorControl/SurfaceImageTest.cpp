/*
 * Renders images from a fake framebuffer surface and checks their pixels after encoding, rotation,
 * downscaling and a change of surface. The fixture draws a small scene whose red corner shows how
 * an image was turned or scaled, then builds the image source on it. One test also takes a
 * platform class away through the world's faults, which the binary's tests share, so it must put
 * them back.
 */
#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/FakeFramebufferSurface.hpp"
#include "QZSimulatorControl/framebuffer/SurfaceImage.hpp"
#include "platform/SceneRenderer.hpp"
#include "platform/World.hpp"

namespace QZSimulatorControl {
namespace {

using namespace QZControlCore;

// Pixels lie as blue, green, red, alpha bytes with no padding between rows. In a 60 pixel wide
// image, (2, 2) starts at byte (2 * 60 + 2) * 4 = 488.
std::uint32_t argbAt(const ScreenshotImage& image, std::size_t x, std::size_t y) {
  const auto* p = image.pixels.data() + (y * image.width + x) * 4;
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

ScreenshotConfiguration configuration(ScreenshotEncoding encoding) {
  return {encoding, std::nullopt, ScreenshotScale::native(), ScreenshotUnit::pixels, DisplaySelection::active()};
}

struct SurfaceImageFixture : ::testing::Test {
  std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<SimulatorImage> image;

  // A 60x40 surface: grey, with a red 10x10 square in the top-left corner.
  void SetUp() override {
    // The surface has to be in place before the image source is built, as the first test expects
    // the log line for a surface that was available immediately.
    surface->current = simplat::IOSurface::create(60, 40);
    simplat::renderScene(*surface->current, {0xff808080, {{0, 0, 10, 10, 0xffff0000}}});
    image = std::make_shared<SimulatorImage>(std::make_shared<Framebuffer>(surface, std::nullopt, logger), logger);
  }
};

TEST_F(SurfaceImageFixture, EachFormatEncodesTheDisplaysPixels) {
  auto whole = image->image();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 60u);
  EXPECT_EQ(argbAt(*whole, 0, 0), 0xffff0000u);
  EXPECT_TRUE(logger->contains(" immediately available, adding to Image Generator "));

  for (auto encoding : {ScreenshotEncoding::png(), ScreenshotEncoding::jpeg(0.9), ScreenshotEncoding::tiff()}) {
    auto rendered = image->image(configuration(encoding), std::nullopt, std::nullopt);
    ASSERT_TRUE(rendered);
    auto data = ScreenshotRenderer::encode(rendered->image, encoding);
    if (encoding.format() == ScreenshotImageFormat::tiff) {
      // The TIFF is not decoded here. It must hold at least three bytes for each pixel, 7200 in
      // all, and begin with the first letter of its byte order mark, II or MM.
      ASSERT_GE(data.size(), 60u * 40u * 3u);
      EXPECT_TRUE(data[0] == 'I' || data[0] == 'M');
      continue;
    }
    auto decoded = ScreenshotRenderer::decode(data);
    EXPECT_EQ(decoded.width, 60u);
    EXPECT_EQ(decoded.height, 40u);
    auto corner = argbAt(decoded, 2, 2), background = argbAt(decoded, 40, 30);
    EXPECT_NEAR(int((corner >> 16) & 0xff), 255, 24);  // JPEG is lossy
    EXPECT_NEAR(int(corner & 0xff), 0, 24);
    EXPECT_NEAR(int(background & 0xff), 0x80, 24);
  }
}

TEST_F(SurfaceImageFixture, DisplayRotationTurnsTheImageAndAStaleDisplayIsRefused) {
  SimulatorDisplay display;
  display.bounds = {0, 0, 60, 40};
  display.rotation = SimulatorDisplayRotation::clockwise;
  auto turned = image->image(configuration(ScreenshotEncoding::png()), std::nullopt, display);
  ASSERT_TRUE(turned);
  // A quarter turn swaps the sides, so 60x40 becomes 40x60.
  EXPECT_EQ(turned->sourceSize.width, 40);
  EXPECT_EQ(turned->sourceSize.height, 60);
  // Turning clockwise moves (x, y) to (39 - y, x), so the red corner at (0, 0) lands at (39, 0).
  EXPECT_EQ(argbAt(turned->image, 39, 0), 0xffff0000u);  // top-left corner turned right
  EXPECT_EQ(argbAt(turned->image, 0, 0), 0xff808080u);

  // These bounds have the sides swapped while the surface is still 60x40, so the display no longer
  // describes it.
  display.bounds = {0, 0, 40, 60};
  try {
    image->image(configuration(ScreenshotEncoding::png()), std::nullopt, display);
    FAIL() << "rendered for a display of another size";
  } catch (const SimulatorDisplayError& error) {
    EXPECT_EQ(error.kind(), SimulatorDisplayError::Kind::changed);
  }
}

TEST_F(SurfaceImageFixture, DownscalingGoesThroughTheLanczosFilterOfThePlatform) {
  auto halved = configuration(ScreenshotEncoding::png());
  halved.scale = ScreenshotScale::factor(0.5);
  auto scaled = image->image(halved, std::nullopt, std::nullopt);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->image.width, 30u);
  EXPECT_EQ(scaled->image.height, 20u);
  // At half size the red square covers about 5x5 pixels. (20, 15) comes from around (40, 30) in
  // the grey, and (1, 1) from around (2, 2) in the red.
  EXPECT_EQ(argbAt(scaled->image, 20, 15), 0xff808080u) << "a flat area stays flat";
  EXPECT_EQ(argbAt(scaled->image, 1, 1), 0xffff0000u);

  // A uniform image keeps its colour at any size; a platform without the
  // filter renders no downscaled image.
  ScreenshotImage grey{7, 5, {}};
  // 7 * 5 = 35 pixels, each stored blue first, which argbAt reads back as 0xffc08040.
  for (int i = 0; i < 35; ++i) grey.pixels.insert(grey.pixels.end(), {0x40, 0x80, 0xc0, 0xff});
  auto small = scaledImage(grey, 3, 2);
  ASSERT_TRUE(small);
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 3; ++x) EXPECT_EQ(argbAt(*small, x, y), 0xffc08040u);
  auto faults = simplat::World::current().faults();
  faults.missingClasses.insert("CILanczosScaleTransform");
  simplat::World::current().writeFaults(faults);
  EXPECT_FALSE(scaledImage(grey, 3, 2));
  EXPECT_FALSE(image->image(halved, std::nullopt, std::nullopt));
  // Clears the faults for the tests that follow. The checks above use EXPECT, so a failed one
  // still reaches this line.
  simplat::World::current().writeFaults({});
}

TEST_F(SurfaceImageFixture, SurfaceChangesReachLaterImages) {
  // This time the surface is missing when the image source is built, so its pixels can only come
  // from a later change callback.
  surface->current = nullptr;
  auto later = std::make_shared<SimulatorImage>(std::make_shared<Framebuffer>(surface, std::nullopt, logger), logger);
  EXPECT_FALSE(later->image());
  EXPECT_TRUE(logger->contains("Surface for ImageGenerator not immediately available"));

  auto replacement = simplat::IOSurface::create(20, 30);
  simplat::renderScene(*replacement, {0xff0000ff, {}});
  surface->only().surfaceChanged(replacement);
  // Polled, because the change need not have taken effect when surfaceChanged returns.
  ASSERT_TRUE(eventually([&] {
    auto shot = later->image();
    return shot && shot->width == 20;
  }));
  surface->only().surfaceChanged(nullptr);
  ASSERT_TRUE(eventually([&] { return !later->image(); }));
}

}  // namespace
}  // namespace QZSimulatorControl

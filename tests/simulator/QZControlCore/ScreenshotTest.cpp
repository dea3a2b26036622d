// Screenshot geometry (a table of plans and failures) and the renderer's
// crop, shrink and encodings over small images made here.
#include <gtest/gtest.h>

#include <cmath>

#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {
namespace {

// By default the whole image is taken, measured in pixels and encoded as PNG, so a case names only
// what it changes. The display is always the active one.
ScreenshotConfiguration configuration(ScreenshotScale scale, std::optional<ScreenshotRect> crop = std::nullopt,
                                      ScreenshotUnit unit = ScreenshotUnit::pixels,
                                      ScreenshotEncoding encoding = ScreenshotEncoding::png()) {
  return {encoding, crop, scale, unit, DisplaySelection::active()};
}

TEST(ScreenshotGeometryTest, PlansAndFailures) {
  struct Case {
    std::string name;
    ScreenshotConfiguration configuration;
    ScreenshotSize source;
    // Pixels per point, left empty for a target that does not report it.
    std::optional<double> screenScale;
    // The expected crop in pixels, after conversion from points, rounding outward and clipping to
    // the source.
    std::optional<ScreenshotRect> crop;
    double factor;
    ScreenshotSize output;
    // Empty when a plan is expected. When it is set, the expected crop, factor and output are
    // never compared.
    std::string error;
  };
  const ScreenshotSize tall{1000, 2000};
  // Some of the numbers: the points crop at scale 2 runs from 20.5 to 220.5, which widens to 20
  // and 221, so it is 201 pixels wide. A fit of 250 points is 500 pixels, half of 1000. The crop
  // from 900 to 1100 is cut at 1000, leaving 100. The tiny factor would give far less than one
  // pixel, so each side is held at 1.
  std::vector<Case> cases{
      {"factor one", configuration(ScreenshotScale::factor(1.0)), tall, {}, {}, 1, {1000, 2000}, ""},
      {"factor zero",
       configuration(ScreenshotScale::factor(0)),
       tall,
       {},
       {},
       0,
       {},
       "Scale factor 0.0 is not in the range (0, 1]; a screenshot can be shrunk but not enlarged"},
      {"factor above one",
       configuration(ScreenshotScale::factor(1.5)),
       tall,
       {},
       {},
       0,
       {},
       "Scale factor 1.5 is not in the range (0, 1]; a screenshot can be shrunk but not enlarged"},
      {"fit width", configuration(ScreenshotScale::fit(500, std::nullopt)), tall, {}, {}, 0.5, {500, 1000}, ""},
      {"fit larger than the image", configuration(ScreenshotScale::fit(5000, 5000)), tall, {}, {}, 1, {1000, 2000}, ""},
      {"fit bound zero",
       configuration(ScreenshotScale::fit(0, std::nullopt)),
       tall,
       {},
       {},
       0,
       {},
       "Fit bound 0 is not positive"},
      {"fit without bounds",
       configuration(ScreenshotScale::fit(std::nullopt, std::nullopt), std::nullopt, ScreenshotUnit::points),
       tall,
       2.0,
       {},
       0,
       {},
       "A fit needs at least one of a maximum width or a maximum height"},
      {"points crop without a scale",
       configuration(ScreenshotScale::native(), ScreenshotRect{0, 0, 10, 10}, ScreenshotUnit::points),
       tall,
       {},
       {},
       0,
       {},
       "This target does not report a screen scale, so a screenshot region cannot be given in points; use pixels"},
      {"points native needs no scale",
       configuration(ScreenshotScale::native(), std::nullopt, ScreenshotUnit::points),
       tall,
       {},
       {},
       1,
       {1000, 2000},
       ""},
      {"points crop widened to pixels",
       configuration(ScreenshotScale::native(), ScreenshotRect{10.25, 10, 100, 50}, ScreenshotUnit::points),
       tall,
       2.0,
       ScreenshotRect{20, 20, 201, 100},
       1,
       {201, 100},
       ""},
      {"points fit",
       configuration(ScreenshotScale::fit(250, std::nullopt), std::nullopt, ScreenshotUnit::points),
       tall,
       2.0,
       {},
       0.5,
       {500, 1000},
       ""},
      {"crop overlapping the edge",
       configuration(ScreenshotScale::native(), ScreenshotRect{900, 0, 200, 10}),
       tall,
       {},
       ScreenshotRect{900, 0, 100, 10},
       1,
       {100, 10},
       ""},
      {"crop beyond the edge",
       configuration(ScreenshotScale::native(), ScreenshotRect{1000.5, 0, 20, 10}),
       tall,
       {},
       {},
       0,
       {},
       "Crop rect (1000.5, 0.0, 20.0, 10.0) lies entirely outside a screen of 1000x2000 pixels"},
      {"crop without extent",
       configuration(ScreenshotScale::native(), ScreenshotRect{0, 0, 0, 10}),
       tall,
       {},
       {},
       0,
       {},
       "Crop rect (0.0, 0.0, 0.0, 10.0) has a non-positive width or height"},
      {"tiny factor", configuration(ScreenshotScale::factor(1e-9)), tall, {}, {}, 1e-9, {1, 1}, ""},
      {"empty capture",
       configuration(ScreenshotScale::native()),
       {0, 10},
       {},
       {},
       0,
       {},
       "Captured image of (0.0, 10.0) has a non-positive width or height"},
  };
  // Both ways of going wrong are caught. A plan returned where an error was expected fails on the
  // first comparison, and an error thrown where a plan was expected fails because its text is not
  // empty.
  for (const auto& c : cases) {
    try {
      auto plan = ScreenshotGeometry::plan(c.configuration, c.source, c.screenScale);
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(plan.cropRect, c.crop) << c.name;
      EXPECT_EQ(plan.scaleFactor, c.factor) << c.name;
      EXPECT_EQ(plan.outputSize, c.output) << c.name;
    } catch (const ControlCoreError& e) {
      EXPECT_EQ(e.description(), c.error) << c.name;
    }
  }
}

TEST(ScreenshotValuesTest, Descriptions) {
  EXPECT_EQ(ScreenshotEncoding::jpeg(0.8).description(), "JPEG (quality 0.80)");
  EXPECT_EQ(ScreenshotScale::factor(0.5).description(), "Factor 0.5000");
  EXPECT_EQ(ScreenshotScale::fit(500, std::nullopt).description(), "Fit 500xunbounded");
  EXPECT_EQ(configuration(ScreenshotScale::native()).description(),
            "Encoding PNG | Crop full screen | Scale Native | Unit pixels | Display active");
  // A format carries no quality, so JPEG chosen by format gets 0.8.
  EXPECT_EQ(ScreenshotEncoding::fromFormat(ScreenshotFormat::jpeg), ScreenshotEncoding::jpeg(0.8));
  try {
    // The name tiff is refused as a format although ScreenshotEncoding::tiff() exists and is used
    // further down, so that encoding is not reachable through fromFormat.
    ScreenshotEncoding::fromFormat({"tiff"});
    FAIL();
  } catch (const ScreenshotFormatError& e) {
    EXPECT_EQ(e.description(), "tiff is not a recognized screenshot format");
  }
}

// A w x h image whose pixel (x, y) is B=x*10, G=y*10, R=200, opaque.
ScreenshotImage gradient(std::size_t w, std::size_t h) {
  ScreenshotImage image{w, h, std::vector<std::uint8_t>(w * h * 4)};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Rows are packed without padding, four bytes to a pixel. In an image 8 wide, pixel (3, 1)
      // starts at byte 44 and holds 30, 10, 200, 255. The colour steps fit a byte only up to a
      // coordinate of 25.
      auto p = image.pixels.data() + (y * w + x) * 4;
      p[0] = std::uint8_t(x * 10), p[1] = std::uint8_t(y * 10), p[2] = 200, p[3] = 255;
    }
  }
  return image;
}

TEST(ScreenshotRendererTest, EncodesCropsAndShrinks) {
  auto image = gradient(8, 4);
  auto png = ScreenshotRenderer::encode(image, ScreenshotEncoding::png());
  // PNG is lossless, so every byte must come back, the opaque alpha included.
  EXPECT_EQ(ScreenshotRenderer::decode(png).pixels, image.pixels);

  // Native scale, no crop and PNG input for PNG output leave nothing to do, so the captured bytes
  // come back identical instead of being encoded again.
  auto passThrough = ScreenshotRenderer::render(png, configuration(ScreenshotScale::native()), 2.0);
  EXPECT_EQ(passThrough.imageData, png);
  EXPECT_EQ(passThrough.size, (ScreenshotSize{8, 4}));

  // The crop keeps columns 2 to 5 and all four rows, and the factor halves that 4x4 piece to 2x2.
  // Each output pixel averages a 2x2 block: the first has blue (20 + 30) / 2 = 25 and green (0 +
  // 10) / 2 = 5.
  auto cropped = ScreenshotRenderer::render(
      png, configuration(ScreenshotScale::factor(0.5), ScreenshotRect{2, 0, 4, 4}), std::nullopt);
  auto decoded = ScreenshotRenderer::decode(cropped.imageData);
  EXPECT_EQ(cropped.size, (ScreenshotSize{2, 2}));
  // The source size stays that of the capture before the crop.
  EXPECT_EQ(cropped.sourceSize, (ScreenshotSize{8, 4}));
  EXPECT_EQ(decoded.pixels[0], 25) << "the mean of columns 2 and 3";
  EXPECT_EQ(decoded.pixels[1], 5) << "the mean of rows 0 and 1";

  // This overload takes pixels and a finished plan, so the geometry is worked out first by the
  // caller.
  auto jpeg = ScreenshotRenderer::render(
      image, ScreenshotGeometry::plan(configuration(ScreenshotScale::native()), image.size(), {}),
      ScreenshotEncoding::jpeg(1.0), std::nullopt);
  EXPECT_EQ(jpeg.format, ScreenshotImageFormat::jpeg);
  // The geometry is unchanged again, but the input is JPEG and the configuration asks for PNG, so
  // the bytes have to be encoded anew. Only the width is compared because JPEG does not keep exact
  // pixel values.
  auto fromJpeg = ScreenshotRenderer::render(jpeg.imageData, configuration(ScreenshotScale::native()), std::nullopt);
  EXPECT_EQ(fromJpeg.format, ScreenshotImageFormat::png);
  EXPECT_EQ(ScreenshotRenderer::decode(fromJpeg.imageData).width, 8u);

  auto tiff = ScreenshotRenderer::encode(image, ScreenshotEncoding::tiff());
  // The mark of a little-endian TIFF. The explicit length keeps the closing NUL in the expected
  // string.
  EXPECT_EQ(std::string(tiff.begin(), tiff.begin() + 4), std::string("II*\0", 4));
  // An 8-byte header, 2 bytes for the entry count, 11 entries of 12 bytes, 4 for the next
  // directory's offset, 8 further bytes and 128 bytes of pixels, 282 in all. The pixels are
  // therefore stored uncompressed at four bytes each.
  EXPECT_EQ(tiff.size(), 8 + 2 + 11 * 12 + 4 + 8 + 8 * 4 * 4u);

  // The lower end of the quality range is excluded, while 1.0 was accepted above.
  EXPECT_EQ(errorOf([&] { ScreenshotRenderer::encode(image, ScreenshotEncoding::jpeg(0)); }),
            "JPEG compression quality 0.0 is not in the range (0, 1]");
  EXPECT_EQ(errorOf([] {
              ScreenshotRenderer::render(dataFrom("not an image"), configuration(ScreenshotScale::native()), {});
            }),
            "Captured bytes are not a readable image");
  // The plan is written by hand because ScreenshotGeometry would have clipped the crop. Columns 6
  // to 9 reach past a width of 8, and transform refuses that instead of reading beyond the row.
  EXPECT_EQ(errorOf([&] {
              ScreenshotRenderer::transform(image, {ScreenshotRect{6, 0, 4, 4}, 1, {4, 4}});
            }),
            "Failed to crop an image of 8x4 pixels to (6.0, 0.0, 4.0, 4.0)");
}

TEST(ScreenshotRendererTest, BrokenJpegIsRefused) {
  const auto jpeg = ScreenshotRenderer::encode(gradient(64, 48), ScreenshotEncoding::jpeg(0.9));
  ASSERT_EQ(ScreenshotRenderer::decode(jpeg).width, 64u);
  ASSERT_GE(jpeg.size(), 4u);
  // The end marker is the two bytes FF D9, which is why the copy below leaves off exactly two.
  ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9) << "ends in EOI";
  // A second frame header where the end should be: the error comes once
  // every row was read, with the image and its rows allocated.
  Data second_frame(jpeg.begin(), jpeg.end() - 2);
  // The length field, 0x000B, counts itself and what follows: 8-bit samples, height 48, width 64,
  // one component and its three bytes, 2 + 1 + 2 + 2 + 1 + 3 = 11. The size matches the real
  // image.
  second_frame.insert(second_frame.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 48, 0, 64, 1, 1, 0x11, 0});
  Data cut(jpeg.begin(), jpeg.begin() + 20);  // inside the header
  // An error early in the header and one after the last row must end in the same message, as an
  // exception the caller can catch.
  for (const Data& broken : {second_frame, cut})
    EXPECT_EQ(errorOf([&] { ScreenshotRenderer::decode(broken); }), "Failed to decode the captured image");
}

}  // namespace
}  // namespace QZControlCore

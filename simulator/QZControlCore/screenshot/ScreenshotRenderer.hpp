// Cropping, shrinking and encoding captured images according to a plan.
// Images are 8-bit B, G, R, A (premultiplied alpha) in memory; PNG through
// libpng, JPEG through libjpeg, TIFF written uncompressed here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "QZControlCore/screenshot/Screenshot.hpp"

namespace QZControlCore {

struct ScreenshotImage {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  ///< width * height * 4 bytes, B G R A
  ScreenshotSize size() const { return {double(width), double(height)}; }
};

namespace ScreenshotRenderer {
ScreenshotResult render(const ScreenshotImage& image, const ScreenshotPlan& plan, const ScreenshotEncoding& encoding,
                        std::optional<double> screenScale);
ScreenshotImage transform(const ScreenshotImage& image, const ScreenshotPlan& plan);
ScreenshotResult render(const ScreenshotImage& transformed, const ScreenshotSize& sourceSize,
                        const ScreenshotEncoding& encoding, std::optional<double> screenScale);
Data encode(const ScreenshotImage& image, const ScreenshotEncoding& encoding);
/// Encoded PNG or JPEG bytes; a plain PNG request over a PNG capture
/// returns the bytes unchanged.
ScreenshotResult render(const Data& encoded, const ScreenshotConfiguration& configuration,
                        std::optional<double> screenScale);
/// Decodes PNG or JPEG bytes. Throws ScreenshotRenderError.
ScreenshotImage decode(const Data& encoded);
}  // namespace ScreenshotRenderer

}  // namespace QZControlCore

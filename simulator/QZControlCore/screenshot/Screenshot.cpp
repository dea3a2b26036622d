/*
 * Works out the pixel geometry of a screenshot and supplies the texts for its formats, settings
 * and errors. ScreenshotGeometry::plan takes a configuration and the captured size, converts
 * points to pixels where needed, clamps the crop, and then scales what the crop left. Invalid
 * input ends in a ScreenshotGeometryError whose text carries the offending values. The geometry
 * functions keep no state and touch no image, so a plan depends on its arguments alone.
 */
#include "QZControlCore/screenshot/Screenshot.hpp"

#include <cmath>

#include <fmt/core.h>

namespace QZControlCore {

namespace {
// Borrows the seconds format for lengths, so a width of 1170 reads "1170.0" in descriptions.
std::string number(double value) { return formatSeconds(value); }
// The casts drop any fraction, so 1170.9 by 2532 reads "1170x2532".
std::string pixels(const ScreenshotSize& size) {
  return fmt::format("{}x{}", static_cast<long long>(size.width), static_cast<long long>(size.height));
}
}  // namespace

std::string ScreenshotSize::description() const { return "(" + number(width) + ", " + number(height) + ")"; }
std::string ScreenshotRect::description() const {
  return "(" + number(x) + ", " + number(y) + ", " + number(width) + ", " + number(height) + ")";
}

const ScreenshotFormat ScreenshotFormat::png{"png"}, ScreenshotFormat::jpeg{"jpeg"};

std::string rawValue(ScreenshotImageFormat format) {
  switch (format) {
    case ScreenshotImageFormat::png:
      return "png";
    case ScreenshotImageFormat::jpeg:
      return "jpeg";
    case ScreenshotImageFormat::tiff:
      return "tiff";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new format is not handled above.
  return "png";
}
// The results, such as "public.jpeg", are Apple's uniform type identifiers, so the spelling of the
// raw values matters beyond display: "jpg" would not name a known type.
std::string contentType(ScreenshotImageFormat format) { return "public." + rawValue(format); }

// The match is exact and case-sensitive, so "PNG" throws. So does "tiff", although
// ScreenshotImageFormat has it.
ScreenshotEncoding ScreenshotEncoding::fromFormat(const ScreenshotFormat& format) {
  if (format.rawValue == "png") return png();
  if (format.rawValue == "jpeg") return jpeg(defaultJPEGQuality);
  throw ScreenshotFormatError(format.rawValue);
}

std::string ScreenshotEncoding::description() const {
  switch (format_) {
    case ScreenshotImageFormat::jpeg:
      // Reads quality_ unchecked, so an encoding whose format is jpeg must hold a quality.
      return fmt::format("JPEG (quality {:.2f})", *quality_);
    case ScreenshotImageFormat::png:
      return "PNG";
    case ScreenshotImageFormat::tiff:
      return "TIFF";
  }
  return "PNG";
}

std::string rawValue(ScreenshotUnit unit) { return unit == ScreenshotUnit::pixels ? "pixels" : "points"; }

// A factor of 0.5 reads "Factor 0.5000", and a fit with only a maximum width of 800 reads "Fit
// 800xunbounded".
std::string ScreenshotScale::description() const {
  if (auto f = std::get_if<Factor>(&value)) return fmt::format("Factor {:.4f}", f->factor);
  if (auto fit = std::get_if<Fit>(&value)) {
    auto bound = [](const std::optional<std::int64_t>& b) { return b ? std::to_string(*b) : std::string("unbounded"); };
    return "Fit " + bound(fit->maxWidth) + "x" + bound(fit->maxHeight);
  }
  return "Native";
}

std::string ScreenshotConfiguration::description() const {
  return "Encoding " + encoding.description() + " | Crop " + (cropRect ? cropRect->description() : "full screen") +
         " | Scale " + scale.description() + " | Unit " + rawValue(unit) + " | Display " + display.description();
}

ScreenshotGeometryError ScreenshotGeometryError::scaleFactorOutOfRange(double factor) {
  return {Kind::scaleFactorOutOfRange, "Scale factor " + number(factor) +
                                           " is not in the range (0, 1]; a screenshot can be shrunk but not enlarged"};
}
ScreenshotGeometryError ScreenshotGeometryError::fitBoundNotPositive(std::int64_t bound) {
  return {Kind::fitBoundNotPositive, "Fit bound " + std::to_string(bound) + " is not positive"};
}
ScreenshotGeometryError ScreenshotGeometryError::cropExtentNotPositive(const ScreenshotRect& rect) {
  return {Kind::cropExtentNotPositive, "Crop rect " + rect.description() + " has a non-positive width or height"};
}
ScreenshotGeometryError ScreenshotGeometryError::cropOutsideBounds(const ScreenshotRect& rect,
                                                                   const ScreenshotSize& size) {
  return {Kind::cropOutsideBounds,
          "Crop rect " + rect.description() + " lies entirely outside a screen of " + pixels(size) + " pixels"};
}
// Uses description() rather than pixels(), so a width of 0.5 shows as "0.5" and not as a truncated
// 0.
ScreenshotGeometryError ScreenshotGeometryError::sourceSizeNotPositive(const ScreenshotSize& size) {
  return {Kind::sourceSizeNotPositive,
          "Captured image of " + size.description() + " has a non-positive width or height"};
}
ScreenshotGeometryError ScreenshotGeometryError::fitBoundsEmpty() {
  return {Kind::fitBoundsEmpty, "A fit needs at least one of a maximum width or a maximum height"};
}
ScreenshotGeometryError ScreenshotGeometryError::screenScaleUnknown() {
  return {Kind::screenScaleUnknown,
          "This target does not report a screen scale, so a screenshot region cannot be given in points; use pixels"};
}

ScreenshotRenderError ScreenshotRenderError::croppingFailed(const ScreenshotRect& rect, const ScreenshotSize& size) {
  return {Kind::croppingFailed, "Failed to crop an image of " + pixels(size) + " pixels to " + rect.description()};
}
ScreenshotRenderError ScreenshotRenderError::contextCreationFailed(const ScreenshotSize& size) {
  return {Kind::contextCreationFailed, "Failed to create a drawing context of " + pixels(size) + " pixels"};
}
ScreenshotRenderError ScreenshotRenderError::scalingFailed(const ScreenshotSize& size) {
  return {Kind::scalingFailed, "Failed to scale an image to " + pixels(size) + " pixels"};
}
ScreenshotRenderError ScreenshotRenderError::destinationCreationFailed(ScreenshotImageFormat format) {
  return {Kind::destinationCreationFailed, "Failed to create an image destination for " + rawValue(format)};
}
ScreenshotRenderError ScreenshotRenderError::encodingFailed(ScreenshotImageFormat format) {
  return {Kind::encodingFailed, "Failed to encode an image as " + rawValue(format)};
}
ScreenshotRenderError ScreenshotRenderError::compressionQualityOutOfRange(double quality) {
  return {Kind::compressionQualityOutOfRange,
          "JPEG compression quality " + number(quality) + " is not in the range (0, 1]"};
}
ScreenshotRenderError ScreenshotRenderError::colorSpaceCreationFailed() {
  return {Kind::colorSpaceCreationFailed, "Failed to create the sRGB screenshot color space"};
}
ScreenshotRenderError ScreenshotRenderError::unreadableImageData() {
  return {Kind::unreadableImageData, "Captured bytes are not a readable image"};
}
ScreenshotRenderError ScreenshotRenderError::unknownImageDimensions() {
  return {Kind::unknownImageDimensions, "Captured image does not report its dimensions"};
}
ScreenshotRenderError ScreenshotRenderError::decodingFailed() {
  return {Kind::decodingFailed, "Failed to decode the captured image"};
}

namespace ScreenshotGeometry {

// Multiplies the rect by s to get pixels, then rounds outwards so that partly covered pixels are
// kept: with s 1, x 10.5 and width 20 span 10 to 31, a width of 21. The errors quote the rect as
// given, before scaling.
ScreenshotRect clampedCropRect(const ScreenshotRect& rect, double s, const ScreenshotSize& sourceSize) {
  // Written as negated comparisons so that NaN is rejected as well; "width <= 0" would let it
  // through.
  if (!(rect.width > 0) || !(rect.height > 0)) throw ScreenshotGeometryError::cropExtentNotPositive(rect);
  double x0 = std::floor(rect.x * s), y0 = std::floor(rect.y * s);
  double x1 = std::ceil((rect.x + rect.width) * s), y1 = std::ceil((rect.y + rect.height) * s);
  // Clamping moves the edges, not the extent, so a rect that starts off screen loses the hidden
  // part: x -10 with width 30 becomes 0 to 20 at s 1, not 0 to 30.
  x0 = std::max(x0, 0.0);
  y0 = std::max(y0, 0.0);
  x1 = std::min(x1, sourceSize.width);
  y1 = std::min(y1, sourceSize.height);
  // Needs at least one whole pixel each way. A NaN origin survives the clamping and is caught
  // here.
  if (!(x1 - x0 >= 1) || !(y1 - y0 >= 1)) throw ScreenshotGeometryError::cropOutsideBounds(rect, sourceSize);
  return {x0, y0, x1 - x0, y1 - y0};
}

// baseSize is in pixels and must be positive, since it is a divisor; plan ensures this. A Factor
// is relative to the base and ignores s, while Fit bounds are in the configuration's unit and are
// multiplied by s.
double scaleFactor(const ScreenshotScale& scale, const ScreenshotSize& baseSize, double s) {
  if (auto f = std::get_if<ScreenshotScale::Factor>(&scale.value)) {
    if (f->factor > 0 && f->factor <= 1) return f->factor;
    throw ScreenshotGeometryError::scaleFactorOutOfRange(f->factor);
  }
  if (auto fit = std::get_if<ScreenshotScale::Fit>(&scale.value)) {
    if (!fit->maxWidth && !fit->maxHeight) throw ScreenshotGeometryError::fitBoundsEmpty();
    // Starting at 1 means that a fit never enlarges, and taking the minimum makes the tighter
    // bound win. With s 3, a base of 1200x2400 and bounds of 200 and 300, the width allows
    // 600/1200 = 0.5 and the height 900/2400 = 0.375, so the result is 0.375.
    double factor = 1;
    if (fit->maxWidth) {
      if (*fit->maxWidth < 1) throw ScreenshotGeometryError::fitBoundNotPositive(*fit->maxWidth);
      factor = std::min(factor, s * static_cast<double>(*fit->maxWidth) / baseSize.width);
    }
    if (fit->maxHeight) {
      if (*fit->maxHeight < 1) throw ScreenshotGeometryError::fitBoundNotPositive(*fit->maxHeight);
      factor = std::min(factor, s * static_cast<double>(*fit->maxHeight) / baseSize.height);
    }
    return factor;
  }
  return 1;
}

// Throws before returning a partial plan. The source size is checked first because both the crop
// and the fit rely on it.
ScreenshotPlan plan(const ScreenshotConfiguration& configuration, const ScreenshotSize& sourceSize,
                    std::optional<double> screenScale) {
  if (!(sourceSize.width >= 1) || !(sourceSize.height >= 1))
    throw ScreenshotGeometryError::sourceSizeNotPositive(sourceSize);
  bool isFit = std::holds_alternative<ScreenshotScale::Fit>(configuration.scale.value);
  double s = 1;
  // Only a crop or a fit has lengths in points. A plain factor or native scale therefore works in
  // points even when the target reports no screen scale.
  if (configuration.unit == ScreenshotUnit::points && (configuration.cropRect || isFit)) {
    if (!screenScale || !(*screenScale > 0)) throw ScreenshotGeometryError::screenScaleUnknown();
    s = *screenScale;
  }
  ScreenshotPlan result{std::nullopt, 1, sourceSize};
  ScreenshotSize base = sourceSize;
  if (configuration.cropRect) {
    result.cropRect = clampedCropRect(*configuration.cropRect, s, sourceSize);
    // Scaling starts from the cropped size, so fit bounds limit the region that is kept and not
    // the whole screen.
    base = {result.cropRect->width, result.cropRect->height};
  }
  result.scaleFactor = scaleFactor(configuration.scale, base, s);
  // Rounds halves up, and each side on its own, so the aspect ratio can shift slightly while
  // scaleFactor stays exact. A width of 1170 at 0.333 gives 389.61 and so 390; a width of 1 at
  // 0.25 would round to 0 and is raised to 1.
  result.outputSize = {std::max(std::floor(base.width * result.scaleFactor + 0.5), 1.0),
                       std::max(std::floor(base.height * result.scaleFactor + 0.5), 1.0)};
  return result;
}

}  // namespace ScreenshotGeometry

// Shorthand for an uncropped capture at native scale, passed on to the overload that takes a
// configuration; only the image bytes of its result are kept. An unsupported format throws in
// fromFormat, before that overload is called.
Data ScreenshotCommands::take(const ScreenshotFormat& format) {
  return take(ScreenshotConfiguration{ScreenshotEncoding::fromFormat(format), std::nullopt, ScreenshotScale::native(),
                                      ScreenshotUnit::pixels, DisplaySelection::active()})
      .imageData;
}

}  // namespace QZControlCore

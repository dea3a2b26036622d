// Screenshot requests (encoding, region, shrinking, unit, display), the pure
// geometry that turns a request and a capture size into a plan, the result
// record, the errors with their texts, and the screenshot commands of a
// target. A screenshot is never enlarged: factors lie in (0, 1].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/target/DisplaySelection.hpp"

namespace QZControlCore {

// Carries a screenshot from request to result as plain values. A ScreenshotConfiguration names the
// encoding, crop, scale, unit and display; ScreenshotGeometry::plan combines it with the size of
// the capture into a ScreenshotPlan, which the renderer carries out and answers with a
// ScreenshotResult. The inline factories store a factor, bound or quality as given, and an
// unusable quality surfaces only when the image is encoded. Sizes and rectangles hold doubles, and
// their defaulted equality compares exactly, with no tolerance for rounding.
struct ScreenshotSize {
  double width = 0, height = 0;
  friend bool operator==(const ScreenshotSize&, const ScreenshotSize&) = default;
  /// "(w, h)".
  std::string description() const;
};

struct ScreenshotRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenshotRect&, const ScreenshotRect&) = default;
  /// "(x, y, w, h)".
  std::string description() const;
};

struct ScreenshotFormat {
  std::string rawValue;
  friend bool operator==(const ScreenshotFormat&, const ScreenshotFormat&) = default;
  static const ScreenshotFormat png, jpeg;
};

enum class ScreenshotImageFormat { png, jpeg, tiff };
std::string rawValue(ScreenshotImageFormat format);
/// "public.png", "public.jpeg", "public.tiff".
std::string contentType(ScreenshotImageFormat format);

class ScreenshotFormatError : public ControlCoreError {
 public:
  explicit ScreenshotFormatError(const std::string& text)
      : ControlCoreError(text + " is not a recognized screenshot format") {}
};

// Pairs a format with a quality that is present exactly when the format is jpeg. The private
// constructor keeps that rule by leaving the factories as the way in, and
// ScreenshotRenderer::encode dereferences the quality for jpeg without testing it.
class ScreenshotEncoding {
 public:
  static constexpr double defaultJPEGQuality = 0.8;
  // Takes the quality unchecked; a value outside (0, 1] is refused by ScreenshotRenderer::encode,
  // so 1.5 builds here and throws there.
  static ScreenshotEncoding jpeg(double quality) { return ScreenshotEncoding(ScreenshotImageFormat::jpeg, quality); }
  static ScreenshotEncoding png() { return ScreenshotEncoding(ScreenshotImageFormat::png, std::nullopt); }
  static ScreenshotEncoding tiff() { return ScreenshotEncoding(ScreenshotImageFormat::tiff, std::nullopt); }
  /// "png" or "jpeg" (quality 0.8); anything else throws ScreenshotFormatError.
  static ScreenshotEncoding fromFormat(const ScreenshotFormat& format);

  ScreenshotImageFormat format() const { return format_; }
  std::optional<double> compressionQuality() const { return quality_; }
  std::string description() const;
  friend bool operator==(const ScreenshotEncoding&, const ScreenshotEncoding&) = default;

 private:
  ScreenshotEncoding(ScreenshotImageFormat format, std::optional<double> quality)
      : format_(format), quality_(quality) {}
  ScreenshotImageFormat format_;
  std::optional<double> quality_;
};

enum class ScreenshotUnit { pixels, points };
std::string rawValue(ScreenshotUnit unit);

struct ScreenshotScale {
  struct Factor {
    double factor;
  };
  // A missing bound is nullopt, not 0, so one side can be left free, as in fit(800, std::nullopt).
  struct Fit {
    std::optional<std::int64_t> maxWidth, maxHeight;
  };
  struct Native {};
  std::variant<Factor, Fit, Native> value;

  static ScreenshotScale factor(double f) { return {Factor{f}}; }
  static ScreenshotScale fit(std::optional<std::int64_t> w, std::optional<std::int64_t> h) { return {Fit{w, h}}; }
  static ScreenshotScale native() { return {Native{}}; }
  std::string description() const;
};

struct ScreenshotConfiguration {
  ScreenshotEncoding encoding;
  std::optional<ScreenshotRect> cropRect;
  ScreenshotScale scale;
  ScreenshotUnit unit;
  DisplaySelection display;
  std::string description() const;
};

// What the renderer has to do, in pixels of the capture. transform cuts cropRect first and then
// resizes to outputSize, without looking at scaleFactor; the factor matters when render decides
// whether PNG bytes can be returned untouched. The fields must therefore agree: a factor of 1 with
// a smaller outputSize could hand back the full image.
struct ScreenshotPlan {
  std::optional<ScreenshotRect> cropRect;
  double scaleFactor;
  ScreenshotSize outputSize;
};

// Filled by position in the renderer, where size and sourceSize share a type: swapping the two
// fields still compiles and reports them the wrong way round. size is measured after cropping and
// shrinking, sourceSize before.
struct ScreenshotResult {
  Data imageData;
  ScreenshotImageFormat format;
  ScreenshotSize size;
  ScreenshotSize sourceSize;
  std::optional<double> screenScale;
};

class ScreenshotGeometryError : public ControlCoreError {
 public:
  enum class Kind {
    scaleFactorOutOfRange,
    fitBoundNotPositive,
    cropExtentNotPositive,
    cropOutsideBounds,
    sourceSizeNotPositive,
    fitBoundsEmpty,
    screenScaleUnknown
  };
  static ScreenshotGeometryError scaleFactorOutOfRange(double factor);
  static ScreenshotGeometryError fitBoundNotPositive(std::int64_t bound);
  static ScreenshotGeometryError cropExtentNotPositive(const ScreenshotRect& rect);
  static ScreenshotGeometryError cropOutsideBounds(const ScreenshotRect& rect, const ScreenshotSize& sourceSize);
  static ScreenshotGeometryError sourceSizeNotPositive(const ScreenshotSize& size);
  static ScreenshotGeometryError fitBoundsEmpty();
  static ScreenshotGeometryError screenScaleUnknown();
  Kind kind() const { return kind_; }

 private:
  ScreenshotGeometryError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class ScreenshotRenderError : public ControlCoreError {
 public:
  enum class Kind {
    croppingFailed,
    contextCreationFailed,
    scalingFailed,
    destinationCreationFailed,
    encodingFailed,
    compressionQualityOutOfRange,
    colorSpaceCreationFailed,
    unreadableImageData,
    unknownImageDimensions,
    decodingFailed
  };
  static ScreenshotRenderError croppingFailed(const ScreenshotRect& rect, const ScreenshotSize& sourceSize);
  static ScreenshotRenderError contextCreationFailed(const ScreenshotSize& size);
  static ScreenshotRenderError scalingFailed(const ScreenshotSize& size);
  static ScreenshotRenderError destinationCreationFailed(ScreenshotImageFormat format);
  static ScreenshotRenderError encodingFailed(ScreenshotImageFormat format);
  static ScreenshotRenderError compressionQualityOutOfRange(double quality);
  static ScreenshotRenderError colorSpaceCreationFailed();
  static ScreenshotRenderError unreadableImageData();
  static ScreenshotRenderError unknownImageDimensions();
  static ScreenshotRenderError decodingFailed();
  Kind kind() const { return kind_; }

 private:
  ScreenshotRenderError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

namespace ScreenshotGeometry {
// For encoded input this runs on the size from the header, before pixels are decoded, so a refused
// request costs little. A cropRect it returns has to satisfy transform: origin not negative, sides
// of at least 1, no edge beyond the source.
ScreenshotPlan plan(const ScreenshotConfiguration& configuration, const ScreenshotSize& sourceSize,
                    std::optional<double> screenScale);
ScreenshotRect clampedCropRect(const ScreenshotRect& rect, double pointsToPixels, const ScreenshotSize& sourceSize);
double scaleFactor(const ScreenshotScale& scale, const ScreenshotSize& baseSize, double pointsToPixels);
}  // namespace ScreenshotGeometry

// A target overrides the configuration form. Declaring take in a subclass hides the inherited
// format overload, so calls through the subclass type need a using declaration or a
// ScreenshotCommands reference.
class ScreenshotCommands {
 public:
  virtual ~ScreenshotCommands() = default;
  virtual ScreenshotResult take(const ScreenshotConfiguration& configuration) = 0;
  /// The encoded bytes of the active display, whole and native.
  Data take(const ScreenshotFormat& format);
};

}  // namespace QZControlCore

// Images from framebuffer surfaces. SurfaceImageGenerator holds the latest
// surface of one framebuffer and renders it, turned to the display's
// rotation, cropped and scaled to a screenshot plan. SimulatorImage ties a
// generator to a framebuffer: it attaches on first use and keeps the
// generator's surface current from the attachment's events, on a task that
// lives no longer than the image.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"

namespace QZSimulatorControl {

struct SurfaceImage {
  QZControlCore::ScreenshotImage image;
  QZControlCore::ScreenshotSize sourceSize;  ///< after turning, before cropping and scaling
};

/// The surface's pixels as an image at native size.
QZControlCore::ScreenshotImage imageOfSurface(const simplat::IOSurface& surface);
/// The image scaled to width x height through CoreImage's
/// "CILanczosScaleTransform"; nothing when a size is 0 or the platform
/// lacks the filter.
std::optional<QZControlCore::ScreenshotImage> scaledImage(const QZControlCore::ScreenshotImage& image,
                                                          std::size_t width, std::size_t height);
/// The image turned as EXIF orientation 1, 3, 6 or 8 says (others: unchanged).
QZControlCore::ScreenshotImage oriented(const QZControlCore::ScreenshotImage& image, std::int32_t exifOrientation);

class SurfaceImageGenerator {
 public:
  SurfaceImageGenerator(const std::string& purpose, QZControlCore::LoggerPtr logger);
  void updateSurface(simplat::IOSurfaceRef surface);
  /// The whole surface at native size; none without a surface.
  std::optional<QZControlCore::ScreenshotImage> image();
  /// Throws SimulatorDisplayError::changed when the surface no longer has
  /// the display's size, and the plan's errors.
  std::optional<SurfaceImage> image(const QZControlCore::ScreenshotConfiguration& configuration,
                                    std::optional<double> screenScale, const std::optional<SimulatorDisplay>& display);
  const simplat::IOSurfaceRef& surface() const { return surface_; }

 private:
  QZControlCore::LoggerPtr logger_;
  simplat::IOSurfaceRef surface_;
};

class SimulatorImage {
 public:
  SimulatorImage(std::shared_ptr<Framebuffer> framebuffer, QZControlCore::LoggerPtr logger);
  /// Waits for the event task to end.
  ~SimulatorImage();
  SimulatorImage(const SimulatorImage&) = delete;
  SimulatorImage& operator=(const SimulatorImage&) = delete;

  std::optional<QZControlCore::ScreenshotImage> image();
  std::optional<SurfaceImage> image(const QZControlCore::ScreenshotConfiguration& configuration,
                                    std::optional<double> screenScale, const std::optional<SimulatorDisplay>& display);

 private:
  void attachIfNeeded();

  QZControlCore::LoggerPtr logger_;
  std::shared_ptr<Framebuffer> framebuffer_;
  std::mutex serial_;  // every operation, including applying surface changes
  SurfaceImageGenerator imageGenerator_;
  std::unique_ptr<FramebufferAttachment> attachment_;
  std::jthread eventTask_;
};

}  // namespace QZSimulatorControl

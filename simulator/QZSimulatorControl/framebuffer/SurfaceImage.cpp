/*
 * Reads pixels from a framebuffer's surface and turns, crops and scales them into a screenshot
 * image. SurfaceImageGenerator keeps the current surface and does the rendering without any
 * locking of its own. SimulatorImage supplies the lock and attaches to the framebuffer at the
 * first image request. From then on a background task applies surface changes under the same mutex
 * that image requests hold, so a surface is not replaced while it is being read.
 */
#include "QZSimulatorControl/framebuffer/SurfaceImage.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/ImageFilters.hpp"

namespace QZSimulatorControl {

using QZControlCore::ScreenshotImage;

namespace {
std::string describe(const simplat::IOSurface& surface) {
  return fmt::format("<IOSurface id={} {}x{}>", surface.id(), surface.width(), surface.height());
}

QZControlCore::ScreenshotConfiguration wholeNativePNG() {
  // Used to plan the plain image(), which returns raw pixels, so the PNG encoding named here is
  // not applied.
  return {QZControlCore::ScreenshotEncoding::png(), std::nullopt, QZControlCore::ScreenshotScale::native(),
          QZControlCore::ScreenshotUnit::pixels, QZControlCore::DisplaySelection::active()};
}

std::optional<ScreenshotImage> render(const ScreenshotImage& image, const QZControlCore::ScreenshotPlan& plan) {
  // Empty input or output gives no image, which also keeps negative sizes away from the unsigned
  // casts below.
  if (image.width == 0 || image.height == 0 || plan.outputSize.width <= 0 || plan.outputSize.height <= 0)
    return std::nullopt;
  // Crop first, then scale through the platform's Lanczos filter.
  auto cropOnly = plan;
  // The crop pass keeps its own size, so transform() does no scaling. With a 200x100 crop and a
  // 100x50 output, the cut is 200x100 and scaledImage() halves it.
  cropOnly.outputSize =
      plan.cropRect ? QZControlCore::ScreenshotSize{plan.cropRect->width, plan.cropRect->height} : image.size();
  auto cut = QZControlCore::ScreenshotRenderer::transform(image, cropOnly);
  // The casts drop fractions: an output width of 100.7 becomes 100.
  auto width = static_cast<std::size_t>(plan.outputSize.width),
       height = static_cast<std::size_t>(plan.outputSize.height);
  if (cut.width == width && cut.height == height) return cut;
  return scaledImage(cut, width, height);
}
}  // namespace

std::optional<ScreenshotImage> scaledImage(const ScreenshotImage& image, std::size_t width, std::size_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return std::nullopt;
  auto filter = simplat::CoreImage::filterNamed("CILanczosScaleTransform");
  if (!filter) return std::nullopt;
  // The filter takes the vertical factor as its scale and the horizontal one relative to it. From
  // 1000x2000 to 500x500, vertical is 0.25 and horizontal 0.5, so the aspect ratio is 2 and the
  // width comes to 1000 x 0.25 x 2 = 500.
  double vertical = double(height) / double(image.height), horizontal = double(width) / double(image.width);
  auto output = filter->outputImage({image.width, image.height, image.pixels},
                                    {{"inputScale", vertical}, {"inputAspectRatio", horizontal / vertical}});
  if (!output) return std::nullopt;
  return ScreenshotImage{output->width, output->height, std::move(output->pixels)};
}

ScreenshotImage imageOfSurface(const simplat::IOSurface& surface) {
  ScreenshotImage image;
  image.width = surface.width();
  image.height = surface.height();
  // Four bytes a pixel with no padding between rows: 100x50 needs 20000 bytes, with 400 to a row.
  // The row length passed to copyFrame must match this layout.
  image.pixels.resize(image.width * image.height * 4);
  // The last whole frame, never one the display is still drawing.
  surface.copyFrame(image.pixels.data(), image.width * 4);
  return image;
}

ScreenshotImage oriented(const ScreenshotImage& image, std::int32_t exifOrientation) {
  if (exifOrientation != 3 && exifOrientation != 6 && exifOrientation != 8) return image;
  const auto w = image.width, h = image.height;
  ScreenshotImage out;
  // A quarter turn swaps width and height; a half turn keeps them.
  bool quarter = exifOrientation != 3;
  out.width = quarter ? h : w;
  out.height = quarter ? w : h;
  out.pixels.resize(image.pixels.size());
  // Walks the output and looks up the source pixel for each place, so every output pixel is
  // written once. For a 2x3 image and orientation 6, the output is 3x2 and its top-left pixel
  // comes from x = 0, y = 2, the source's bottom left.
  for (std::size_t oy = 0; oy < out.height; ++oy) {
    for (std::size_t ox = 0; ox < out.width; ++ox) {
      std::size_t x, y;
      if (exifOrientation == 6) {  // turned right
        x = oy;
        y = h - 1 - ox;
      } else if (exifOrientation == 8) {  // turned left
        x = w - 1 - oy;
        y = ox;
      } else {
        x = w - 1 - ox;
        y = h - 1 - oy;
      }
      std::memcpy(out.pixels.data() + (oy * out.width + ox) * 4, image.pixels.data() + (y * w + x) * 4, 4);
    }
  }
  return out;
}

SurfaceImageGenerator::SurfaceImageGenerator(const std::string& purpose, QZControlCore::LoggerPtr logger) {
  // The purpose is appended to the logger's name: "sim" becomes "sim_simulator_image", and a
  // logger without a name gives "_simulator_image".
  if (logger) logger_ = logger->withName(logger->name().value_or("") + "_" + purpose);
}

void SurfaceImageGenerator::updateSurface(simplat::IOSurfaceRef surface) {
  // The old surface is let go even when the new one is null, so after a null update image()
  // returns nothing and not a stale picture.
  if (surface_) {
    if (logger_) logger_->info()->log("Removing old surface " + describe(*surface_));
    surface_.reset();
  }
  if (!surface) return;
  if (logger_) logger_->info()->log("Received IOSurface from Framebuffer Service " + describe(*surface));
  surface_ = std::move(surface);
}

std::optional<ScreenshotImage> SurfaceImageGenerator::image() {
  if (!surface_) return std::nullopt;
  auto source = imageOfSurface(*surface_);
  auto plan = QZControlCore::ScreenshotGeometry::plan(wholeNativePNG(), source.size(), std::nullopt);
  return render(source, plan);
}

std::optional<SurfaceImage> SurfaceImageGenerator::image(const QZControlCore::ScreenshotConfiguration& configuration,
                                                         std::optional<double> screenScale,
                                                         const std::optional<SimulatorDisplay>& display) {
  if (!surface_) return std::nullopt;
  auto source = imageOfSurface(*surface_);
  if (display) {
    SimulatorRect extent{0, 0, double(source.width), double(source.height)};
    // Compared before turning, as the bounds are matched against the surface's own layout. Origin
    // and size must be equal: bounds of 1000x2000 at 0,0 reject a 2000x1000 surface.
    if (!(extent == display->bounds)) throw SimulatorDisplayError::changed();
    source = oriented(source, exifOrientation(display->rotation));
  }
  // Planned on the turned image, so the crop and the reported source size refer to the picture as
  // the display shows it.
  auto plan = QZControlCore::ScreenshotGeometry::plan(configuration, source.size(), screenScale);
  auto rendered = render(source, plan);
  if (!rendered) return std::nullopt;
  return SurfaceImage{std::move(*rendered), source.size()};
}

SimulatorImage::SimulatorImage(std::shared_ptr<Framebuffer> framebuffer, QZControlCore::LoggerPtr logger)
    : logger_(logger), framebuffer_(std::move(framebuffer)), imageGenerator_("simulator_image", logger) {}

SimulatorImage::~SimulatorImage() {
  // The event task reads the attachment's stream and the generator: it has
  // ended before either goes.
  if (attachment_) attachment_->cancel();
  // The mutex is not taken here: the task may need it to finish its last update, and joining while
  // holding it would deadlock.
  if (eventTask_.joinable()) {
    eventTask_.request_stop();
    eventTask_.join();
  }
}

void SimulatorImage::attachIfNeeded() {
  // Called with serial_ held, which keeps two first requests from attaching twice. If attach()
  // throws, attachment_ stays empty and a later request tries again.
  if (attachment_) return;
  if (logger_) logger_->log("Image Generator SurfaceImageGenerator not attached, attaching");
  auto attachment = framebuffer_->attach();
  if (auto initial = attachment->initialSurface()) {
    if (logger_)
      logger_->log("Surface " + describe(*initial) +
                   " immediately available, adding to Image Generator SurfaceImageGenerator");
    // Applied before the task starts, so an older initial surface cannot overwrite a newer one
    // from the events.
    imageGenerator_.updateSurface(initial);
  } else if (logger_) {
    logger_->log("Surface for ImageGenerator not immediately available");
  }
  // The pointer is taken before the move and stays valid, because moving the unique_ptr leaves the
  // attachment itself in place.
  auto* events = &attachment->events();
  attachment_ = std::move(attachment);
  // The task holds no reference to the image: the image's owner, never the
  // task, ends it, and the destructor waits for it.
  eventTask_ = std::jthread([this, events](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto event = events->next(stop);
      if (!event) {
        // An empty result does not by itself mean the end. The task leaves once the stream is
        // finished and drained; otherwise it goes round and checks for a stop.
        if (events->finished() && events->pendingCount() == 0) return;
        continue;
      }
      auto* change = std::get_if<FramebufferEvent::SurfaceChanged>(&event->value);
      if (!change) continue;
      // Locked for the update and not while waiting for an event, so image requests can run
      // between changes.
      std::lock_guard guard(serial_);
      imageGenerator_.updateSurface(change->surface);
    }
  });
}

std::optional<ScreenshotImage> SimulatorImage::image() {
  // The lock covers attaching as well as rendering. Without an immediately available surface the
  // first request can return nothing, as it does not wait for a surface event.
  std::lock_guard guard(serial_);
  attachIfNeeded();
  return imageGenerator_.image();
}

std::optional<SurfaceImage> SimulatorImage::image(const QZControlCore::ScreenshotConfiguration& configuration,
                                                  std::optional<double> screenScale,
                                                  const std::optional<SimulatorDisplay>& display) {
  // Errors from the generator, such as a changed display size, pass through; the attachment stays
  // in place for the next request.
  std::lock_guard guard(serial_);
  attachIfNeeded();
  return imageGenerator_.image(configuration, screenScale, display);
}

}  // namespace QZSimulatorControl

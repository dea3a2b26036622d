/*
 * Takes a screenshot by picking a display, reading its surface through a SimulatorImage and
 * encoding the picture. take() sends selections by id or generation to capture() and lets their
 * errors out, sends the main selection to takeMainScreen(), and for the active display tries
 * capture() before falling back to the main screen. capture() builds a connection for a single
 * picture and checks afterwards that the display is still the one chosen. The main screen's
 * connection is created once, under a lock, and reused.
 */
#include "QZSimulatorControl/framebuffer/SimulatorScreenshotCommands.hpp"

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurfaceLocator.hpp"
#include "QZSimulatorControl/framebuffer/SimulatorFramebufferCommands.hpp"
#include "QZSimulatorControl/framebuffer/SurfaceImage.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;

namespace {

// The settling limit for a display selected by id or generation; the check after the capture
// passes 0 instead.
constexpr double selectionSettling = 5.0;

/// The display a resolution lets a screenshot capture, if any.
std::optional<SimulatorDisplay> capturable(const SimulatorDisplayResolution& resolution) {
  // A selected display is accepted as it stands. A sole display counts only if its value is a full
  // SimulatorDisplay that is active; otherwise the caller falls back to the main screen.
  auto* target = resolution.target();
  if (!target) return std::nullopt;
  if (auto* selected = std::get_if<SimulatorDisplayTarget::Selected>(&target->value)) return selected->display;
  const auto& sole = std::get<SimulatorDisplayTarget::Sole>(target->value).display.value;
  auto* display = std::get_if<SimulatorDisplay>(&sole);
  if (display && display->isActive()) return *display;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Simulator> SimulatorScreenshotCommands::simulator() const {
  // The simulator is held weakly, so these commands do not keep it alive. The shared pointer
  // returned here keeps it alive while a request runs.
  auto simulator = simulator_.lock();
  if (!simulator) throw WeakTargetError::simulator();
  return simulator;
}

ScreenshotResult SimulatorScreenshotCommands::take(const ScreenshotConfiguration& configuration, std::stop_token stop) {
  auto simulator = this->simulator();
  auto displays = simulator->displays();
  const auto& selection = configuration.display.value();
  auto log = [&](const std::string& line) {
    if (auto logger = simulator->logger()) logger->log(line);
  };
  if (std::holds_alternative<DisplaySelection::Display>(selection) ||
      std::holds_alternative<DisplaySelection::Configuration>(selection)) {
    auto display = displays->activeDisplay(configuration.display, selectionSettling, stop);
    // The same selection is resolved again after the picture is read, and the result must equal
    // the first display in full. An error from that second lookup fails the request too.
    return capture(display, configuration, simulator,
                   [&] { return displays->activeDisplay(configuration.display, 0, stop) == display; });
  }
  if (std::holds_alternative<DisplaySelection::Main>(selection)) return takeMainScreen(configuration, simulator);

  std::optional<SimulatorDisplayResolution> resolved;
  try {
    resolved = displays->resolveDisplay(stop);
  } catch (const CancellationError&) {
    // Cancellation must end the request, not start a main-screen capture, so it is let through
    // ahead of the general handler.
    throw;
  } catch (const std::exception& error) {
    log("Capturing the main screen, as the active display could not be captured: " + errorDescription(error));
    return takeMainScreen(configuration, simulator);
  }
  const auto& resolution = *resolved;
  auto display = capturable(resolution);
  if (!display) {
    log("Capturing the main screen, as no active display is identified: " + resolution.description());
    return takeMainScreen(configuration, simulator);
  }
  try {
    // This check compares with currentDisplay() under the same capturable() rule, so a display
    // that is no longer eligible counts as changed.
    return capture(*display, configuration, simulator, [&] {
      auto current = capturable(displays->currentDisplay());
      return current && *current == *display;
    });
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    // Failures while capturing come here as well, including the display having changed during the
    // read.
    log("Capturing the main screen, as the active display could not be captured: " + errorDescription(error));
    return takeMainScreen(configuration, simulator);
  }
}

ScreenshotResult SimulatorScreenshotCommands::capture(const SimulatorDisplay& display,
                                                      const ScreenshotConfiguration& configuration,
                                                      const std::shared_ptr<Simulator>& simulator,
                                                      const std::function<bool()>& stillCurrent) {
  // The surface belongs to this one display and does not follow the active one, so the picture
  // cannot move to another display midway. The image and its event task end when this method
  // returns.
  auto surface = FramebufferSurfaceLocator::surface(display.uniqueID, *simulator);
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, simulator->logger());
  auto image = std::make_shared<SimulatorImage>(framebuffer, simulator->logger());
  auto picture = image->image(configuration, display.scale, display);
  if (!picture) throw SimulatorScreenshotError::captureFailed();
  // Checked after the pixels are read and before they are encoded, so a picture taken across a
  // display change is thrown away.
  if (!stillCurrent()) throw SimulatorDisplayError::changed();
  return ScreenshotRenderer::render(picture->image, picture->sourceSize, configuration.encoding, display.scale);
}

ScreenshotResult SimulatorScreenshotCommands::takeMainScreen(const ScreenshotConfiguration& configuration,
                                                             const std::shared_ptr<Simulator>& simulator) {
  auto image = connectToImage();
  std::optional<double> screenScale;
  // Without screen info the scale stays empty, and both the plan and the renderer are given no
  // scale.
  if (auto info = simulator->screenInfo()) screenScale = static_cast<double>(info->scale);
  // No display is passed, so the size check and the turning to its rotation are skipped.
  auto picture = image->image(configuration, screenScale, std::nullopt);
  if (!picture) throw SimulatorScreenshotError::captureFailed();
  return ScreenshotRenderer::render(picture->image, picture->sourceSize, configuration.encoding, screenScale);
}

std::shared_ptr<SimulatorImage> SimulatorScreenshotCommands::connectToImage() {
  // The lock is held while connecting, so two simultaneous first requests share one connection. If
  // connecting throws, image_ stays empty and the next request tries again.
  std::lock_guard guard(imageLock_);
  if (image_) return image_;
  auto simulator = this->simulator();
  auto framebuffer = SimulatorFramebufferCommands(simulator).connect(DisplaySelection::main());
  image_ = std::make_shared<SimulatorImage>(framebuffer, simulator->logger());
  return image_;
}

}  // namespace QZSimulatorControl

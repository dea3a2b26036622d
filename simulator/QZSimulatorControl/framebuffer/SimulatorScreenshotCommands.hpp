// SimulatorScreenshotCommands: screenshots of a simulator as encoded images.
// A display chosen by unique id or generation is captured exactly or the
// request fails; the active display falls back to the main screen (with a
// log line) when it cannot be captured; the main screen is read from a
// framebuffer connection kept open between screenshots.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>

#include "QZControlCore/screenshot/Screenshot.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;
class SimulatorImage;

class SimulatorScreenshotError : public SimulatorControlError {
 public:
  static SimulatorScreenshotError captureFailed() { return SimulatorScreenshotError(); }

 private:
  SimulatorScreenshotError() : SimulatorControlError("Failed to capture a screenshot") {}
};

class SimulatorScreenshotCommands final : public QZControlCore::ScreenshotCommands {
 public:
  explicit SimulatorScreenshotCommands(std::weak_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  QZControlCore::ScreenshotResult take(const QZControlCore::ScreenshotConfiguration& configuration) override {
    return take(configuration, {});
  }
  QZControlCore::ScreenshotResult take(const QZControlCore::ScreenshotConfiguration& configuration,
                                       std::stop_token stop);

 private:
  std::shared_ptr<Simulator> simulator() const;
  QZControlCore::ScreenshotResult takeMainScreen(const QZControlCore::ScreenshotConfiguration& configuration,
                                                 const std::shared_ptr<Simulator>& simulator);
  std::shared_ptr<SimulatorImage> connectToImage();
  QZControlCore::ScreenshotResult capture(const SimulatorDisplay& display,
                                          const QZControlCore::ScreenshotConfiguration& configuration,
                                          const std::shared_ptr<Simulator>& simulator,
                                          const std::function<bool()>& stillCurrent);

  std::weak_ptr<Simulator> simulator_;
  std::mutex imageLock_;
  std::shared_ptr<SimulatorImage> image_;
};

}  // namespace QZSimulatorControl

// SimulatorFramebufferCommands: a display selection turned into a
// Framebuffer over the right surface: the plain main-display surface, or a
// following surface fixed to one display (by unique id or configuration
// generation) or moving with the active display, which falls back to the
// main display when the active one cannot be told or captured.
#pragma once

#include <memory>
#include <stop_token>

#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/display/DisplayCommands.hpp"
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"

namespace QZSimulatorControl {

/// Where display surfaces come from.
class FramebufferScreens {
 public:
  virtual ~FramebufferScreens() = default;
  virtual FramebufferSurfacePtr mainScreen() = 0;
  virtual FramebufferSurfacePtr screen(const std::string& uniqueID) = 0;
};

class SimulatorFramebufferScreens final : public FramebufferScreens {
 public:
  explicit SimulatorFramebufferScreens(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  FramebufferSurfacePtr mainScreen() override;
  FramebufferSurfacePtr screen(const std::string& uniqueID) override;

 private:
  std::shared_ptr<Simulator> simulator_;
};

class SimulatorFramebufferCommands {
 public:
  explicit SimulatorFramebufferCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  std::shared_ptr<Framebuffer> connect(const QZControlCore::DisplaySelection& display, std::stop_token stop = {});

  static std::shared_ptr<Framebuffer> framebuffer(const QZControlCore::DisplaySelection& display,
                                                  const std::shared_ptr<DisplayCommands>& displays,
                                                  const std::shared_ptr<FramebufferScreens>& screens,
                                                  QZControlCore::LoggerPtr logger, std::stop_token stop = {});

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

// The handle of an application launched inside a simulator: watches the
// process's exit, keeps the outputs that receive its standard output and
// error until they are drained, and kills the process on request.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "QZControlCore/io/FileBackedOutput.hpp"
#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/subprocess/ProcessTerminator.hpp"
#include "QZControlCore/target/TargetCommands.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorLaunchedApplication final : public QZControlCore::LaunchedApplication,
                                           public std::enable_shared_from_this<SimulatorLaunchedApplication> {
 public:
  static std::shared_ptr<SimulatorLaunchedApplication> make(
      const std::shared_ptr<Simulator>& simulator, QZControlCore::ApplicationLaunchConfiguration configuration,
      std::vector<std::shared_ptr<QZControlCore::FileBackedOutput>> outputs, std::int32_t processIdentifier);
  /// The same with the given terminator.
  static std::shared_ptr<SimulatorLaunchedApplication> make(
      QZControlCore::ApplicationLaunchConfiguration configuration,
      std::vector<std::shared_ptr<QZControlCore::FileBackedOutput>> outputs, std::int32_t processIdentifier,
      QZControlCore::ProcessTerminator terminator);

  std::string bundleID() const override { return configuration_.bundleID; }
  std::int32_t processIdentifier() const override { return processIdentifier_; }
  const QZControlCore::ApplicationLaunchConfiguration& configuration() const { return configuration_; }
  /// Returns once the process has ended and its outputs are drained;
  /// CancellationError when `cancel` stops or the handle killed the app.
  void waitForTermination() override { waitForTermination({}); }
  void waitForTermination(std::stop_token cancel);
  /// Kills the app (once) and waits for the end; a failed kill leaves the
  /// handle as it was.
  void terminate() override;
  std::string description() const;

  SimulatorLaunchedApplication(QZControlCore::ApplicationLaunchConfiguration configuration,
                               std::int32_t processIdentifier, QZControlCore::ProcessTerminator terminator);

 private:
  void armExitSource(std::vector<std::shared_ptr<QZControlCore::FileBackedOutput>> outputs);
  void markExited();

  QZControlCore::ApplicationLaunchConfiguration configuration_;
  std::int32_t processIdentifier_;
  QZControlCore::ProcessTerminator terminator_;
  mutable std::mutex lock_;
  bool exited_ = false;
  bool explicitlyTerminated_ = false;
  const std::shared_ptr<QZControlCore::AsyncEvent<void>> terminationFinished_ =
      std::make_shared<QZControlCore::AsyncEvent<void>>();
  QZControlCore::QueuePtr notifierQueue_;
};

}  // namespace QZSimulatorControl

// Debugging what runs in a simulator from the host. The debug server
// commands launch an application stopped for a debugger and start Xcode's
// debugserver on the host, attached to it and listening on a local port;
// when the server cannot be started, the waiting application is terminated
// rather than left stopped. The DAP server command runs a debug-adapter
// program for the length of a caller's operation, with a fresh log file per
// run; the program must be a relative path below the simulator's data
// directory whose real path stays inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QZControlCore/subprocess/RunningSubprocess.hpp"
#include "QZControlCore/target/TargetCommands.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZControlCore {
class InputSource;
class DataConsumer;
}  // namespace QZControlCore

namespace QZSimulatorControl {

class Simulator;

class SimulatorDebugServerCommands final : public QZControlCore::DebugServerCommands {
 public:
  /// The simulator's application commands launch the application.
  explicit SimulatorDebugServerCommands(std::shared_ptr<Simulator> simulator);
  SimulatorDebugServerCommands(std::shared_ptr<Simulator> simulator,
                               std::shared_ptr<QZControlCore::ApplicationLaunching> applicationLauncher);

  /// Launches the application waiting for a debugger (failIfRunning) and
  /// debugserver ("localhost:<port>", "--attach", pid) on the host.
  std::shared_ptr<QZControlCore::DebugServer> launch(const QZControlCore::BundleDescriptor& hostApplication,
                                                     std::uint16_t port) override;
  /// <Xcode Contents>/SharedFrameworks/LLDB.framework/Resources/debugserver
  const std::string& debugServerPath() const { return debugServerPath_; }

 private:
  std::shared_ptr<Simulator> simulator_;
  std::string debugServerPath_;
  std::shared_ptr<QZControlCore::ApplicationLaunching> applicationLauncher_;
};

class SimulatorDapServerError : public SimulatorControlError {
 public:
  enum class Kind { logDirectoryCreationFailed, logFileCreationFailed, noDataDirectory, invalidServerPath };
  static SimulatorDapServerError logDirectoryCreationFailed(const std::string& path, const std::string& underlying);
  static SimulatorDapServerError logFileCreationFailed(const std::string& path);
  static SimulatorDapServerError noDataDirectory();
  /// The server path is absolute, has a ".." component or leads outside
  /// the data directory.
  static SimulatorDapServerError invalidServerPath(const std::string& path);
  Kind kind() const { return kind_; }

 private:
  SimulatorDapServerError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class SimulatorDapServerCommand {
 public:
  explicit SimulatorDapServerCommand(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  using Body = std::function<void(QZControlCore::RunningSubprocess&)>;
  /// Runs the server at `relativePath` below the data directory with its
  /// standard input from `input` and its standard output to `output`, while
  /// `body` runs; the server is then ended (SIGTERM, 1 s grace).
  void withServer(const std::string& relativePath, std::shared_ptr<QZControlCore::InputSource> input,
                  std::shared_ptr<QZControlCore::DataConsumer> output, const Body& body) const;

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

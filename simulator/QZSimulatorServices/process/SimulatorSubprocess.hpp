// Processes run inside a booted simulator: the launcher that starts a
// Subprocess through the device's runtime, and the tool runner that runs an
// executable there to its end and returns its output.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QZControlCore/subprocess/Subprocess.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorServices {

/// Spawns inside the simulator; the environment is resolved against an
/// empty base. Start failures are SubprocessError (LaunchFailed).
class SimulatorSubprocessLauncher final : public QZControlCore::SubprocessLauncher {
 public:
  explicit SimulatorSubprocessLauncher(std::shared_ptr<QZSimulatorControl::Simulator> simulator)
      : simulator_(std::move(simulator)) {}
  bool supportsStandardInput() const override { return true; }
  QZControlCore::LaunchedProcess spawn(const QZControlCore::Subprocess& subprocess,
                                       std::optional<int> standardInput, std::optional<int> standardOutput,
                                       std::optional<int> standardError,
                                       const QZControlCore::LoggerPtr& logger) override;

 private:
  std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
};

struct InSimulatorToolOutput {
  std::string stdoutBytes;
  std::string stderrBytes;
  std::int32_t exitCode = 0;
};

class InSimulatorToolError : public QZControlCore::ControlCoreError {
 public:
  /// "<path> was killed by signal <n>" and the standard error text.
  static InSimulatorToolError signalled(const std::string& launchPath, int signal, const std::string& standardError);

 private:
  using ControlCoreError::ControlCoreError;
};

struct SimulatorRuntimeToolCommands {
  std::shared_ptr<QZSimulatorControl::Simulator> simulator;

  /// Runs to the end with exactly `environment`, standard input closed, both
  /// outputs captured; any exit code is data, a signal is an error.
  InSimulatorToolOutput run(const std::string& hostExecutable, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment = {}) const;
};

}  // namespace QZSimulatorServices

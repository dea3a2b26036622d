// The launcher of processes inside a simulator: CoreSimulator spawns them
// through the simulator's device, with the host descriptors of standard
// output and error and exactly the given environment (never the host's).
// The exit arrives through the spawn's termination handler.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QZControlCore/subprocess/Subprocess.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorSubprocessLauncher final : public QZControlCore::SubprocessLauncher {
 public:
  explicit SimulatorSubprocessLauncher(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  bool supportsStandardInput() const override { return false; }
  /// The standard input and the logger are ignored. Throws the spawn's
  /// CoreSimulatorError.
  QZControlCore::LaunchedProcess spawn(const QZControlCore::Subprocess& subprocess, std::optional<int> standardInput,
                                       std::optional<int> standardOutput, std::optional<int> standardError,
                                       const QZControlCore::LoggerPtr& logger) override;

  /// The options of an application launch: "arguments", "environment" and,
  /// only when asked, "wait_for_debugger" = 1.
  static std::map<std::string, std::any> launchOptions(const std::vector<std::string>& arguments,
                                                       const std::map<std::string, std::string>& environment,
                                                       bool waitForDebugger);
  /// posixSpawn: standalone; launchd: a job; default: standalone unless booted.
  static bool shouldLaunchStandalone(const Simulator& simulator, QZControlCore::Subprocess::LaunchMode mode);
  /// The spawn options, as handed to CoreSimulator.
  static std::map<std::string, std::any> spawnOptions(const Simulator& simulator,
                                                      const QZControlCore::Subprocess& subprocess,
                                                      std::optional<int> standardOutput,
                                                      std::optional<int> standardError);

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

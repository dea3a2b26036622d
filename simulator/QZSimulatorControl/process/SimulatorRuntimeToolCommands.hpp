// One-shot runs of a program inside a simulator: the tool runs to its end
// with exactly the given environment, its standard output and error are
// captured, and any exit code is handed back for the caller to judge. An
// ending by a signal is an error of the run. Runs are bounded by the control
// core's regular time limit: a tool still running then gets SIGTERM, then
// SIGKILL, and the run fails with the core's time-out error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

/// What a tool wrote (standard output and error) and its exit code.
struct InSimulatorToolOutput {
  QZControlCore::Data standardOutput;
  QZControlCore::Data standardError;
  std::int32_t exitCode = 0;
};

/// "<launch path> was killed by signal <n>: <stderr, trimmed>".
class InSimulatorToolError : public SimulatorControlError {
 public:
  static InSimulatorToolError signalled(std::string launchPath, std::int32_t signal, std::string stderrText);
  const std::string& launchPath() const { return launchPath_; }
  std::int32_t signal() const { return signal_; }
  const std::string& stderrText() const { return stderr_; }
  friend bool operator==(const InSimulatorToolError& a, const InSimulatorToolError& b) {
    return a.launchPath_ == b.launchPath_ && a.signal_ == b.signal_ && a.stderr_ == b.stderr_;
  }

 private:
  InSimulatorToolError(std::string launchPath, std::int32_t signal, std::string stderrText);
  std::string launchPath_;
  std::int32_t signal_;
  std::string stderr_;
};

/// "Could not obtain runtime root for simulator".
class SimulatorLogError : public SimulatorControlError {
 public:
  static SimulatorLogError runtimeRootUnavailable() { return SimulatorLogError(); }

 private:
  SimulatorLogError() : SimulatorControlError("Could not obtain runtime root for simulator") {}
};

/// The bytes as text, without copying.
std::string_view bytesView(const QZControlCore::Data& data);

class SimulatorRuntimeToolCommands {
 public:
  explicit SimulatorRuntimeToolCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  /// Runs a host path inside the simulator.
  InSimulatorToolOutput run(const std::string& hostExecutable, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment,
                            double timeout = QZControlCore::ControlCoreGlobalConfiguration::regularTimeout) const;
  /// Runs a tool given relative to the simulator runtime's root.
  InSimulatorToolOutput runRuntimeTool(
      const std::string& relativePath, const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& environment,
      double timeout = QZControlCore::ControlCoreGlobalConfiguration::regularTimeout) const;
  /// The checked path of a runtime tool: throws SimulatorLogError without a
  /// runtime root, the BinaryDescriptor error for a missing or foreign file.
  static std::string runtimeExecutablePath(const Simulator& simulator, const std::string& relativePath);

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

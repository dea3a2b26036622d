// launchd services inside a simulator, through the runtime's own launchctl:
// the service list (label to pid), lookups by pid or pattern, stop and
// start. Every call runs launchctl afresh.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorControl/process/SimulatorRuntimeToolCommands.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

/// A compiled pattern that keeps its text.
class RegularExpression {
 public:
  /// Nothing when the pattern does not compile.
  static std::optional<RegularExpression> make(const std::string& pattern);
  /// The text with every metacharacter escaped, so that it matches itself.
  static std::string escapedPattern(const std::string& text);
  const std::string& pattern() const { return pattern_; }
  bool search(const std::string& text) const { return std::regex_search(text, regex_); }

 private:
  RegularExpression(std::string pattern, std::regex regex) : pattern_(std::move(pattern)), regex_(std::move(regex)) {}
  std::string pattern_;
  std::regex regex_;
};

class SimulatorLaunchCtlError : public SimulatorControlError {
 public:
  enum class Kind {
    searchPatternConstructionFailed,
    noMatchingProcesses,
    multipleMatchingProcesses,
    insufficientOutput,
    stopFailed,
    startFailed,
    malformedListLine,
    invalidProcessIdentifier,
    commandFailed
  };
  static SimulatorLaunchCtlError searchPatternConstructionFailed(std::int32_t pid);
  static SimulatorLaunchCtlError noMatchingProcesses(const std::string& pattern);
  static SimulatorLaunchCtlError multipleMatchingProcesses(const std::string& pattern,
                                                           const std::map<std::string, std::int32_t>& matches);
  static SimulatorLaunchCtlError insufficientOutput(const std::string& output);
  static SimulatorLaunchCtlError stopFailed(const std::string& name, const std::string& underlying);
  static SimulatorLaunchCtlError startFailed(const std::string& name, const std::string& underlying);
  static SimulatorLaunchCtlError malformedListLine(const std::vector<std::string>& words);
  static SimulatorLaunchCtlError invalidProcessIdentifier(const std::string& word,
                                                          const std::vector<std::string>& words);
  static SimulatorLaunchCtlError commandFailed(const std::vector<std::string>& arguments, std::int32_t exitCode,
                                               const std::string& stderrText);
  Kind kind() const { return kind_; }
  /// The description of the error behind stopFailed and startFailed.
  const std::string& underlying() const { return underlying_; }

 private:
  SimulatorLaunchCtlError(Kind kind, std::string text, std::string underlying = {})
      : SimulatorControlError(std::move(text)), kind_(kind), underlying_(std::move(underlying)) {}
  Kind kind_;
  std::string underlying_;
};

class LaunchCtlCommands {
 public:
  virtual ~LaunchCtlCommands() = default;
  virtual std::string serviceName(std::int32_t processIdentifier) = 0;
  virtual std::map<std::string, std::int32_t> serviceNamesAndProcessIdentifiers(const RegularExpression& matching) = 0;
  virtual std::pair<std::string, std::int32_t> firstServiceNameAndProcessIdentifier(
      const RegularExpression& matching) = 0;
  /// True when exactly one service runs the pid; fails otherwise.
  virtual bool processIsRunningOnSimulator(std::int32_t processIdentifier) = 0;
  virtual std::map<std::string, std::optional<std::int32_t>> listServices() = 0;
  virtual std::string stopService(const std::string& name) = 0;
  virtual std::string startService(const std::string& name) = 0;

  bool serviceIsRunning(const std::string& name);
};

class SimulatorLaunchCtlCommands final : public LaunchCtlCommands {
 public:
  /// Made anew on every access; holds its simulator.
  explicit SimulatorLaunchCtlCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  std::string serviceName(std::int32_t processIdentifier) override;
  std::map<std::string, std::int32_t> serviceNamesAndProcessIdentifiers(const RegularExpression& matching) override;
  std::pair<std::string, std::int32_t> firstServiceNameAndProcessIdentifier(const RegularExpression& matching) override;
  bool processIsRunningOnSimulator(std::int32_t processIdentifier) override;
  std::map<std::string, std::optional<std::int32_t>> listServices() override;
  std::string stopService(const std::string& name) override;
  std::string startService(const std::string& name) override;

  /// The checked path of the simulator's launchctl.
  static std::string launchCtlLaunchPath(const Simulator& simulator);
  /// The bundle identifier of a "UIKitApplication:" label.
  static std::optional<std::string> extractApplicationBundleIdentifier(const std::string& serviceName);
  /// Label to pid (-1: not running); lines that do not parse are skipped.
  static std::map<std::string, std::int32_t> serviceMap(const std::string& listOutput);
  static std::map<std::string, std::optional<std::int32_t>> services(const std::string& listOutput);
  /// The label of one "list" line; throws malformedListLine or invalidProcessIdentifier.
  static std::string extractServiceName(const std::string& line, std::int32_t& processIdentifier);
  /// Standard output of a finished run, or commandFailed for a code outside `accepted`.
  static std::string stdoutOrThrow(const InSimulatorToolOutput& output, const std::vector<std::string>& arguments,
                                   const ExitCodePolicy& accepted, const QZControlCore::LoggerPtr& logger);
  /// Splits at every newline character (each one splits by itself).
  static std::vector<std::string> lines(const std::string& text);

 private:
  std::string run(const std::vector<std::string>& arguments, const ExitCodePolicy& accepted);
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl

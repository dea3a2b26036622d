// Recording performance traces of a target with `xctrace record`, stopped
// with SIGINT. A target on a custom device set gets the macOS shim inserted
// together with the device-set path.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/subprocess/RunningSubprocess.hpp"
#include "QZControlCore/target/Target.hpp"
#include "QZControlCore/target/XCTestShim.hpp"

namespace QZControlCore {

inline constexpr double DefaultXCTraceRecordOperationTimeLimit = 14400;
inline constexpr double DefaultXCTraceRecordStopTimeout = 600;

class XCTraceError : public ControlCoreError {
 public:
  enum class Kind { outputDirectoryCreationFailed, recordFailed, xctraceMissing, shimMissing };
  static XCTraceError outputDirectoryCreationFailed(const std::string& underlying);
  static XCTraceError recordFailed(int exitCode);
  static XCTraceError xctraceMissing(const std::string& path);
  static XCTraceError shimMissing();
  Kind kind() const { return kind_; }

 private:
  XCTraceError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct XCTraceRecordConfiguration {
  std::string templateName;
  double timeLimit = DefaultXCTraceRecordOperationTimeLimit;
  std::optional<std::string> package;
  bool allProcesses = false;
  std::optional<std::string> processToAttach;
  std::optional<std::string> processToLaunch;
  std::optional<std::vector<std::string>> launchArgs;
  std::optional<std::string> targetStdin;
  std::optional<std::string> targetStdout;
  std::optional<std::map<std::string, std::string>> processEnv;
  std::optional<XCTestShimConfiguration> shim;

  std::string description() const;
  /// The arguments of `xctrace` for a target and output path.
  std::vector<std::string> arguments(const std::string& udid, const std::string& outputPath) const;
};

class XCTraceRecordOperation {
 public:
  XCTraceRecordOperation(RunningSubprocess running, std::filesystem::path traceDir,
                         XCTraceRecordConfiguration configuration, LoggerPtr logger)
      : running(std::move(running)),
        traceDir(std::move(traceDir)),
        configuration(std::move(configuration)),
        logger(std::move(logger)) {}
  /// Starts the recording in "xctrace-<UUID>" below the target's auxiliary directory.
  static std::shared_ptr<XCTraceRecordOperation> start(const Target& target,
                                                       const XCTraceRecordConfiguration& configuration,
                                                       const LoggerPtr& logger);
  /// SIGINT, then SIGKILL after `timeout` seconds; the trace on exit code 0.
  std::filesystem::path stop(double timeout) const;
  /// The developer directory's usr/bin/xctrace (or the tool table's entry).
  static std::string xctracePath();

  const RunningSubprocess running;
  const std::filesystem::path traceDir;
  const XCTraceRecordConfiguration configuration;
  const LoggerPtr logger;
};

class XCTraceRecordCommands {
 public:
  virtual ~XCTraceRecordCommands() = default;
  virtual std::shared_ptr<XCTraceRecordOperation> start(const XCTraceRecordConfiguration& configuration,
                                                        const LoggerPtr& logger) = 0;
};

class TargetXCTraceRecordCommands final : public XCTraceRecordCommands {
 public:
  explicit TargetXCTraceRecordCommands(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  std::shared_ptr<XCTraceRecordOperation> start(const XCTraceRecordConfiguration& configuration,
                                                const LoggerPtr& logger) override;

 private:
  std::shared_ptr<Target> target_;
};

}  // namespace QZControlCore

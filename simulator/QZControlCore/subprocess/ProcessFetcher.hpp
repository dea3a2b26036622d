// Reading the host's process table: a process's launch path, arguments and
// environment (parsed from a KERN_PROCARGS2-style argument area), processes
// by name, and kernel states. The platform side sits behind
// ProcessInfoSource; the Linux source builds the argument area from /proc.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

struct RunningProcessInfo {
  std::int32_t processIdentifier;
  std::string launchPath;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;

  std::string processName() const { return lastPathComponent(launchPath); }
  std::string description() const { return "Process " + processName() + " | PID " + std::to_string(processIdentifier); }
};

class ProcessFetcherError : public ControlCoreError {
 public:
  enum class Kind { processInfoUnavailable, stackshotFailed };
  static ProcessFetcherError processInfoUnavailable(std::int32_t pid);
  static ProcessFetcherError stackshotFailed(std::int32_t pid, const std::string& underlying);
  Kind kind() const { return kind_; }

 private:
  ProcessFetcherError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// The kernel's record of a process, as far as the fetcher reads it.
struct KernelProcessInfo {
  static constexpr int SRUN = 2, SSTOP = 4, SZOMB = 5;
  std::int32_t processIdentifier = 0;
  int stat = 0;
  std::int32_t savedParent = 0;  ///< non-zero while a debugger other than the parent traces it
  std::int32_t parent = 0;
};

class ProcessInfoSource {
 public:
  virtual ~ProcessInfoSource() = default;
  /// int32 argc, launch path, zero bytes, argv strings, environment strings.
  virtual std::optional<Data> argumentArea(std::int32_t pid) = 0;
  virtual std::vector<std::int32_t> allProcessIdentifiers() = 0;
  virtual std::optional<std::string> processName(std::int32_t pid) = 0;
  virtual std::optional<KernelProcessInfo> kernelInfo(std::int32_t pid) = 0;
};

/// /proc of this machine.
class LinuxProcessInfoSource final : public ProcessInfoSource {
 public:
  std::optional<Data> argumentArea(std::int32_t pid) override;
  std::vector<std::int32_t> allProcessIdentifiers() override;
  std::optional<std::string> processName(std::int32_t pid) override;
  std::optional<KernelProcessInfo> kernelInfo(std::int32_t pid) override;
};

class ProcessFetcher {
 public:
  explicit ProcessFetcher(std::shared_ptr<ProcessInfoSource> source = std::make_shared<LinuxProcessInfoSource>())
      : source_(std::move(source)) {}
  virtual ~ProcessFetcher() = default;

  virtual std::optional<RunningProcessInfo> processInfo(std::int32_t pid);
  virtual std::vector<RunningProcessInfo> processes(const std::string& processName);
  /// Throw ProcessFetcherError when the kernel does not know the pid.
  virtual bool isProcessRunning(std::int32_t pid);
  virtual bool isProcessStopped(std::int32_t pid);
  virtual bool isDebuggerAttached(std::int32_t pid);

  void waitForStopSignal(std::int32_t pid, std::stop_token cancel = {});
  /// `sample <pid> 1`; its standard output whatever the exit status.
  static std::string sampleStackshot(std::int32_t pid);

  /// Parses an argument area; nothing when it is shorter than 5 bytes or
  /// its argument count is below 1.
  static std::optional<RunningProcessInfo> parseArgumentArea(std::int32_t pid, const Data& area);

 private:
  KernelProcessInfo kernelInfo(std::int32_t pid);
  std::shared_ptr<ProcessInfoSource> source_;
  std::mutex lock_;
};

}  // namespace QZControlCore

// Ending a process known only by its pid: optional existence check, a
// configurable signal, an optional wait until the process has left the
// process table (20 seconds), and an optional back-off to SIGKILL.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/subprocess/ProcessFetcher.hpp"

namespace QZControlCore {

class ProcessTerminatorError : public ControlCoreError {
 public:
  enum class Kind { processDoesNotExist, killFailed, processDidNotDisappear, sigkillAfterFailedKill };
  static ProcessTerminatorError processDoesNotExist(std::int32_t pid);
  static ProcessTerminatorError killFailed(std::int32_t pid, const std::string& message);
  static ProcessTerminatorError processDidNotDisappear(std::int32_t pid, std::string processInfo);
  static ProcessTerminatorError sigkillAfterFailedKill(std::int32_t pid, int signo, const std::string& underlying);
  Kind kind() const { return kind_; }
  const std::string& processInfo() const { return processInfo_; }

 private:
  ProcessTerminatorError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::string processInfo_;
};

class ProcessTerminator {
 public:
  struct Options {
    std::uint64_t rawValue = 0;
    static constexpr std::uint64_t checkProcessExistsBeforeSignal = 4, checkDeathAfterSignal = 8, backoffToSIGKILL = 16;
    bool contains(std::uint64_t flag) const { return (rawValue & flag) == flag; }
  };
  struct Configuration {
    int signo;
    Options options;
    /// How long the wait for the process to leave the process table lasts
    /// (seconds); a back-off to SIGKILL waits the default again.
    double disappearanceTimeout = 20.0;
    /// SIGKILL with all three flags.
    static Configuration defaultConfiguration() { return {9, {28}}; }
  };

  /// Throws std::invalid_argument unless 1 <= signo <= 31.
  ProcessTerminator(Configuration configuration, std::shared_ptr<ProcessFetcher> processFetcher, QueuePtr workQueue,
                    LoggerPtr logger);

  const Configuration& configuration() const { return configuration_; }
  void terminate(std::int32_t pid, std::stop_token cancel = {}) const;

 private:
  bool waitForProcessIdentifierToDie(std::int32_t pid, std::stop_token cancel) const;
  Configuration configuration_;
  std::shared_ptr<ProcessFetcher> fetcher_;
  QueuePtr workQueue_;
  LoggerPtr logger_;
};

}  // namespace QZControlCore

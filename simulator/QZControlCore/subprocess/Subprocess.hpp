// Subprocess: the description of a process to run, and the ways of running
// it. A caller describes the program (executable path used as is, arguments,
// environment, launch mode), chooses what becomes of its output, error and
// input (SubprocessIO.hpp), picks a SubprocessLauncher, and then either
// starts it and keeps a RunningSubprocess (start, launch, withRunning) or
// runs it to its end (run). Failures are SubprocessError.
//
//   Subprocess tool{"/usr/bin/lipo", {"-info", path}, Subprocess::Environment::zdxDefault()};
//   HostSubprocessLauncher host;
//   auto done = tool.run(host, Input::closed(), ExitPolicy::mustExitZero(), 30.0);
//   // done.standardOutput holds the text.
//
// A launch owns what it opens: the child's descriptors and the input are
// closed in this process after the spawn, readers own their pipe ends, and a
// failed launch leaves nothing open and no reader running.
#pragma once

#include <signal.h>

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "QZControlCore/subprocess/RunningSubprocess.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"
#include "QZControlCore/subprocess/SubprocessIO.hpp"
#include "QZControlCore/subprocess/SubprocessLauncher.hpp"

namespace QZControlCore {

using EnvironmentMap = std::map<std::string, std::string>;

/// The environment of this process; each entry is split at its first "=".
EnvironmentMap currentEnvironment();

struct Subprocess {
  /// How the child's environment is formed from a base environment.
  struct Environment {
    enum class Kind { exact, additions, zdxDefault, inherit };
    Kind kind = Kind::zdxDefault;
    EnvironmentMap variables;

    /// "DEVELOPER_DIR", "HOME", "PATH".
    static const std::vector<std::string> zdxDefaultKeys;

    static Environment exact(EnvironmentMap v) { return {Kind::exact, std::move(v)}; }
    static Environment additions(EnvironmentMap v) { return {Kind::additions, std::move(v)}; }
    static Environment zdxDefault() { return {Kind::zdxDefault, {}}; }
    static Environment inherit() { return {Kind::inherit, {}}; }

    /// exact: the map; additions: the default keys of the base with the map
    /// over them; zdxDefault: the default keys of the base; inherit: the base.
    EnvironmentMap resolved(const EnvironmentMap& base) const;
  };

  /// A request to the launcher; the host launcher ignores it.
  enum class LaunchMode { defaultMode, posixSpawn, launchd };

  template <class T, class U>
  struct Completed {
    std::string executable;
    pid_t processIdentifier;
    TerminationStatus terminationStatus;
    T standardOutput;
    U standardError;

    /// Throws `makeError()` unless the process exited with code 0.
    template <class MakeError>
    void checkExitedCleanlyOrThrow(MakeError&& makeError) const {
      if (!terminationStatus.isCleanExit()) throw makeError();
    }
    /// A signal: ProcessTerminationError::exitedWithSignal; code 0: nothing;
    /// another code: throws `onExitCode(code)`. A failed wait counts as code -1.
    template <class OnExitCode>
    void checkExitedCleanlyOnExitCode(OnExitCode&& onExitCode) const {
      switch (terminationStatus.kind()) {
        case TerminationStatus::Kind::signalled:
          throw ProcessTerminationError::exitedWithSignal(processIdentifier, lastPathComponent(executable),
                                                          terminationStatus.signal());
        case TerminationStatus::Kind::exited:
          if (terminationStatus.exitCode() == 0) return;
          throw onExitCode(terminationStatus.exitCode());
        case TerminationStatus::Kind::waitFailed:
          throw onExitCode(-1);
      }
    }
  };

  template <class T, class U>
  struct Started {
    RunningSubprocess running;
    std::function<T()> captureOut;
    std::function<U()> captureErr;
  };

  /// Bytes of standard error kept for an unacceptable termination.
  static constexpr std::size_t errorMessageLength = 200;
  /// Grace period between SIGTERM and SIGKILL when run() times out.
  static constexpr double timeoutGracePeriod = 2.0;

  std::string executable;
  std::vector<std::string> arguments;
  Environment environment = Environment::zdxDefault();
  LaunchMode mode = LaunchMode::defaultMode;

  /// Starts the process. The capture functions may be called at any time and
  /// return what has been collected so far.
  template <class T, class U>
  Started<T, U> start(SubprocessLauncher& launcher, const Output<T>& output, const Output<U>& error, const Input& input,
                      const LoggerPtr& logger = nullptr) const {
    checkInputSupported(launcher, input);
    auto [outSink, captureOut] = output.resolveHost();
    std::pair<HostSink, std::function<U()>> err;
    try {
      err = error.resolveHost();
    } catch (...) {
      outSink.discard();
      throw;
    }
    std::optional<int> inputDescriptor;
    try {
      inputDescriptor = input.resolveHost();
    } catch (...) {
      outSink.discard();
      err.first.discard();
      throw;
    }
    auto running = launchResolved(launcher, outSink, err.first, inputDescriptor, logger);
    return {std::move(running), std::move(captureOut), std::move(err.second)};
  }

  /// start() for outputs that capture nothing; the handle alone.
  RunningSubprocess launch(SubprocessLauncher& launcher, const Output<std::monostate>& output,
                           const Output<std::monostate>& error, const Input& input,
                           const LoggerPtr& logger = nullptr) const {
    return start(launcher, output, error, input, logger).running;
  }

  /// Launches, runs `body` with the handle, then terminates the process with
  /// SIGTERM and the grace period (nothing is sent when it has already
  /// ended), whether the body returned or threw.
  template <class Body>
  auto withRunning(SubprocessLauncher& launcher, const Output<std::monostate>& output,
                   const Output<std::monostate>& error, const Input& input, double gracePeriod, const LoggerPtr& logger,
                   Body&& body) const -> std::invoke_result_t<Body, RunningSubprocess&> {
    RunningSubprocess running = launch(launcher, output, error, input, logger);
    struct Terminator {
      RunningSubprocess& running;
      double grace;
      ~Terminator() { running.terminate(SIGTERM, grace); }
    } terminator{running, gracePeriod};
    return body(running);
  }
  /// withRunning() on a new host launcher (defined in HostSubprocess.hpp).
  template <class Body>
  auto withRunning(const Output<std::monostate>& output, const Output<std::monostate>& error, const Input& input,
                   double gracePeriod, const LoggerPtr& logger, Body&& body) const
      -> std::invoke_result_t<Body, RunningSubprocess&>;

  /// Runs to the end. With a time limit that passes first, the process gets
  /// SIGTERM, then SIGKILL after timeoutGracePeriod, and TimedOut is thrown.
  /// A stopped `cancel` throws CancellationError and leaves the process alone.
  template <class T, class U>
  Completed<T, U> run(SubprocessLauncher& launcher, const Output<T>& output, const Output<U>& error, const Input& input,
                      const ExitPolicy& exitPolicy, std::optional<double> timeout, const LoggerPtr& logger = nullptr,
                      std::stop_token cancel = {}) const {
    auto started = start(launcher, output, error, input, logger);
    auto status = awaitExit(started.running, timeout, cancel);
    check(status, exitPolicy, started.running.processIdentifier, error, started.captureErr);
    T out = started.captureOut();
    U err = started.captureErr();
    return {executable, started.running.processIdentifier, status, std::move(out), std::move(err)};
  }

  /// run() with both outputs captured as text.
  Completed<std::string, std::string> run(SubprocessLauncher& launcher, const Input& input,
                                          const ExitPolicy& exitPolicy, std::optional<double> timeout,
                                          const LoggerPtr& logger = nullptr, std::stop_token cancel = {}) const {
    return run(launcher, Output<std::string>::string(), Output<std::string>::string(), input, exitPolicy, timeout,
               logger, cancel);
  }

  /// Throws UnacceptableTermination unless the policy accepts the status; the
  /// error message is the capture of a loggerCapturingErrorMessage choice.
  template <class U>
  void check(const TerminationStatus& status, const ExitPolicy& policy, pid_t processIdentifier, const Output<U>& error,
             const std::function<U()>& captureErr) const {
    if (policy.accepts(status)) return;
    std::optional<std::string> message;
    if constexpr (std::is_same_v<U, std::string>) {
      if (error.isLoggerCapturingErrorMessage()) message = captureErr();
    }
    throw SubprocessError(
        SubprocessError::UnacceptableTermination{status, policy, executable, processIdentifier, std::move(message)});
  }

 private:
  void checkInputSupported(const SubprocessLauncher& launcher, const Input& input) const;
  RunningSubprocess launchResolved(SubprocessLauncher& launcher, const HostSink& output, const HostSink& error,
                                   std::optional<int> input, const LoggerPtr& logger) const;
  TerminationStatus awaitExit(const RunningSubprocess& running, std::optional<double> timeout,
                              std::stop_token cancel) const;
};

}  // namespace QZControlCore

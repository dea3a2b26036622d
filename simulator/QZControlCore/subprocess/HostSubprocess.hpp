// The launcher that starts programs directly on this machine with
// posix_spawn: the child gets exactly the three standard descriptors it is
// given (every other descriptor is closed), no blocked signal and every
// signal at its default handling. Exits are observed with a pidfd on the
// reactor and reaped there; nothing else reaps host children.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/subprocess/Subprocess.hpp"
#include "QZControlCore/subprocess/SubprocessLauncher.hpp"

namespace QZControlCore {

class HostSubprocessLauncher final : public SubprocessLauncher {
 public:
  bool supportsStandardInput() const override { return true; }
  /// Resolves the environment against this process's own and spawns. The
  /// launch mode is ignored.
  LaunchedProcess spawn(const Subprocess& subprocess, std::optional<int> standardInput,
                        std::optional<int> standardOutput, std::optional<int> standardError,
                        const LoggerPtr& logger) override;
};

namespace HostSubprocess {
/// Starts the child; `executable` is not searched along PATH and is also the
/// first argument. Throws SubprocessError (LaunchFailed).
pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments, const EnvironmentMap& environment,
            std::optional<int> standardInput, std::optional<int> standardOutput, std::optional<int> standardError);
/// Calls `done` once the process has exited and has been reaped, with its
/// raw wait status, or with the errno of a failed wait (logged when a logger
/// is given). Never blocks.
void exitStatLoc(pid_t processIdentifier, LoggerPtr logger, std::function<void(WaitResult)> done);
}  // namespace HostSubprocess

template <class Body>
auto Subprocess::withRunning(const Output<std::monostate>& output, const Output<std::monostate>& error,
                             const Input& input, double gracePeriod, const LoggerPtr& logger, Body&& body) const
    -> std::invoke_result_t<Body, RunningSubprocess&> {
  HostSubprocessLauncher launcher;
  return withRunning(launcher, output, error, input, gracePeriod, logger, std::forward<Body>(body));
}

}  // namespace QZControlCore

// What starts a Subprocess. The host launcher (HostSubprocess.hpp) starts
// programs on this machine; launchers of other kinds (inside a simulator)
// implement the same interface.
#pragma once

#include <optional>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/subprocess/RunningSubprocess.hpp"

namespace QZControlCore {

struct Subprocess;

class SubprocessLauncher {
 public:
  virtual ~SubprocessLauncher() = default;
  /// True when the launcher can connect a descriptor to the child's
  /// standard input.
  virtual bool supportsStandardInput() const = 0;
  /// Starts the process with the three descriptors as its standard input,
  /// output and error (absent: the child has none at that number). The
  /// launcher must not close them; the caller does. Throws on failure (the
  /// host launcher throws SubprocessError with LaunchFailed).
  virtual LaunchedProcess spawn(const Subprocess& subprocess, std::optional<int> standardInput,
                                std::optional<int> standardOutput, std::optional<int> standardError,
                                const LoggerPtr& logger) = 0;
};

}  // namespace QZControlCore

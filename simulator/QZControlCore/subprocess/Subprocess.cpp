// The launch sequence and the run-to-completion wait.
#include "QZControlCore/subprocess/Subprocess.hpp"

#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace QZControlCore {

const std::vector<std::string> Subprocess::Environment::zdxDefaultKeys = {"DEVELOPER_DIR", "HOME", "PATH"};

EnvironmentMap currentEnvironment() {
  EnvironmentMap result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');  // values may hold "=" themselves
    if (equals == std::string_view::npos) continue;
    // For "A=b=c" the name is "A" and the value "b=c". emplace keeps the first of two entries with
    // the same name.
    result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return result;
}

EnvironmentMap Subprocess::Environment::resolved(const EnvironmentMap& base) const {
  // A default key that the base lacks is left out of the result, not set to an empty string.
  auto defaults = [&] {
    EnvironmentMap picked;
    for (const auto& key : zdxDefaultKeys) {
      if (auto it = base.find(key); it != base.end()) picked.insert(*it);
    }
    return picked;
  };
  switch (kind) {
    case Kind::exact:
      return variables;
    case Kind::inherit:
      return base;
    case Kind::zdxDefault:
      return defaults();
    case Kind::additions: {
      EnvironmentMap result = defaults();
      // Assignment replaces what the defaults put there, so a PATH among the additions wins over
      // the PATH of the base.
      for (const auto& [name, value] : variables) result[name] = value;
      return result;
    }
  }
  return {};
}

// start() calls this before it resolves any output or input, so a refusal has no descriptor to
// release. Only the closed input passes when the launcher cannot connect one; even the null device
// is refused.
void Subprocess::checkInputSupported(const SubprocessLauncher& launcher, const Input& input) const {
  if (!launcher.supportsStandardInput() && !input.isClosed()) {
    throw SubprocessError(SubprocessError::InputUnsupported{executable});
  }
}

RunningSubprocess Subprocess::launchResolved(SubprocessLauncher& launcher, const HostSink& output,
                                             const HostSink& error, std::optional<int> input,
                                             const LoggerPtr& logger) const {
  std::string name = lastPathComponent(executable);
  LaunchedProcess launched;
  try {
    launched = launcher.spawn(*this, input, output.childDescriptor, error.childDescriptor, logger);
  } catch (...) {
    output.discard();
    error.discard();
    if (input) ::close(*input);
    throw;
  }
  // The child has its own copies by now. A write end left open here would keep the pipe from
  // reaching its end after the child exits, and the reader would not finish until the exit watch
  // stopped it.
  if (output.childDescriptor) ::close(*output.childDescriptor);
  if (error.childDescriptor) ::close(*error.childDescriptor);
  logDebug(logger, name + " Launched with pid " + std::to_string(launched.processIdentifier));
  auto broadcast = std::make_shared<ExitBroadcast>();
  // Only drained outputs have a reader. With two of them the watch may wait 4.0 seconds for each,
  // so the exit can be published about 8 seconds after the child was reaped.
  std::vector<ReaderPtr> readers;
  if (output.reader) readers.push_back(output.reader);
  if (error.reader) readers.push_back(error.reader);
  startExitWatch(launched, broadcast, std::move(readers), logger, name);
  if (input) ::close(*input);
  return RunningSubprocess{launched.processIdentifier, std::move(broadcast), logger};
}

TerminationStatus Subprocess::awaitExit(const RunningSubprocess& running, std::optional<double> timeout,
                                        std::stop_token cancel) const {
  // Cancellation leaves through the exception thrown here, before terminate() is reached. An empty
  // status means that a limit was set and passed, which is why *timeout can be read below.
  auto status = running.exit->status(timeout, cancel);
  if (status) return *status;
  // The limit passed: the child is not left running.
  running.terminate(SIGTERM, timeoutGracePeriod);
  // Thrown even when the child ends within the grace period; the status terminate() returns is not
  // used.
  throw SubprocessError(SubprocessError::TimedOut{*timeout, executable, running.processIdentifier});
}

}  // namespace QZControlCore

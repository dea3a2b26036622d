// Launch of SimulatorApplicationCommands: the launch-mode check, FIFOs (or
// the null device) for the app's output handed to CoreSimulator as paths
// relative to the data directory, and the launched-application handle.
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "QZControlCore/io/FileBackedOutput.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchedApplication.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/process/SimulatorSubprocessLauncher.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace fs = std::filesystem;
using QZControlCore::ApplicationLaunchConfiguration;
using QZControlCore::ApplicationLaunchMode;
using QZControlCore::FileBackedOutput;
using Launch = SimulatorApplicationLaunchError;

std::shared_ptr<QZControlCore::LaunchedApplication> SimulatorApplicationCommands::launch(
    const ApplicationLaunchConfiguration& configuration) {
  // Only success or failure matters here; the record itself is discarded.
  try {
    fetchInstalledApplication(configuration.bundleID);
  } catch (const std::exception& error) {
    throw Launch::launchingUninstalledApplication(configuration.bundleID, platformErrorText(error));
  }
  confirmApplicationLaunchState(configuration.bundleID, configuration.launchMode, configuration.waitForDebugger);
  // The order is fixed by the loop below: index 0 is standard output and index 1 standard error,
  // and the call to launchProcess relies on it.
  std::vector<std::shared_ptr<FileBackedOutput>> outputs;
  // Finishes whatever has been opened so far. If the second output can't be created, the first is
  // still finished before the error leaves.
  auto finishAll = [&] {
    for (const auto& output : outputs) output->finish();
  };
  try {
    for (const auto* output : {&configuration.stdOut, &configuration.stdErr}) {
      outputs.push_back(output->isNullDevice()
                            ? FileBackedOutput::nullDevice()
                            : FileBackedOutput::fifo(std::get<QZControlCore::ConsumerPtr>(output->value)));
    }
  } catch (...) {
    finishAll();
    throw;
  }
  // Until a launched-application handle exists nobody else owns the outputs, so a failed launch
  // has to finish both here.
  std::int32_t pid = 0;
  try {
    pid = launchProcess(configuration, outputs[0]->path(), outputs[1]->path());
  } catch (...) {
    finishAll();
    throw;
  }
  return SimulatorLaunchedApplication::make(simulator_, configuration, std::move(outputs), pid);
}

// Bringing a running app to the front needs no pid, so that mode returns early. Otherwise a
// running instance either stops the launch or, in the remaining case, is killed first; an error
// from that kill also stops the launch.
void SimulatorApplicationCommands::confirmApplicationLaunchState(const std::string& bundleID,
                                                                 ApplicationLaunchMode mode, bool waitForDebugger) {
  if (mode == ApplicationLaunchMode::foregroundIfRunning) {
    if (waitForDebugger) throw Launch::foregroundIfRunningIncompatibleWithWaitForDebugger();
    return;
  }
  std::int32_t pid = -1;
  try {
    // A failed lookup is read as not running, which leaves nothing to refuse or to kill.
    pid = processID(bundleID);
  } catch (const std::exception&) {
    return;
  }
  if (pid == -1) return;
  if (mode == ApplicationLaunchMode::failIfRunning) throw Launch::applicationAlreadyRunning(bundleID, pid);
  kill(bundleID);
}

// Climbs one ".." for each component of the directory, then appends the path without its leading
// slash. With directory "/a/b" and path "/tmp/f" the components are "/", "a" and "b", giving
// "../../../tmp/f"; the extra step is harmless because ".." at the root stays at the root. A
// trailing slash yields an empty component, which is skipped.
std::optional<std::string> SimulatorApplicationCommands::translateAbsolutePath(const std::optional<std::string>& path,
                                                                               const std::string& directory) {
  if (!path || !path->starts_with("/")) return path;
  fs::path relative;
  for (const auto& component : fs::path(directory)) {
    if (!component.empty()) relative /= "..";
  }
  // The slash has to go, since appending an absolute path with the / operator would discard the
  // climb built so far.
  return (relative / path->substr(1)).string();
}

std::map<std::string, std::any> SimulatorApplicationCommands::simDeviceLaunchOptions(
    const ApplicationLaunchConfiguration& configuration, const std::optional<std::string>& stdOutPath,
    const std::optional<std::string>& stdErrPath) {
  auto options = SimulatorSubprocessLauncher::launchOptions(configuration.arguments, configuration.environment,
                                                            configuration.waitForDebugger);
  // A missing path leaves its key out altogether instead of storing an empty string.
  if (stdOutPath) options["stdout"] = *stdOutPath;
  if (stdErrPath) options["stderr"] = *stdErrPath;
  return options;
}

std::int32_t SimulatorApplicationCommands::launchProcess(const ApplicationLaunchConfiguration& configuration,
                                                         const std::optional<std::string>& stdOutPath,
                                                         const std::optional<std::string>& stdErrPath) {
  using QZControlCore::CollectionInformation::oneLineDescription;
  auto dataPath = simulator_->device()->dataPath();
  // Checked before the translation, which needs a directory to climb out of.
  if (dataPath.empty()) throw Launch::noDataDirectory(configuration.bundleID);
  auto options = simDeviceLaunchOptions(configuration, translateAbsolutePath(stdOutPath, dataPath),
                                        translateAbsolutePath(stdErrPath, dataPath));
  auto logger = simulator_->logger();
  if (logger) {
    logger->log("Launching Application " + configuration.bundleID + " with " +
                oneLineDescription(configuration.arguments) + " " + oneLineDescription(configuration.environment));
  }
  // Turns the asynchronous launch into a blocking call. The callback refers to this local promise,
  // so the function must not return before the result has arrived; get() below ensures that.
  std::promise<std::pair<simplat::ErrorPtr, int>> completed;
  auto result = completed.get_future();
  simulator_->device()->launchApplicationAsyncWithID(configuration.bundleID, options, simplat::Dispatch::mainQueue(),
                                                     [&completed](simplat::ErrorPtr error, int pid) {
                                                       completed.set_value({error, pid});
                                                     });
  auto [error, pid] = result.get();
  // The pid is used only when there is no error. throwPlatformError doesn't return, so the success
  // log below can't follow a failure.
  if (error) {
    if (logger) {
      logger->log(
          "Failed to launch Application " + configuration.bundleID + " " +
          fmt::format("Error Domain={} Code={} \"{}\"", error->domain, error->code, error->localizedDescription));
    }
    throwPlatformError(error);
  }
  if (logger) logger->log("Launched Application " + configuration.bundleID + " with pid " + std::to_string(pid));
  return pid;
}

}  // namespace QZSimulatorControl

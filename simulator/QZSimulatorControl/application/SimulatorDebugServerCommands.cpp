/*
 * Runs two debugging helpers as host processes. One starts an app held for a debugger, attaches
 * Xcode's debugserver to its pid and returns a handle with the LLDB command that connects to the
 * chosen port. The other finds a DAP server inside the simulator's data directory, prepares a log
 * file for it and runs it between an input source and an output consumer for as long as a body
 * needs it. The two share the conversion of an optional logger into a process output, and the
 * grace period for stopping.
 */
#include "QZSimulatorControl/application/SimulatorDebugServerCommands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/InputSource.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorControl {

namespace fs = std::filesystem;
using namespace QZControlCore;

namespace {

constexpr double gracePeriod = 1.0;

// Owns the running debugserver. The connect command is composed once, so it can still be read
// after the process has ended.
class SimulatorDebugServer final : public DebugServer {
 public:
  SimulatorDebugServer(RunningSubprocess process, std::uint16_t port)
      : process_(std::move(process)), commands_{"process connect connect://localhost:" + std::to_string(port)} {}
  std::vector<std::string> lldbBootstrapCommands() const override { return commands_; }
  void cancel() override { process_.terminate(SIGTERM, gracePeriod); }

 private:
  RunningSubprocess process_;
  std::vector<std::string> commands_;
};

// Without a logger the output is discarded, so both servers can run on a simulator that has none.
Output<std::monostate> toLogger(const LoggerPtr& logger) {
  return logger ? Output<std::monostate>::logger(logger) : Output<std::monostate>::nullDevice();
}

/// The real path of the server inside the data directory; throws
/// invalidServerPath for any other.
std::string serverExecutable(const std::string& dataDirectory, const std::string& relativePath) {
  fs::path relative(relativePath);
  bool climbs = false;
  // Looks at whole components, so a file called "a..b" is accepted, while "bin/../server" is
  // refused even though it would end up inside the directory.
  for (const auto& part : relative) climbs = climbs || part == "..";
  if (relativePath.empty() || relative.is_absolute() || climbs)
    throw SimulatorDapServerError::invalidServerPath(relativePath);
  std::error_code error;
  // Resolves symbolic links in the root too; otherwise a data directory reached through a link
  // would never match the resolved server path. Both canonical calls fail for something that
  // doesn't exist.
  auto root = fs::canonical(dataDirectory, error);
  auto real = error ? fs::path() : fs::canonical(root / relative, error);
  // Compares component by component: with root "/data/app", the path "/data/app2/s" differs at
  // "app2", although as plain text it begins with the root. The root has to be used up and
  // something must remain, so "." is refused because it resolves to the root itself.
  auto [rootEnd, realAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (error || rootEnd != root.end() || realAt == real.end())
    throw SimulatorDapServerError::invalidServerPath(relativePath);
  return real.string();
}

}  // namespace

// A null launcher means that launch() asks the simulator for its own application commands each
// time.
SimulatorDebugServerCommands::SimulatorDebugServerCommands(std::shared_ptr<Simulator> simulator)
    : SimulatorDebugServerCommands(std::move(simulator), nullptr) {}

SimulatorDebugServerCommands::SimulatorDebugServerCommands(std::shared_ptr<Simulator> simulator,
                                                           std::shared_ptr<ApplicationLaunching> applicationLauncher)
    : simulator_(std::move(simulator)),
      debugServerPath_(XcodeConfiguration::contentsDirectory() +
                       "/SharedFrameworks/LLDB.framework/Resources/debugserver"),
      applicationLauncher_(std::move(applicationLauncher)) {}

// The app is started first, waiting for a debugger, because debugserver needs its pid. An instance
// that is already running makes the launch fail instead of being killed.
std::shared_ptr<DebugServer> SimulatorDebugServerCommands::launch(const BundleDescriptor& hostApplication,
                                                                  std::uint16_t port) {
  ApplicationLaunchConfiguration configuration{hostApplication.identifier(),
                                               hostApplication.name(),
                                               {},
                                               {},
                                               true,
                                               ApplicationOutput::nullDevice(),
                                               ApplicationOutput::nullDevice(),
                                               ApplicationLaunchMode::failIfRunning};
  auto launcher = applicationLauncher_ ? applicationLauncher_ : simulator_->application();
  auto application = launcher->launch(configuration);
  // With port 5000 and pid 812 the arguments are "localhost:5000 --attach 812".
  Subprocess server{debugServerPath_,
                    {"localhost:" + std::to_string(port), "--attach", std::to_string(application->processIdentifier())},
                    Subprocess::Environment::zdxDefault()};
  try {
    HostSubprocessLauncher host;
    auto running = server.launch(host, toLogger(simulator_->logger()), toLogger(simulator_->logger()), Input::closed());
    return std::make_shared<SimulatorDebugServer>(std::move(running), port);
  } catch (...) {
    // Nothing will attach: the application would stay stopped for good.
    try {
      application->terminate();
    } catch (const std::exception& error) {
      // Only logged, so that the caller receives the debugserver failure rethrown below and not
      // this secondary one.
      if (auto logger = simulator_->logger())
        logger->log("Terminating " + hostApplication.identifier() + " after debugserver failed: " + error.what());
    }
    throw;
  }
}

SimulatorDapServerError SimulatorDapServerError::logDirectoryCreationFailed(const std::string& path,
                                                                            const std::string& underlying) {
  return {Kind::logDirectoryCreationFailed,
          "Dap Command: Failed to create log director on path " + path + ". Error: " + underlying};
}
SimulatorDapServerError SimulatorDapServerError::logFileCreationFailed(const std::string& path) {
  return {Kind::logFileCreationFailed, "Failed to create log file on path " + path};
}
SimulatorDapServerError SimulatorDapServerError::noDataDirectory() {
  return {Kind::noDataDirectory, "Simulator has no data directory"};
}
// Also thrown when the path is well formed but no such file exists, since it can't be resolved
// then.
SimulatorDapServerError SimulatorDapServerError::invalidServerPath(const std::string& path) {
  return {Kind::invalidServerPath, "Dap Command: the server path '" + path +
                                       "' must be relative, without '..', and stay inside the data directory"};
}

// The log is prepared before the data directory and the server path are checked, so a call that
// fails on either of those leaves an empty log file behind.
void SimulatorDapServerCommand::withServer(const std::string& relativePath, std::shared_ptr<InputSource> input,
                                           std::shared_ptr<DataConsumer> output, const Body& body) const {
  auto directory = simulator_->coreSimulatorLogsDirectory() + "/dap";
  std::error_code error;
  // A directory that already exists is not an error here.
  fs::create_directories(directory, error);
  if (error) throw SimulatorDapServerError::logDirectoryCreationFailed(directory, error.message());
  auto logFile = directory + "/" + makeUuidString() + ".log";
  // Creates the file up front, readable and writable by its owner only, so that an unwritable
  // location fails here with a clear error. O_EXCL refuses an existing file instead of reusing it.
  // The descriptor is closed at once because the server is given the path.
  int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SimulatorDapServerError::logFileCreationFailed(logFile);
  ::close(fd);
  auto logger = simulator_->logger();
  if (logger) logger->debug()->log("Dap Command: Launching dap server logging at path " + logFile);
  auto data = simulator_->dataDirectory();
  if (!data) throw SimulatorDapServerError::noDataDirectory();
  // The server gets no arguments; the log path reaches it through the environment.
  Subprocess server{
      serverExecutable(*data, relativePath), {}, Subprocess::Environment::exact({{"LLDBVSCODE_LOG", logFile}})};
  HostSubprocessLauncher host;
  // The server's standard output belongs to the consumer, so its error output goes to the debug
  // log and can't mix with the data. The null check is needed before debug() is called on the
  // logger.
  server.withRunning(host, Output<std::monostate>::consumer(std::move(output)),
                     toLogger(logger ? logger->debug() : nullptr), Input::source(std::move(input)), gracePeriod,
                     nullptr, body);
}

}  // namespace QZSimulatorControl

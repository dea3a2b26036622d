/*
 * Starts executables inside a simulator device and reports how they ended. The tool runner builds
 * a Subprocess and runs it through a launcher for the same simulator, whose spawn turns it into a
 * device spawn request. The wait status comes back through a termination callback, and the runner
 * then sorts it into an exit code, which is returned, or a signal, which is thrown.
 */
#include "QZSimulatorServices/process/SimulatorSubprocess.hpp"

#include "platform/CoreSimulator.hpp"
#include "platform/DeviceSpawn.hpp"

namespace QZSimulatorServices {

using namespace QZControlCore;

LaunchedProcess SimulatorSubprocessLauncher::spawn(const Subprocess& subprocess, std::optional<int> standardInput,
                                                   std::optional<int> standardOutput,
                                                   std::optional<int> standardError, const LoggerPtr&) {
  simplat::SpawnRequest request;
  request.path = subprocess.executable;
  // By convention the first argument is the program's own path, so a tool called with two
  // arguments gets a list of three.
  request.arguments.push_back(subprocess.executable);
  request.arguments.insert(request.arguments.end(), subprocess.arguments.begin(), subprocess.arguments.end());
  request.environment = subprocess.environment.resolved({});
  request.stdio = {standardInput, standardOutput, standardError};
  std::shared_ptr<simplat::SpawnedProcess> process;
  try {
    process = simplat::spawnInDevice(simulator_->device()->dataPath(), request);
  } catch (const simplat::SpawnFailure& e) {
    throw SubprocessError(SubprocessError::LaunchFailed{subprocess.executable, e.what()});
  }
  // The callback holds a share of the process object, which keeps it alive for as long as the
  // callback exists, even after spawn has returned.
  return LaunchedProcess{process->pid(), [process](std::function<void(WaitResult)> done) {
                           process->onTermination([done](int status) {
                             // A negative status is no wait status, so it is passed on as the
                             // error ECHILD; zero and above go through undecoded.
                             if (status < 0)
                               done(std::unexpected(ECHILD));
                             else
                               done(status);
                           });
                         }};
}

// Signal 9 with the error text "x" gives "<path> was killed by signal 9: x"; with empty error text
// the colon is left out.
InSimulatorToolError InSimulatorToolError::signalled(const std::string& launchPath, int signal,
                                                     const std::string& standardError) {
  std::string text = launchPath + " was killed by signal " + std::to_string(signal);
  if (!standardError.empty()) text += ": " + standardError;
  return InSimulatorToolError(text);
}

InSimulatorToolOutput SimulatorRuntimeToolCommands::run(const std::string& hostExecutable,
                                                        const std::vector<std::string>& arguments,
                                                        const std::map<std::string, std::string>& environment) const {
  SimulatorSubprocessLauncher launcher(simulator);
  Subprocess process{hostExecutable, arguments, Subprocess::Environment::exact(environment),
                     Subprocess::LaunchMode::defaultMode};
  // Captured as bytes: the output is returned whole, nothing trimmed.
  auto done = process.run(launcher, Output<Data>::data(), Output<Data>::data(), Input::closed(), ExitPolicy::any(),
                          std::nullopt);
  std::string out(done.standardOutput.begin(), done.standardOutput.end());
  std::string err(done.standardError.begin(), done.standardError.end());
  const auto& status = done.terminationStatus;
  // Checked before the exit code is taken, since a killed process has none. The error carries the
  // captured error text, while the captured standard output is dropped.
  if (status.kind() == TerminationStatus::Kind::signalled)
    throw InSimulatorToolError::signalled(hostExecutable, status.signal(), err);
  // An end that is neither an exit nor a signal is returned as code -1.
  int code = status.kind() == TerminationStatus::Kind::exited ? status.exitCode() : -1;
  return {std::move(out), std::move(err), code};
}

}  // namespace QZSimulatorServices

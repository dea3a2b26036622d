/*
 * Starts the runtime's log tool inside the simulator with its output going to a consumer, and
 * wraps the running process in an operation whose wait turns the exit status into success or an
 * error. The tail call returns after the launch, so a bad exit of the tool shows up in the wait.
 */
#include "QZSimulatorControl/process/SimulatorLogCommands.hpp"

#include <signal.h>

#include "QZControlCore/subprocess/Subprocess.hpp"
#include "QZSimulatorControl/process/SimulatorRuntimeToolCommands.hpp"
#include "QZSimulatorControl/process/SimulatorSubprocessLauncher.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;

void ProcessLogOperation::waitUntilCompleted(std::stop_token cancel) {
  // A starting value so the status can outlive the try; it is either replaced there or the catch
  // leaves the function.
  TerminationStatus status = TerminationStatus::exited(0);
  try {
    status = process_.terminationStatus(cancel);
  } catch (...) {
    // The tool is ended before the exception goes on, so an abandoned wait does not leave it
    // streaming to the consumer.
    process_.terminate(SIGTERM, 5.0);
    throw;
  }
  auto policy = ExitPolicy::mustExitZero();
  if (!policy.accepts(status)) {
    throw SubprocessError(SubprocessError::UnacceptableTermination{status, policy, executable_,
                                                                   process_.processIdentifier, std::nullopt});
  }
}

std::vector<std::string> SimulatorLogCommands::osLogArgumentsInsertStreamIfNeeded(
    const std::vector<std::string>& arguments) {
  // An empty list becomes {"stream"}, {"--level", "debug"} becomes {"stream", "--level", "debug"},
  // and {"show", "--last", "1m"} passes unchanged.
  static const std::set<std::string> subcommands{"collect", "config", "erase", "show", "stream", "stats"};
  if (!arguments.empty() && subcommands.contains(arguments[0])) return arguments;
  std::vector<std::string> rewritten{"stream"};
  rewritten.insert(rewritten.end(), arguments.begin(), arguments.end());
  return rewritten;
}

std::shared_ptr<LogOperation> SimulatorLogCommands::tail(const std::vector<std::string>& arguments,
                                                         ConsumerPtr consumer) {
  auto executable = SimulatorRuntimeToolCommands::runtimeExecutablePath(*simulator_, "usr/bin/log");
  Subprocess tool{executable, osLogArgumentsInsertStreamIfNeeded(arguments), Subprocess::Environment::exact({})};
  SimulatorSubprocessLauncher launcher(simulator_);
  auto running = tool.launch(launcher, Output<std::monostate>::consumer(consumer), Output<std::monostate>::closed(),
                             Input::closed());
  return std::make_shared<ProcessLogOperation>(std::move(running), executable, std::move(consumer));
}

}  // namespace QZSimulatorControl

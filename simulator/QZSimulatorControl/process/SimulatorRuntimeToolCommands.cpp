/*
 * Runs a tool inside the simulator to its end and hands back its captured output and exit code,
 * throwing if a signal ended it. Runtime tools are first resolved against the runtime's root and
 * checked, then take the same path as a host executable.
 */
#include "QZSimulatorControl/process/SimulatorRuntimeToolCommands.hpp"

#include <filesystem>

#include "QZControlCore/artefacts/BinaryDescriptor.hpp"
#include "QZControlCore/subprocess/Subprocess.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/process/SimulatorSubprocessLauncher.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace {

// Empty or all-blank text gives an empty string; the early return keeps npos out of the length sum
// below.
std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  // For " ab\n" the first kept offset is 1 and the last is 2, so 2 - 1 + 1 = 2 characters are
  // taken.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// The view borrows the storage of the data, so it must not be used after the data is destroyed or
// resized.
std::string_view bytesView(const QZControlCore::Data& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The base class is initialised first, so the message is built from the parameters before the
// members move them away. The message is trimmed, while stderr_ keeps the full text.
InSimulatorToolError::InSimulatorToolError(std::string launchPath, std::int32_t signal, std::string stderrText)
    : SimulatorControlError(launchPath + " was killed by signal " + std::to_string(signal) + ": " +
                            trimmed(stderrText)),
      launchPath_(std::move(launchPath)),
      signal_(signal),
      stderr_(std::move(stderrText)) {}

InSimulatorToolError InSimulatorToolError::signalled(std::string launchPath, std::int32_t signal,
                                                     std::string stderrText) {
  return InSimulatorToolError(std::move(launchPath), signal, std::move(stderrText));
}

InSimulatorToolOutput SimulatorRuntimeToolCommands::run(const std::string& hostExecutable,
                                                        const std::vector<std::string>& arguments,
                                                        const std::map<std::string, std::string>& environment,
                                                        double timeout) const {
  using namespace QZControlCore;
  Subprocess tool{hostExecutable, arguments, Subprocess::Environment::exact(environment)};
  SimulatorSubprocessLauncher launcher(simulator_);
  auto done =
      tool.run(launcher, Output<Data>::data(), Output<Data>::data(), Input::closed(), ExitPolicy::any(), timeout);
  // Signals are ruled out before the exit code is read below. The lossy decoding lets standard
  // error that is not valid UTF-8 still appear in the error.
  if (done.terminationStatus.kind() == TerminationStatus::Kind::signalled) {
    throw InSimulatorToolError::signalled(hostExecutable, done.terminationStatus.signal(),
                                          decodeUtf8Lossy(bytesView(done.standardError)));
  }
  return {std::move(done.standardOutput), std::move(done.standardError), done.terminationStatus.exitCode()};
}

std::string SimulatorRuntimeToolCommands::runtimeExecutablePath(const Simulator& simulator,
                                                                const std::string& relativePath) {
  auto runtime = simulator.device()->runtime();
  // An empty root is refused like a missing runtime: joined to it, "usr/bin/log" would stay
  // relative and resolve against the host's current directory.
  if (!runtime || runtime->root().empty()) throw SimulatorLogError::runtimeRootUnavailable();
  // The path must have no leading slash, since joining an absolute path would discard the root.
  auto path = (std::filesystem::path(runtime->root()) / relativePath).string();
  return QZControlCore::BinaryDescriptor(path).path();
}

InSimulatorToolOutput SimulatorRuntimeToolCommands::runRuntimeTool(
    const std::string& relativePath, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, double timeout) const {
  return run(runtimeExecutablePath(*simulator_, relativePath), arguments, environment, timeout);
}

}  // namespace QZSimulatorControl

/*
 * Builds an xctrace record command line, runs it as a host subprocess and later stops it to obtain
 * the trace. TargetXCTraceRecordCommands::start adds the shared shim to the configuration and
 * passes it to XCTraceRecordOperation::start, which makes a new output directory, derives the
 * arguments and launches the tool with both output streams going to the logger. The returned
 * operation holds the running process and the trace path; its stop ends the recording and reports
 * whether it succeeded.
 */
#include "QZControlCore/target/XCTraceRecord.hpp"

#include <signal.h>

#include <cmath>

#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

XCTraceError XCTraceError::outputDirectoryCreationFailed(const std::string& underlying) {
  return {Kind::outputDirectoryCreationFailed, "Failed to create xctrace trace output directory: " + underlying};
}
XCTraceError XCTraceError::recordFailed(int exitCode) {
  return {Kind::recordFailed, "Xctrace record exited with failure - status: " + std::to_string(exitCode)};
}
XCTraceError XCTraceError::xctraceMissing(const std::string& path) {
  return {Kind::xctraceMissing, "xctrace does not exist at expected path " + path};
}
XCTraceError XCTraceError::shimMissing() {
  return {Kind::shimMissing, "Failed to locate the shim file for xctrace method swizzling"};
}

namespace {
std::string orNil(const std::optional<std::string>& value) { return value.value_or("nil"); }
// An empty string counts as absent when arguments are built, though description still prints it as
// a blank. A package of "" therefore adds no --package option.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }
}  // namespace

// The shim is not mentioned in this text, so a log of it does not show whether one was set.
std::string XCTraceRecordConfiguration::description() const {
  return "xctrace record: template " + templateName + " | duration " + formatSeconds(timeLimit) +
         " | process to launch " + orNil(processToLaunch) + " | process to attach " + orNil(processToAttach) +
         " | package " + orNil(package) + " | target stdin " + orNil(targetStdin) + " | target stdout " +
         orNil(targetStdout) + " | target arguments " +
         (launchArgs ? CollectionInformation::oneLineDescription(*launchArgs) : "nil") + " | target environment " +
         (processEnv ? CollectionInformation::oneLineDescription(*processEnv) : "nil") + " | record all processes " +
         (allProcesses ? "Yes" : "No");
}

std::vector<std::string> XCTraceRecordConfiguration::arguments(const std::string& udid,
                                                               const std::string& outputPath) const {
  // The limit must be finite and fit a 64-bit integer; out-of-range values are clamped.
  double limit = std::isfinite(timeLimit) ? std::trunc(timeLimit) : 0;
  // The bounds lie just inside the 64-bit range, whose maximum is about 9.22e18, so the cast below
  // is defined. A limit of 90.7 was already truncated and gives "90s"; infinity or NaN gives "0s".
  limit = std::clamp(limit, -9.2e18, 9.2e18);
  std::vector<std::string> args{"record",   "--template",   templateName,
                                "--device", udid,           "--output",
                                outputPath, "--time-limit", std::to_string(static_cast<long long>(limit)) + "s"};
  if (present(package)) args.insert(args.end(), {"--package", *package});
  if (present(targetStdin)) args.insert(args.end(), {"--target-stdin", *targetStdin});
  if (present(targetStdout)) args.insert(args.end(), {"--target-stdout", *targetStdout});
  if (allProcesses) args.push_back("--all-processes");
  if (present(processToAttach)) args.insert(args.end(), {"--attach", *processToAttach});
  // The environment and launch arguments matter only with a process to launch; when attaching or
  // recording all processes they are left out.
  if (present(processToLaunch)) {
    if (processEnv) {
      for (const auto& [key, value] : *processEnv) args.insert(args.end(), {"--env", key + "=" + value});
    }
    // This has to be the last option: after the "--" everything is taken as the process and its
    // own arguments, so an option added later would reach the launched program instead of xctrace.
    args.insert(args.end(), {"--launch", "--", *processToLaunch});
    if (launchArgs) args.insert(args.end(), launchArgs->begin(), launchArgs->end());
  }
  return args;
}

std::string XCTraceRecordOperation::xctracePath() {
  auto configured = ToolPaths::current().xctrace;
  // A non-empty entry in the tool table wins over the developer directory, and it must pass the
  // same existence check.
  std::string path = configured.empty() ? XcodeConfiguration::developerDirectory() + "/usr/bin/xctrace" : configured;
  std::error_code error;
  if (!fs::exists(path, error)) throw XCTraceError::xctraceMissing(path);
  return path;
}

std::shared_ptr<XCTraceRecordOperation> XCTraceRecordOperation::start(const Target& target,
                                                                      const XCTraceRecordConfiguration& configuration,
                                                                      const LoggerPtr& logger) {
  auto directory = fs::path(target.auxillaryDirectory()) / ("xctrace-" + makeUuidString());
  std::error_code error;
  // Only the last path level is created, so the auxiliary directory must already exist. The call
  // also returns false without an error when the path is already there, hence the substitute text.
  if (!fs::create_directory(directory, error)) {
    throw XCTraceError::outputDirectoryCreationFailed(error ? error.message() : "the directory exists");
  }
  auto output = (directory / "trace.trace").string();
  auto arguments = configuration.arguments(target.udid(), output);
  logger->log("Starting xctrace with arguments: " + CollectionInformation::oneLineDescription(arguments));
  auto executable = xctracePath();
  EnvironmentMap additions;
  // Without a custom device set nothing is added to the environment and the shim may be absent.
  // With one, both variables are needed, and the missing shim is reported before anything is
  // launched.
  if (auto deviceSet = target.customDeviceSetPath()) {
    if (!configuration.shim) throw XCTraceError::shimMissing();
    additions = {{"SIM_DEVICE_SET_PATH", *deviceSet}, {"DYLD_INSERT_LIBRARIES", configuration.shim->macOSTestShimPath}};
  }
  HostSubprocessLauncher launcher;
  Subprocess tool{executable, arguments, Subprocess::Environment::additions(additions)};
  auto running = tool.launch(launcher, Output<std::monostate>::logger(logger), Output<std::monostate>::logger(logger),
                             Input::closed(), logger);
  logger->log("Started xctrace with pid " + std::to_string(running.processIdentifier));
  // The path stored as traceDir is the trace.trace bundle inside the new directory, not the
  // directory itself.
  return std::make_shared<XCTraceRecordOperation>(running, fs::path(output), configuration, logger);
}

fs::path XCTraceRecordOperation::stop(double timeout) const {
  logger->log("Terminating xctrace record with pid " + std::to_string(running.processIdentifier) +
              ". Backoff Timeout " + formatSeconds(timeout));
  auto status = running.terminate(SIGINT, timeout);
  // No status means the tool did not end within the timeout, which is reported as a SIGKILL.
  if (!status) throw ProcessTerminationError::exitedWithSignal(running.processIdentifier, "xctrace", SIGKILL);
  // Success requires xctrace to handle the SIGINT and exit by itself; being ended by any signal,
  // SIGINT included, is an error.
  if (status->kind() == TerminationStatus::Kind::signalled) {
    throw ProcessTerminationError::exitedWithSignal(running.processIdentifier, "xctrace", status->signal());
  }
  // A status that is neither signalled nor exited becomes -1, so it fails the check below instead
  // of passing as 0.
  int code = status->kind() == TerminationStatus::Kind::exited ? status->exitCode() : -1;
  if (code != 0) throw XCTraceError::recordFailed(code);
  return traceDir;
}

std::shared_ptr<XCTraceRecordOperation> TargetXCTraceRecordCommands::start(
    const XCTraceRecordConfiguration& configuration, const LoggerPtr& logger) {
  auto withShim = configuration;
  // Replaces any shim the caller supplied, on a copy because the configuration is const. It is
  // resolved even when the target has no custom device set, so a remembered lookup failure makes
  // every start throw.
  withShim.shim = XCTestShimConfiguration::sharedShimConfiguration();
  return XCTraceRecordOperation::start(*target_, withShim, logger);
}

}  // namespace QZControlCore

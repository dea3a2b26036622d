/*
 * Runs the codesign tool to sign a bundle or to read its code-directory hash. Both operations take
 * the same path: the run accepts any ending, death by a signal is thrown first, and an exit that
 * isn't clean becomes a CodesignError with both outputs in its text. Signing first makes the
 * existing signature's resource file writable.
 */
#include "QZControlCore/artefacts/CodesignProvider.hpp"

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

CodesignError CodesignError::signingFailed(int exitCode, const std::string& stdOut, const std::string& stdErr) {
  return {Kind::signingFailed,
          "Codesigning failed with exit code " + std::to_string(exitCode) + ", " + stdOut + "\n" + stdErr};
}
CodesignError CodesignError::cdHashCheckFailed(int exitCode, const std::string& stdOut, const std::string& stdErr) {
  return {Kind::cdHashCheckFailed,
          "Checking CDHash of codesign execution failed " + std::to_string(exitCode) + ", " + stdOut + "\n" + stdErr};
}
CodesignError CodesignError::cdHashNotFound(const std::string& output) {
  return {Kind::cdHashNotFound, "Could not find 'CDHash' in output: " + output};
}

namespace {

// Accepts any exit status, so a failed run still returns its captured output and the caller can
// put it into the error.
Subprocess::Completed<std::string, std::string> runCodesign(std::vector<std::string> arguments,
                                                            const LoggerPtr& logger) {
  HostSubprocessLauncher launcher;
  Subprocess tool{ToolPaths::current().codesign, std::move(arguments), Subprocess::Environment::zdxDefault()};
  return tool.run(launcher, Input::closed(), ExitPolicy::any(), std::nullopt, logger);
}

// Has to run before the exit check, or a killed process would be reported as a failure with exit
// code -1.
void throwOnSignal(const Subprocess::Completed<std::string, std::string>& done) {
  if (done.terminationStatus.kind() == TerminationStatus::Kind::signalled) {
    throw ProcessTerminationError::exitedWithSignal(done.processIdentifier, "codesign",
                                                    done.terminationStatus.signal());
  }
}

// Gives -1 when the process did not exit by itself and so has no exit code.
int exitCodeOf(const Subprocess::Completed<std::string, std::string>& done) {
  return done.terminationStatus.kind() == TerminationStatus::Kind::exited ? done.terminationStatus.exitCode() : -1;
}

}  // namespace

void CodesignProvider::log(const std::string& message) const {
  if (logger_) logger_->log(message);
}

// Does nothing when the file is absent, as in an unsigned bundle, or when this process can already
// write it.
void CodesignProvider::makeCodesignatureWritable(const std::string& path) const {
  namespace fs = std::filesystem;
  std::string file = path + "/_CodeSignature/CodeResources";
  std::error_code error;
  if (!fs::exists(file, error) || ::access(file.c_str(), W_OK) == 0) return;
  auto status = fs::status(file);  // throws the platform error
  // The write bit is added to the old permissions before they are replaced, so the other bits
  // stay: 0444 becomes 0644.
  fs::permissions(file, status.permissions() | fs::perms::owner_write, fs::perm_options::replace);
  log("Added user writable permission to code sign file");
}

void CodesignProvider::signBundle(const std::string& path) const {
  makeCodesignatureWritable(path);
  log("Signing bundle " + path + " with identity " + identityName_);
  // "-f" replaces an existing signature; without it codesign refuses a bundle that is already
  // signed.
  auto done = runCodesign({"-s", identityName_, "-f", path}, logger_);
  throwOnSignal(done);
  if (!done.terminationStatus.isCleanExit()) {
    throw CodesignError::signingFailed(exitCodeOf(done), done.standardOutput, done.standardError);
  }
  log("Successfully signed bundle " + path);
}

std::string CodesignProvider::cdHash(const std::string& path) const {
  log("Obtaining CDHash for bundle at path " + path);
  auto done = runCodesign({"-dvvvv", path}, logger_);
  throwOnSignal(done);
  if (!done.terminationStatus.isCleanExit()) {
    throw CodesignError::cdHashCheckFailed(exitCodeOf(done), done.standardOutput, done.standardError);
  }
  // The capture stops at the first line break, so "CDHash=ab12" followed by further lines yields
  // "ab12".
  static const std::regex pattern("CDHash=([^\n\r]+)");
  std::smatch match;
  if (!std::regex_search(done.standardError, match, pattern)) throw CodesignError::cdHashNotFound(done.standardError);
  std::string hash = match[1];
  log("Successfully obtained hash " + hash + " from bundle " + path);
  return hash;
}

}  // namespace QZControlCore

/*
 * Finds the developer directory of the selected Xcode and derives the contents directory, the
 * version and the Simulator app from it. findDeveloperDirectory tries the selection link, then
 * xcode-select, and answers with the empty text when both are refused. developerDirectory keeps
 * that answer for the life of the process, the empty one included, so a later change of the
 * selected Xcode is not noticed. The app descriptor has a cache of its own, filled after the
 * bundle has been opened.
 */
#include "QZControlCore/artefacts/XcodeConfiguration.hpp"

#include <filesystem>
#include <mutex>
#include <regex>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

XcodeDirectoryError XcodeDirectoryError::xcodeSelectFailed(int status, const std::string& stdErr) {
  return {Kind::xcodeSelectFailed, "`xcode-select -p` failed with status " + std::to_string(status) + ": " + stdErr};
}
XcodeDirectoryError XcodeDirectoryError::emptyXcodeSelectOutput(const std::string& stdErr) {
  return {Kind::emptyXcodeSelectOutput, "Empty output for xcode directory returned from `xcode-select -p`: " + stdErr};
}
XcodeDirectoryError XcodeDirectoryError::pathDoesNotExist(const std::string& directory) {
  return {Kind::pathDoesNotExist, "`xcode-select -p` returned '" + directory + "' which doesn't exist."};
}
// The limit named in this text is the timeout passed to the run in xcodeSelectDeveloperDirectory;
// the two must change together.
XcodeDirectoryError XcodeDirectoryError::xcodeSelectTimedOut() {
  return {Kind::xcodeSelectTimedOut, "`xcode-select -p` did not return the developer directory within 10 seconds."};
}
XcodeDirectoryError XcodeDirectoryError::pathNil() { return {Kind::pathNil, "Xcode path is nil"}; }
XcodeDirectoryError XcodeDirectoryError::commandLineToolsOnly() {
  return {Kind::commandLineToolsOnly,
          "`xcode-select -p` returned '/Library/Developer/CommandLineTools', but zdx requires a full Xcode install."};
}
XcodeDirectoryError XcodeDirectoryError::rootPath() {
  return {Kind::rootPath, "`xcode-select -p` returned '/' which isn't valid."};
}

namespace {

std::string resolveSymlinks(const std::string& path) {
  // canonical fails for a path that does not exist. The path then comes back unchanged, so that
  // validate can name it in pathDoesNotExist.
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

std::string parentPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // "/Applications/Xcode.app/Contents/Developer" gives "/Applications/Xcode.app/Contents", "/usr"
  // gives "/", and a text without a slash gives "".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The once flag guards developerDirectory and the mutex guards simulatorApp. The app needs a mutex
// and an optional because opening it can throw, and a later call must be able to try again.
struct Cache {
  std::once_flag once;
  std::string developerDirectory;
  std::mutex simulatorAppLock;
  std::optional<BundleDescriptor> simulatorApp;
};
Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

namespace XcodeDirectory {

void validate(const std::optional<std::string>& path) {
  if (!path) throw XcodeDirectoryError::pathNil();
  // These two are compared as exact text, so callers resolve links first. They come before the
  // existence test because both can exist and would pass it.
  if (*path == "/Library/Developer/CommandLineTools") throw XcodeDirectoryError::commandLineToolsOnly();
  if (*path == "/") throw XcodeDirectoryError::rootPath();
  std::error_code error;
  if (!std::filesystem::exists(*path, error)) throw XcodeDirectoryError::pathDoesNotExist(*path);
}

std::string xcodeSelectDeveloperDirectory() {
  HostSubprocessLauncher launcher;
  Subprocess tool{ToolPaths::current().xcodeSelect, {"--print-path"}, Subprocess::Environment::inherit()};
  // Both outputs are read by background readers while the tool runs, so a
  // chatty tool never blocks on a full pipe.
  auto done = [&] {
    try {
      // Accepts whatever exit status the tool ends with, so that the check below can report it
      // together with the error output.
      return tool.run(launcher, Output<Data>::data(), Output<Data>::data(), Input::closed(), ExitPolicy::any(), 10.0);
    } catch (const SubprocessError& error) {
      if (error.as<SubprocessError::TimedOut>()) throw XcodeDirectoryError::xcodeSelectTimedOut();
      throw;
    }
  }();
  std::string stdErr = decodeUtf8Lossy(
      std::string_view(reinterpret_cast<const char*>(done.standardError.data()), done.standardError.size()));
  if (!done.terminationStatus.isCleanExit()) {
    // A death by signal is reported the way shells do it: signal 9 becomes status 137.
    int status = done.terminationStatus.kind() == TerminationStatus::Kind::exited
                     ? done.terminationStatus.exitCode()
                     : 128 + done.terminationStatus.signal();
    throw XcodeDirectoryError::xcodeSelectFailed(status, stdErr);
  }
  // The tool ends its answer with a newline, which would otherwise become part of the path and
  // make the existence test fail.
  std::string out = trimWhitespaceAndNewlines(decodeUtf8Lossy(
      std::string_view(reinterpret_cast<const char*>(done.standardOutput.data()), done.standardOutput.size())));
  if (out.empty()) throw XcodeDirectoryError::emptyXcodeSelectOutput(stdErr);
  auto resolved = resolveSymlinks(out);
  validate(resolved);
  return resolved;
}

std::string findDeveloperDirectory() {
  try {
    // A missing link is returned unresolved and then refused by validate, which leads on to the
    // tool below.
    auto link = resolveSymlinks(ToolPaths::current().xcodeSelectLink);
    validate(link);
    return link;
  } catch (const ControlCoreError&) {}
  try {
    return xcodeSelectDeveloperDirectory();
  } catch (const ControlCoreError&) {
    return "";
  }
}

}  // namespace XcodeDirectory

namespace XcodeConfiguration {

std::string developerDirectory() {
  auto& c = cache();
  // Concurrent first callers wait here for a single lookup. An empty result counts as done and is
  // not looked up again.
  std::call_once(c.once, [&c] { c.developerDirectory = XcodeDirectory::findDeveloperDirectory(); });
  return c.developerDirectory;
}

std::string contentsDirectory() { return parentPath(developerDirectory()); }

std::string decimalText(const std::string& text) {
  // Takes at most one fractional part: "15.4.1" gives "15.4", "16" gives "16", and "beta" gives
  // "NaN". Leading white space is matched outside the group and so left out.
  static const std::regex number(R"(^\s*([+-]?[0-9]+(\.[0-9]+)?))");
  std::smatch match;
  if (!std::regex_search(text, match, number)) return "NaN";
  return match[1];
}

std::string xcodeVersionNumber() {
  auto value = readValue("CFBundleShortVersionString", contentsDirectory() + "/Info.plist");
  // A missing key and a value that is not a string both become "", which decimalText turns into
  // "NaN".
  return decimalText(value && value->string() ? *value->string() : "");
}

BundleDescriptor simulatorApp() {
  auto& c = cache();
  // Held while the bundle is opened, so concurrent callers wait and share one result. When opening
  // throws, the cache stays empty and the next call starts over.
  std::lock_guard lock(c.simulatorAppLock);
  if (c.simulatorApp) return *c.simulatorApp;
  std::error_code error;
  std::string path = contentsDirectory() + "/Applications/DeviceHub.app";
  if (!std::filesystem::exists(path, error)) path = developerDirectory() + "/Applications/Simulator.app";
  auto bundle = PlatformBundle::open(path);
  if (!bundle) throw SimulatorAppUnavailableError(path);
  // The display name falls back from the bundle name to the executable name and then to the file
  // name, "Simulator" for Simulator.app.
  auto name = bundle->infoString("CFBundleName");
  if (!name) name = bundle->infoString("CFBundleExecutable");
  if (!name) name = std::filesystem::path(path).stem().string();
  c.simulatorApp =
      BundleDescriptor(*name, bundle->bundleIdentifier().value_or("com.apple.iphonesimulator"), path, std::nullopt);
  return *c.simulatorApp;
}

// An unreadable plist and an absent key give the same empty result, so callers cannot tell them
// apart.
std::optional<PropertyListValue> readValue(const std::string& key, const std::string& plistPath) {
  auto dictionary = readPropertyListDictionary(plistPath);
  if (!dictionary) return std::nullopt;
  auto found = dictionary->find(key);
  if (found == dictionary->end()) return std::nullopt;
  return found->second;
}

}  // namespace XcodeConfiguration

}  // namespace QZControlCore

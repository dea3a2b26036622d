/*
 * Reads a bundle's name, identifier and executable into shared immutable storage, so copying a
 * descriptor copies a pointer and not the strings. The search for an application walks an unpacked
 * directory and builds a descriptor when exactly one turns up. Relocation takes the executable's
 * run paths, maps those below an Xcode, edits the binary and signs the bundle last. The resource
 * lookup at the end stands apart: a process-wide optional directory behind a mutex wins over a
 * place worked out from the running executable.
 */
#include "QZControlCore/artefacts/BundleDescriptor.hpp"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <regex>

#include "QZControlCore/artefacts/CodesignProvider.hpp"
#include "QZControlCore/artefacts/PropertyList.hpp"
#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

BundleDescriptorError BundleDescriptorError::binaryPathUnavailable(const std::string& bundlePath) {
  return {Kind::binaryPathUnavailable, "Could not obtain binary path for bundle " + bundlePath};
}
BundleDescriptorError BundleDescriptorError::bundleLoadFailed(const std::string& path) {
  return {Kind::bundleLoadFailed, "Failed to load bundle at path " + path};
}
BundleDescriptorError BundleDescriptorError::bundleIdentifierUnavailable(const std::string& name,
                                                                         const std::string& path) {
  return {Kind::bundleIdentifierUnavailable, "Could not obtain Bundle ID for bundle '" + name + "' at " + path};
}
BundleDescriptorError BundleDescriptorError::noApplicationInIPA(const std::vector<std::string>& presentFiles) {
  return {Kind::noApplicationInIPA, "Could not find an Application in IPA, present files " +
                                        CollectionInformation::oneLineDescription(presentFiles)};
}
BundleDescriptorError BundleDescriptorError::multipleApplicationsInIPA(std::size_t count,
                                                                       const std::vector<std::string>& found) {
  return {Kind::multipleApplicationsInIPA, "Expected only one Application in IPA, found " + std::to_string(count) +
                                               ": " + CollectionInformation::oneLineDescription(found)};
}

// The name is settled first because it can stand in for a missing identifier. Its last fallback is
// the path's stem, so "/x/Foo.app" with neither key gives "Foo" and name is set from there on.
BundleDescriptor::BundleDescriptor(const std::string& path, bool fallbackIdentifier) {
  auto bundle = PlatformBundle::open(path);
  if (!bundle) throw BundleDescriptorError::bundleLoadFailed(path);
  auto name = bundle->infoString("CFBundleName");
  if (!name) name = bundle->infoString("CFBundleExecutable");
  if (!name) name = fs::path(path).stem().string();
  auto identifier = bundle->bundleIdentifier();
  if (!identifier) {
    if (!fallbackIdentifier) throw BundleDescriptorError::bundleIdentifierUnavailable(lastPathComponent(path), path);
    identifier = name;
  }
  auto executable = bundle->executablePath();
  if (!executable) throw BundleDescriptorError::binaryPathUnavailable(path);
  // Reading the executable may throw too; storage_ is assigned only once every part is known, so
  // no half-filled descriptor exists.
  storage_ = std::make_shared<Storage>(Storage{*name, *identifier, path, BinaryDescriptor(*executable)});
}

BundleDescriptor::BundleDescriptor(std::string name, std::string identifier, std::string path,
                                   std::optional<BinaryDescriptor> binary)
    : storage_(std::make_shared<Storage>(
          Storage{std::move(name), std::move(identifier), std::move(path), std::move(binary)})) {}

// Copies share storage and are equal at once; others are compared field by field. The binary
// comparison leaves out the UUID, so two builds at the same path with the same architectures are
// equal.
bool operator==(const BundleDescriptor& a, const BundleDescriptor& b) {
  if (a.storage_ == b.storage_) return true;
  return a.name() == b.name() && a.identifier() == b.identifier() && a.path() == b.path() && a.binary() == b.binary();
}

// Must use no field that equality ignores, or equal descriptors could hash differently. The 1 or 0
// marks whether a binary is present before its own hash is mixed in.
std::size_t BundleDescriptor::hash() const {
  std::hash<std::string> h;
  std::size_t value = h(name()) * 31 + h(identifier());
  value = value * 31 + h(path());
  value = value * 31 + (binary() ? 1 : 0);
  if (binary()) value = value * 31 + binary()->hash();
  return value;
}

// The suffix test is on the exact text: "Foo.app/" and "Foo.APP" both fail. With the error code a
// missing path gives false and no exception.
bool BundleDescriptor::isApplication(const std::string& path) {
  std::error_code error;
  return path.ends_with(".app") && fs::is_directory(path, error);
}

// Sorts every entry below the directory into applications and others, then decides by count. A
// directory that can't be opened leaves both lists empty and ends as noApplicationInIPA.
BundleDescriptor BundleDescriptor::findAppPath(const fs::path& directory, const LoggerPtr& logger) {
  auto log = [&](const std::string& line) {
    if (logger) logger->log(line);
  };
  log("Finding Application Path from root directory file://" + directory.string());
  std::vector<std::string> applications, others;
  std::error_code error;
  fs::recursive_directory_iterator it(directory, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::string path = it->path().string();
    if (isApplication(path)) {
      log("Found application at path " + path);
      applications.push_back(path);
      // Without this the walk would go into the bundle and count applications embedded in it, and
      // an IPA with one main application could fail as having several.
      it.disable_recursion_pending();
    } else {
      log("Non-application path at " + path);
      others.push_back(path);
    }
  }
  if (applications.size() == 1) {
    log("Using Application at path " + applications[0]);
    // No fallback identifier here: an application without a bundle identifier is an error.
    BundleDescriptor bundle(applications[0], false);
    log("Bundle in IPA is " + bundle.description());
    return bundle;
  }
  auto names = [](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(lastPathComponent(p));
    return out;
  };
  if (applications.size() > 1)
    throw BundleDescriptorError::multipleApplicationsInIPA(applications.size(), names(applications));
  throw BundleDescriptorError::noApplicationInIPA(names(others));
}

std::map<std::string, std::string> BundleDescriptor::interpolateRpathReplacements(
    const std::vector<std::string>& rpaths, const std::string& developerDirectory) {
  // Group 1 is the developer directory and is greedy, so it reaches to the last
  // ".app/Contents/Developer" in the text. Being static, the pattern is compiled once.
  static const std::regex pattern(R"((/Applications/(?:xcode|Xcode).*\.app/Contents/Developer)(.*))");
  std::map<std::string, std::string> replacements;
  for (const auto& rpath : rpaths) {
    std::smatch match;
    if (!std::regex_search(rpath, match, pattern)) continue;
    std::string group = match[1];
    std::string replaced;
    std::size_t start = 0;
    // Replaces each occurrence of the group and copies the text between. With "/D" as developer
    // directory, "/Applications/Xcode_1.app/Contents/Developer/Lib" becomes "/D/Lib". The search
    // resumes after the old text in rpath, so inserted text is never searched again.
    for (auto at = rpath.find(group); at != std::string::npos; at = rpath.find(group, start)) {
      replaced += rpath.substr(start, at - start) + developerDirectory;
      start = at + group.size();
    }
    replaced += rpath.substr(start);
    // Keyed by the old path, so a run path listed twice gives one replacement.
    replacements[rpath] = replaced;
  }
  return replacements;
}

// Signing must come last, since editing the executable invalidates its signature. With no binary
// or no Xcode run path the edit is skipped, but the bundle is still signed.
void BundleDescriptor::updatePathsForRelocation(const CodesignProvider& codesign, const LoggerPtr& logger) const {
  std::map<std::string, std::string> replacements;
  if (binary())
    replacements = interpolateRpathReplacements(binary()->rpaths(), XcodeConfiguration::developerDirectory());
  if (!replacements.empty()) {
    std::vector<std::string> arguments;
    // Each pair adds its own "-rpath old new" and the binary's path follows once, so one run of
    // the tool makes all the changes.
    for (const auto& [old, updated] : replacements) arguments.insert(arguments.end(), {"-rpath", old, updated});
    arguments.push_back(binary()->path());
    if (logger) logger->log("Updating rpaths for binary " + CollectionInformation::oneLineDescription(replacements));
    HostSubprocessLauncher launcher;
    Subprocess tool{ToolPaths::current().installNameTool, std::move(arguments), Subprocess::Environment::zdxDefault()};
    auto errorOutput = logger ? Output<std::monostate>::logger(logger) : Output<std::monostate>::nullDevice();
    // Any exit is accepted here so that the check below can throw an error naming the tool and its
    // process; that throw also keeps a failed edit from being signed.
    auto done = tool.run(launcher, Output<std::string>::string(), errorOutput, Input::closed(), ExitPolicy::any(),
                         std::nullopt);
    if (!done.terminationStatus.isCleanExit()) {
      throw SubprocessError(SubprocessError::UnacceptableTermination{
          done.terminationStatus, ExitPolicy::mustExitZero(), tool.executable, done.processIdentifier, std::nullopt});
    }
  }
  if (logger) logger->log("Re-Codesigning after rpath update " + path());
  codesign.signBundle(path());
}

namespace BundledResources {

namespace {
std::mutex directoryLock;
// A function-local static is built on first use, whatever the order in which other static objects
// start. Callers must hold directoryLock while they use the reference.
std::optional<std::string>& directory() {
  static std::optional<std::string> value;
  return value;
}
}  // namespace

std::optional<std::string> hostDirectoryPath() {
  std::lock_guard lock(directoryLock);
  return directory();
}

// Passing nullopt clears the setting, and directoryPath goes back to the running executable.
void setHostDirectoryPath(std::optional<std::string> path) {
  std::lock_guard lock(directoryLock);
  directory() = std::move(path);
}

// A directory that was set is returned without checking that it exists. Otherwise
// "/o/A.app/Contents/MacOS/a" gives "/o/A.app/Contents/Resources", and "/o/bin/a" gives
// "/o/bin/Resources".
std::optional<std::string> directoryPath() {
  if (auto host = hostDirectoryPath()) return host;
  std::error_code error;
  auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  // An executable inside X.app/Contents/MacOS has its resources in Contents/Resources.
  auto macos = executable.parent_path();
  if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents" &&
      macos.parent_path().parent_path().extension() == ".app") {
    return (macos.parent_path() / "Resources").string();
  }
  return (fs::weakly_canonical(executable, error).parent_path() / "Resources").string();
}

// With mustExist false the joined path comes back unchecked; with true, a missing item gives
// nullopt.
std::optional<std::string> path(const std::string& item, bool mustExist) {
  std::error_code error;
  if (auto directory = directoryPath()) {
    auto candidate = (fs::path(*directory) / item).string();
    if (!mustExist || fs::exists(candidate, error)) return candidate;
  } else if (!mustExist) {
    return std::nullopt;
  }
  // No other bundles are loaded into this process on the host.
  return std::nullopt;
}

}  // namespace BundledResources

}  // namespace QZControlCore

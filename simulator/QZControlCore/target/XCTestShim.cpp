/*
 * Locates the iOS simulator and macOS shim libraries in the bundled resource directory and returns
 * their paths, or throws an XCTestShimError telling which step failed. The default lookup has two
 * stages: findShimDirectory vets the directory and wraps a failed check, then fromDirectory builds
 * the paths and lets its errors through unwrapped. The shared lookup runs both stages once and
 * keeps the outcome, good or bad, in function-local statics.
 */
#include "QZControlCore/target/XCTestShim.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/artefacts/CodesignProvider.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

XCTestShimError XCTestShimError::shimMissing(const std::string& path) {
  return {Kind::shimMissing, "No shim located at expected location of " + path};
}
// The second argument is not part of the message, so the text of the signing failure goes no
// further than this call.
XCTestShimError XCTestShimError::shimUnsigned(const std::string& path, const std::string&) {
  return {Kind::shimUnsigned, "Shim at path " + path + " was required to be signed, but it was not"};
}
XCTestShimError XCTestShimError::shimDirectoryMissing(const std::string& directory) {
  return {Kind::shimDirectoryMissing, "A shim directory was searched for at '" + directory + "', but it was not there"};
}
XCTestShimError XCTestShimError::shimsMissingInDirectory(const std::vector<std::string>& names,
                                                         const std::string& directory, const std::string& underlying) {
  return {Kind::shimsMissingInDirectory, "Could not find all shims " +
                                             CollectionInformation::oneLineDescription(names) +
                                             " in the expected directory " + directory + ": " + underlying};
}
XCTestShimError XCTestShimError::searchPathUnresolvable() {
  return {Kind::searchPathUnresolvable, "Unable to determine the shim search path."};
}

namespace {

std::string pathForCanonicallyNamedShim(const std::string& name, bool codesigningRequired,
                                        const std::string& directory) {
  std::string path = (fs::path(directory) / name).string();
  std::error_code error;
  // With the error_code overload a filesystem error does not throw its own exception type; it
  // counts as a missing shim.
  if (!fs::exists(path, error)) throw XCTestShimError::shimMissing(path);
  if (codesigningRequired) {
    try {
      // The hash is discarded. Only whether the call throws decides if the shim passes.
      CodesignProvider("").cdHash(path);
    } catch (const ControlCoreError& failure) {
      throw XCTestShimError::shimUnsigned(path, failure.description());
    }
  }
  return path;
}

// Both paths, the iOS shim checked first so that its failure is the one reported.
std::pair<std::string, std::string> shimPaths(const std::string& directory) {
  auto iOS = pathForCanonicallyNamedShim(XCTestShimConfiguration::iOSSimulatorShimName,
                                         ControlCoreGlobalConfiguration::confirmCodesignaturesAreValid(), directory);
  // The macOS shim is checked for existence only, whatever the global signature setting says.
  auto macOS = pathForCanonicallyNamedShim(XCTestShimConfiguration::macOSShimName, false, directory);
  return {iOS, macOS};
}

void confirmExistenceOfRequiredShims(const std::string& directory) {
  std::error_code error;
  // Tested first so that an absent directory is reported as such and not as a missing iOS shim.
  if (!fs::exists(directory, error)) throw XCTestShimError::shimDirectoryMissing(directory);
  shimPaths(directory);
}

}  // namespace

std::string XCTestShimConfiguration::findShimDirectory() {
  auto directory = BundledResources::directoryPath();
  if (!directory) throw XCTestShimError::searchPathUnresolvable();
  // A missing directory, a missing shim and an unsigned one all leave here as
  // shimsMissingInDirectory. The original kind survives only in the message text.
  try {
    confirmExistenceOfRequiredShims(*directory);
  } catch (const ControlCoreError& error) {
    throw XCTestShimError::shimsMissingInDirectory({iOSSimulatorShimName, macOSShimName}, *directory,
                                                   error.description());
  }
  return *directory;
}

XCTestShimConfiguration XCTestShimConfiguration::fromDirectory(const std::string& directory) {
  confirmExistenceOfRequiredShims(directory);
  auto [iOS, macOS] = shimPaths(directory);
  return {iOS, macOS};
}

XCTestShimConfiguration XCTestShimConfiguration::defaultShimConfiguration() {
  return fromDirectory(findShimDirectory());
}

XCTestShimConfiguration XCTestShimConfiguration::sharedShimConfiguration() {
  static std::once_flag once;
  static std::optional<XCTestShimConfiguration> resolved;
  static std::exception_ptr failure;
  // The exception is caught inside the callable on purpose: one that escaped would leave the flag
  // unset, and the next caller would run the lookup again.
  std::call_once(once, [] {
    try {
      resolved = defaultShimConfiguration();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // If no failure was stored, the optional was filled, so the dereference below always has a
  // value.
  if (failure) std::rethrow_exception(failure);
  return *resolved;
}

std::map<std::string, std::string> XCTestShimConfiguration::unarmedAudioInjectionEnvironment(
    std::map<std::string, std::string> environment) {
  // try_emplace leaves an existing entry alone, so a caller that already set the variable to "1"
  // keeps "1"; only an absent one becomes "0".
  environment.try_emplace(audioInjectionEnvironmentVariable, "0");
  return environment;
}

}  // namespace QZControlCore

// The two test shim libraries shipped beside the server: found in the
// resource directory, checked to exist (and the iOS one, on request, to be
// signed), resolved once per process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

class XCTestShimError : public ControlCoreError {
 public:
  enum class Kind { shimMissing, shimUnsigned, shimDirectoryMissing, shimsMissingInDirectory, searchPathUnresolvable };
  static XCTestShimError shimMissing(const std::string& path);
  static XCTestShimError shimUnsigned(const std::string& path, const std::string& underlying);
  static XCTestShimError shimDirectoryMissing(const std::string& directory);
  static XCTestShimError shimsMissingInDirectory(const std::vector<std::string>& names, const std::string& directory,
                                                 const std::string& underlying);
  static XCTestShimError searchPathUnresolvable();
  Kind kind() const { return kind_; }

 private:
  XCTestShimError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct XCTestShimConfiguration {
  std::string iOSSimulatorTestShimPath;
  std::string macOSTestShimPath;

  static constexpr const char* iOSSimulatorShimName = "libTessivar-iOS.dylib";
  static constexpr const char* macOSShimName = "libTessivar-macOS.dylib";
  static constexpr const char* audioInjectionEnvironmentVariable = "ZDX_AUDIO_INJECTION";

  /// Confirms both shims in `directory`. Throws XCTestShimError (unwrapped).
  static XCTestShimConfiguration fromDirectory(const std::string& directory);
  /// Resolved once per process; a failure is remembered like a success.
  static XCTestShimConfiguration sharedShimConfiguration();
  /// A fresh resolution: findShimDirectory, then fromDirectory.
  static XCTestShimConfiguration defaultShimConfiguration();
  /// The resource directory when it holds both shims.
  static std::string findShimDirectory();
  static std::map<std::string, std::string> unarmedAudioInjectionEnvironment(
      std::map<std::string, std::string> environment);
};

}  // namespace QZControlCore

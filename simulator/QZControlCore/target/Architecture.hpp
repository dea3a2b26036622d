// Processor architecture names (Architecture: what a target runs;
// BinaryArchitecture: the slices of a Mach-O file) and the adapter that
// thins an executable to the host's arm64 slice with lipo and computes the
// loader search paths of the copy from otool's load-command listing.
#pragma once

#include <compare>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

struct Architecture {
  std::string rawValue;
  std::string description() const { return rawValue; }
  auto operator<=>(const Architecture&) const = default;

  static const Architecture i386, x86_64, armv7, armv7s, arm64, arm64e;
};

struct BinaryArchitecture {
  std::string rawValue;
  std::string description() const { return rawValue; }
  auto operator<=>(const BinaryArchitecture&) const = default;

  static const BinaryArchitecture i386, x86_64, arm64, arm;
};

class ArchitectureAdapterError : public ControlCoreError {
 public:
  enum class Kind { noCompatibleArchitecture, verificationFailed, extractionFailed, otoolFailed };
  static ArchitectureAdapterError noCompatibleArchitecture(const std::vector<std::string>& requested,
                                                           const std::vector<std::string>& host);
  static ArchitectureAdapterError verificationFailed(const std::string& architecture, const std::string& binary);
  static ArchitectureAdapterError extractionFailed(const std::string& architecture, const std::string& binary);
  static ArchitectureAdapterError otoolFailed(const std::string& binary);
  Kind kind() const { return kind_; }

 private:
  ArchitectureAdapterError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

namespace ArchitectureProcessAdapter {

struct ThinnedExecutable {
  std::string path;
  /// "DYLD_FRAMEWORK_PATH" and "DYLD_LIBRARY_PATH", both the same value.
  std::map<std::string, std::string> environment;
};

/// Always {arm64}.
std::set<Architecture> hostMachineSupportedArchitectures();

/// Copies the arm64 slice of the executable into `temporaryDirectory` (named
/// after the executable, a fresh UUID and ".arm64"). Throws
/// ArchitectureAdapterError, or SubprocessError for a tool that times out or
/// cannot be started.
ThinnedExecutable thinExecutable(const std::string& path, const std::set<Architecture>& accepted,
                                 const std::set<Architecture>& host, const std::filesystem::path& temporaryDirectory);

/// The values of the LC_RPATH commands in an `otool -l` listing that begin
/// with "@executable_path".
std::set<std::string> extractRpaths(const std::string& otoolOutput);
std::optional<std::string> extractRpathValue(const std::string& line);
/// The executable's "@executable_path" run paths with its real directory in
/// place of the prefix, joined with ":".
std::string getFixedupDyldFrameworkPath(const std::string& originalBinary);

}  // namespace ArchitectureProcessAdapter

}  // namespace QZControlCore

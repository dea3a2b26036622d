// BundleDescriptor: an app or framework bundle on the host (display name,
// identifier, path, executable), finding the one app of an unpacked IPA,
// and rewriting Xcode run paths before re-signing. BundledResources: the
// directory that holds the guest binaries and the test shims.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/artefacts/BinaryDescriptor.hpp"
#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

class CodesignProvider;

class BundleDescriptorError : public ControlCoreError {
 public:
  enum class Kind {
    binaryPathUnavailable,
    bundleLoadFailed,
    bundleIdentifierUnavailable,
    noApplicationInIPA,
    multipleApplicationsInIPA
  };
  static BundleDescriptorError binaryPathUnavailable(const std::string& bundlePath);
  static BundleDescriptorError bundleLoadFailed(const std::string& path);
  static BundleDescriptorError bundleIdentifierUnavailable(const std::string& name, const std::string& path);
  static BundleDescriptorError noApplicationInIPA(const std::vector<std::string>& presentFiles);
  static BundleDescriptorError multipleApplicationsInIPA(std::size_t count, const std::vector<std::string>& found);
  Kind kind() const { return kind_; }

 private:
  BundleDescriptorError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class BundleDescriptor {
 public:
  /// Opens the bundle. Throws BundleDescriptorError or BinaryDescriptorError.
  BundleDescriptor(const std::string& path, bool fallbackIdentifier);
  BundleDescriptor(std::string name, std::string identifier, std::string path, std::optional<BinaryDescriptor> binary);

  const std::string& name() const { return storage_->name; }
  const std::string& identifier() const { return storage_->identifier; }
  const std::string& path() const { return storage_->path; }
  const std::optional<BinaryDescriptor>& binary() const { return storage_->binary; }
  std::string description() const { return "Name: " + name() + " | ID: " + identifier(); }

  /// Rewrites the executable's run paths below an /Applications Xcode to the
  /// current developer directory (install_name_tool), then re-signs.
  void updatePathsForRelocation(const CodesignProvider& codesign, const LoggerPtr& logger) const;
  /// The old-to-new map of the Xcode run paths among `rpaths`.
  static std::map<std::string, std::string> interpolateRpathReplacements(const std::vector<std::string>& rpaths,
                                                                         const std::string& developerDirectory);

  static BundleDescriptor findAppPath(const std::filesystem::path& directory, const LoggerPtr& logger);
  /// The path ends with ".app" and names an existing directory.
  static bool isApplication(const std::string& path);

  friend bool operator==(const BundleDescriptor& a, const BundleDescriptor& b);
  std::size_t hash() const;

 private:
  struct Storage {
    std::string name, identifier, path;
    std::optional<BinaryDescriptor> binary;
  };
  std::shared_ptr<const Storage> storage_;
};

namespace BundledResources {
std::optional<std::string> hostDirectoryPath();
void setHostDirectoryPath(std::optional<std::string> path);
/// The host directory when set, else Resources of the running program's
/// bundle, else "Resources" beside its real executable.
std::optional<std::string> directoryPath();
std::optional<std::string> path(const std::string& item, bool mustExist);
}  // namespace BundledResources

}  // namespace QZControlCore

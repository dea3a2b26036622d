// Frameworks loaded at run time rather than linked: where each lies, which
// classes prove it loaded, whether root may load it, and the loader of a
// named group of them. Here a "class" is an exported symbol of that name and
// its bundle is the framework directory of the library that defines it; the
// platform side (dlopen, dlsym, dladdr) sits behind FrameworkPlatform.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

class WeakFrameworkError : public ControlCoreError {
 public:
  enum class Kind {
    missingRequiredClass,
    rootUserForbidden,
    fileMissing,
    bundleLoadFailed,
    bundleUnavailable,
    loadedFromWrongDirectory,
    symbolMissing,
    executableUnavailable
  };
  static WeakFrameworkError missingRequiredClass(const std::string& className, const std::string& frameworkName);
  static WeakFrameworkError rootUserForbidden(const std::string& relativePath);
  static WeakFrameworkError fileMissing(const std::string& path);
  static WeakFrameworkError bundleLoadFailed(const std::string& path);
  static WeakFrameworkError bundleUnavailable(const std::string& className);
  static WeakFrameworkError loadedFromWrongDirectory(const std::string& frameworkName, const std::string& bundlePath,
                                                     const std::string& basePath);
  /// A symbol that callers rely on is absent.
  static WeakFrameworkError symbolMissing(const std::string& symbol);
  /// A bundle's executable cannot be opened by the dynamic loader.
  static WeakFrameworkError executableUnavailable(const std::string& bundlePath, const std::string& reason);
  Kind kind() const { return kind_; }

 private:
  WeakFrameworkError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// The dynamic loader's failure to load a bundle's code.
class DynamicLoaderError : public ControlCoreError {
 public:
  using ControlCoreError::ControlCoreError;
};

class FrameworkPlatform {
 public:
  virtual ~FrameworkPlatform() = default;
  virtual bool classExists(const std::string& className) = 0;
  /// The path of the bundle that defines the class, if any.
  virtual std::optional<std::string> bundlePathForClass(const std::string& className) = 0;
  /// Whether a bundle can be opened at the path.
  virtual bool bundleExists(const std::string& path) = 0;
  /// Loads the bundle's code; throws DynamicLoaderError.
  virtual void loadBundle(const std::string& path) = 0;
  virtual std::string userName() = 0;
};

/// dlopen of the bundle's CFBundleExecutable, dlsym and dladdr.
std::shared_ptr<FrameworkPlatform> dynamicLoaderPlatform();

class WeakFramework {
 public:
  /// A framework at a fixed path.
  WeakFramework(std::string path, std::vector<std::string> requiredClassNames, bool rootPermitted,
                std::shared_ptr<FrameworkPlatform> platform = dynamicLoaderPlatform());
  /// A framework below the developer directory.
  static WeakFramework xcodeFramework(const std::string& relativePath, std::vector<std::string> requiredClassNames,
                                      std::shared_ptr<FrameworkPlatform> platform = dynamicLoaderPlatform());
  /// A framework below `developerDirectory` (what xcodeFramework uses).
  static WeakFramework xcodeFramework(const std::string& developerDirectory, const std::string& relativePath,
                                      std::vector<std::string> requiredClassNames,
                                      std::shared_ptr<FrameworkPlatform> platform);

  static WeakFramework coreSimulator();

  const std::string& name() const { return name_; }
  const std::string& basePath() const { return basePath_; }
  const std::string& relativePath() const { return relativePath_; }
  const std::vector<std::string>& requiredClassNames() const { return requiredClassNames_; }
  bool rootPermitted() const { return rootPermitted_; }

  /// Loads and verifies; log lines go to the logger's debug() logger.
  void load(const LoggerPtr& logger) const;

 private:
  WeakFramework() = default;
  void verifyDirectory(const std::string& className, const LoggerPtr& logger) const;
  std::string name_, basePath_, relativePath_;
  std::vector<std::string> requiredClassNames_;
  bool rootPermitted_ = false;
  std::shared_ptr<FrameworkPlatform> platform_;
};

/// Symbol lookups on a dynamic-loader handle.
void* symbolFromHandle(void* handle, const std::string& name);           ///< throws symbolMissing
void* symbolFromHandleIfPresent(void* handle, const std::string& name);  ///< null when absent
/// dlopen (lazy) of a bundle's executable; throws executableUnavailable.
void* dlopenExecutablePath(const std::string& bundlePath);

class FrameworkLoading {
 public:
  virtual ~FrameworkLoading() = default;
  virtual void loadPrivateFrameworks(const LoggerPtr& logger) = 0;
};

/// A named group of frameworks, loaded in order once all of them succeed.
class FrameworkLoader final : public FrameworkLoading {
 public:
  FrameworkLoader(std::string name, std::vector<WeakFramework> frameworks)
      : frameworkName_(std::move(name)), frameworks_(std::move(frameworks)) {}
  bool hasLoadedFrameworks() const;
  void loadPrivateFrameworks(const LoggerPtr& logger) override;
  const std::string& frameworkName() const { return frameworkName_; }

 private:
  std::string frameworkName_;
  std::vector<WeakFramework> frameworks_;
  mutable std::mutex lock_;
  bool loaded_ = false;
};

}  // namespace QZControlCore

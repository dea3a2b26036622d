/*
 * Loads frameworks through the dynamic loader and checks that their required classes come from the
 * expected directory. A WeakFramework holds the path, the class names and the root rule, and asks
 * its platform object about symbols, bundles and the user. Its load skips the work when the
 * required classes are present; otherwise it checks user, path and bundle in turn, loads, and
 * verifies the classes. FrameworkLoader runs a group of such loads under one mutex and remembers
 * success. The handle functions near the end stand apart from that path and call the dynamic
 * loader directly.
 */
#include "QZControlCore/runtime/WeakFramework.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "QZControlCore/artefacts/PropertyList.hpp"
#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

WeakFrameworkError WeakFrameworkError::missingRequiredClass(const std::string& c, const std::string& f) {
  return {Kind::missingRequiredClass, "Missing " + c + " class from " + f + " framework"};
}
WeakFrameworkError WeakFrameworkError::rootUserForbidden(const std::string& relativePath) {
  return {Kind::rootUserForbidden, relativePath + " cannot be loaded from the root user. Don't run this as root."};
}
WeakFrameworkError WeakFrameworkError::fileMissing(const std::string& path) {
  return {Kind::fileMissing, "Attempting to load a file at path '" + path + "', but it does not exist"};
}
WeakFrameworkError WeakFrameworkError::bundleLoadFailed(const std::string& path) {
  return {Kind::bundleLoadFailed, "Failed to load the bundle for path " + path};
}
WeakFrameworkError WeakFrameworkError::bundleUnavailable(const std::string& className) {
  return {Kind::bundleUnavailable, "Could not obtain Framework bundle for class named " + className};
}
WeakFrameworkError WeakFrameworkError::loadedFromWrongDirectory(const std::string& f, const std::string& bundlePath,
                                                                const std::string& basePath) {
  return {Kind::loadedFromWrongDirectory, "Expected Framework " + f + " to be loaded for Developer Directory at path " +
                                              basePath + ", but was loaded from " + bundlePath};
}
WeakFrameworkError WeakFrameworkError::symbolMissing(const std::string& symbol) {
  return {Kind::symbolMissing, "Could not find symbol " + symbol};
}
WeakFrameworkError WeakFrameworkError::executableUnavailable(const std::string& bundlePath, const std::string& reason) {
  return {Kind::executableUnavailable, "Could not open the executable of bundle " + bundlePath + ": " + reason};
}

namespace {

// A trailing slash uses up one step, because the parent of "/a/b/" is "/a/b". At the root further
// steps change nothing, so a large count is harmless.
std::string dropLastComponents(const std::string& path, int count) {
  fs::path p(path);
  for (int i = 0; i < count; ++i) p = p.parent_path();
  return p.string();
}

class DynamicLoaderPlatform final : public FrameworkPlatform {
 public:
  bool classExists(const std::string& className) override {
    return ::dlsym(RTLD_DEFAULT, className.c_str()) != nullptr;
  }
  // Asks dladdr which library file holds the symbol, then climbs from that file to the nearest
  // ".framework" directory. For "/X/A.framework/Versions/A/A" it passes "A" and "Versions" and
  // returns "/X/A.framework"; with nested frameworks the innermost one wins.
  std::optional<std::string> bundlePathForClass(const std::string& className) override {
    void* symbol = ::dlsym(RTLD_DEFAULT, className.c_str());
    Dl_info info{};
    // dladdr signals failure with 0, unlike most C calls, so 0 is the error case here.
    if (!symbol || ::dladdr(symbol, &info) == 0 || !info.dli_fname) return std::nullopt;
    // The framework directory that holds the library, else the library's own directory.
    for (fs::path p = fs::path(info.dli_fname).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (p.extension() == ".framework") return p.string();
    }
    return fs::path(info.dli_fname).parent_path().string();
  }
  bool bundleExists(const std::string& path) override { return PlatformBundle::open(path).has_value(); }
  // A missing bundle and a bundle without an executable give the same error. The handle is not
  // kept, so nothing here can unload the code again.
  void loadBundle(const std::string& path) override {
    auto bundle = PlatformBundle::open(path);
    auto executable = bundle ? bundle->executablePath() : std::nullopt;
    if (!executable) throw DynamicLoaderError("The bundle at " + path + " has no executable");
    // RTLD_GLOBAL makes the new symbols visible to the RTLD_DEFAULT lookups in classExists, on
    // which the check after loading depends. RTLD_NOW makes unresolved functions fail here rather
    // than at their first call.
    if (!::dlopen(executable->c_str(), RTLD_NOW | RTLD_GLOBAL)) {
      const char* reason = ::dlerror();
      throw DynamicLoaderError(reason ? reason : "dlopen failed for " + *executable);
    }
  }
  // Goes by the effective user, so a process started through sudo counts as root. A user without
  // an account entry yields an empty name.
  std::string userName() override {
    auto entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? entry->pw_name : "";
  }
};

}  // namespace

// One instance serves every caller that keeps the default platform; it has no state of its own, so
// sharing it needs no lock.
std::shared_ptr<FrameworkPlatform> dynamicLoaderPlatform() {
  static auto platform = std::make_shared<DynamicLoaderPlatform>();
  return platform;
}

// name_ is declared before basePath_ and so is initialised first; the stem must be read before
// path is moved away. "/P/CoreSimulator.framework" gives the name "CoreSimulator".
WeakFramework::WeakFramework(std::string path, std::vector<std::string> requiredClassNames, bool rootPermitted,
                             std::shared_ptr<FrameworkPlatform> platform)
    : name_(fs::path(path).stem().string()),
      basePath_(std::move(path)),
      requiredClassNames_(std::move(requiredClassNames)),
      rootPermitted_(rootPermitted),
      platform_(std::move(platform)) {}

// Keeps the developer directory itself as basePath_, since verifyDirectory derives the accepted
// location from it. rootPermitted_ stays at its default of false.
WeakFramework WeakFramework::xcodeFramework(const std::string& developerDirectory, const std::string& relativePath,
                                            std::vector<std::string> requiredClassNames,
                                            std::shared_ptr<FrameworkPlatform> platform) {
  WeakFramework framework;
  framework.basePath_ = developerDirectory;
  framework.relativePath_ = relativePath;
  framework.name_ = (fs::path(developerDirectory) / relativePath).stem().string();
  framework.requiredClassNames_ = std::move(requiredClassNames);
  framework.platform_ = std::move(platform);
  return framework;
}

WeakFramework WeakFramework::xcodeFramework(const std::string& relativePath,
                                            std::vector<std::string> requiredClassNames,
                                            std::shared_ptr<FrameworkPlatform> platform) {
  // The developer directory is looked up when the object is made, not when it is loaded, so a
  // later change of directory does not reach it.
  return xcodeFramework(XcodeConfiguration::developerDirectory(), relativePath, std::move(requiredClassNames),
                        std::move(platform));
}

WeakFramework WeakFramework::coreSimulator() {
  return WeakFramework("/Library/Developer/PrivateFrameworks/CoreSimulator.framework", {"SimDevice"}, false);
}

// Accepts a class when its bundle path starts with the base path less two components. A base of
// "/Applications/Xcode.app/Contents/Developer" thus accepts bundles below
// "/Applications/Xcode.app", which also covers frameworks outside the developer directory but
// inside the same application.
void WeakFramework::verifyDirectory(const std::string& className, const LoggerPtr& logger) const {
  if (!platform_->classExists(className)) throw WeakFrameworkError::bundleUnavailable(className);
  std::string prefix = dropLastComponents(basePath_, 2);
  auto bundlePath = platform_->bundlePathForClass(className);
  if (!bundlePath) throw WeakFrameworkError::bundleUnavailable(className);
  if (bundlePath->starts_with(prefix)) {
    logDebug(logger, name_ + ": " + className + " has correct path of " + prefix);
    return;
  }
  throw WeakFrameworkError::loadedFromWrongDirectory(lastPathComponent(*bundlePath), *bundlePath, basePath_);
}

void WeakFramework::load(const LoggerPtr& logger) const {
  auto firstMissing = [this]() -> std::optional<std::string> {
    for (const auto& c : requiredClassNames_) {
      if (!platform_->classExists(c)) return c;
    }
    return std::nullopt;
  };
  // Without required classes nothing can prove an earlier load, so such a framework goes through
  // the full load on every call. Classes already present are still verified, as another copy may
  // have supplied them. This path comes before the root check, so root may use what is already
  // loaded.
  if (!requiredClassNames_.empty() && !firstMissing()) {
    logDebug(logger, name_ + ": Already loaded, skipping");
    for (const auto& c : requiredClassNames_) verifyDirectory(c, logger);
    return;
  }
  if (platform_->userName() == "root" && !rootPermitted_) throw WeakFrameworkError::rootUserForbidden(relativePath_);
  // Normalising turns "/D/../F/A.framework/" into "/F/A.framework/", and the next line drops the
  // slash that normalising keeps.
  std::string path =
      (relativePath_.empty() ? fs::path(basePath_) : fs::path(basePath_) / relativePath_).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be examined is reported as missing
  // too.
  if (!fs::exists(path, error)) throw WeakFrameworkError::fileMissing(path);
  if (!platform_->bundleExists(path)) throw WeakFrameworkError::bundleLoadFailed(path);
  logDebug(logger, name_ + ": Loading from " + path + " ");
  platform_->loadBundle(path);
  logDebug(logger, name_ + ": Successfully loaded");
  // A successful dlopen does not prove that the expected classes exist, so they are looked up
  // again before their directories are checked.
  if (auto missing = firstMissing()) throw WeakFrameworkError::missingRequiredClass(*missing, name_);
  for (const auto& c : requiredClassNames_) verifyDirectory(c, logger);
}

void* symbolFromHandle(void* handle, const std::string& name) {
  void* symbol = symbolFromHandleIfPresent(handle, name);
  if (!symbol) throw WeakFrameworkError::symbolMissing(name);
  return symbol;
}

// The null check matters where RTLD_DEFAULT is itself a null pointer: dlsym would then search the
// whole process instead of one library.
void* symbolFromHandleIfPresent(void* handle, const std::string& name) {
  if (!handle) return nullptr;
  return ::dlsym(handle, name.c_str());
}

// The caller owns the returned handle. Lazy binding leaves function references unresolved until
// they are first called, so a missing function need not show up here.
void* dlopenExecutablePath(const std::string& bundlePath) {
  auto bundle = PlatformBundle::open(bundlePath);
  auto executable = bundle ? bundle->executablePath() : std::nullopt;
  if (!executable) throw WeakFrameworkError::executableUnavailable(bundlePath, "no executable");
  void* handle = ::dlopen(executable->c_str(), RTLD_LAZY);
  if (!handle) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* reason = ::dlerror();
    throw WeakFrameworkError::executableUnavailable(bundlePath, reason ? reason : "dlopen failed");
  }
  return handle;
}

// Waits while a load is in progress, because loadPrivateFrameworks holds the same mutex
// throughout.
bool FrameworkLoader::hasLoadedFrameworks() const {
  std::lock_guard guard(lock_);
  return loaded_;
}

void FrameworkLoader::loadPrivateFrameworks(const LoggerPtr& logger) {
  std::lock_guard guard(lock_);
  if (loaded_) return;
  // An exception leaves loaded_ false, so the next call starts again from the first framework;
  // those whose required classes are present then take the short path in load. The mutex is not
  // recursive, so nothing called from here may come back to this loader.
  for (const auto& framework : frameworks_) framework.load(logger);
  if (logger) {
    std::vector<std::string> names;
    for (const auto& framework : frameworks_) names.push_back(lastPathComponent(framework.name()));
    logger->debug()->log("Loaded All Private Frameworks " + CollectionInformation::oneLineDescription(names));
  }
  loaded_ = true;
}

}  // namespace QZControlCore

/*
 * Builds the loaders that bring the private simulator frameworks into the process. Each function
 * returns a reference to its own static loader, tied to the shared platform registry. Nothing here
 * calls loadPrivateFrameworks, so a caller does that on the returned loader before using the
 * framework's classes.
 */
#include "QZSimulatorControl/access/SimulatorControlFrameworkLoader.hpp"

#include <filesystem>

#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "platform/Registry.hpp"

namespace QZSimulatorControl::SimulatorControlFrameworkLoader {

using QZControlCore::FrameworkLoader;
using QZControlCore::WeakFramework;

namespace {
constexpr const char* loaderName = "QZSimulatorControl";
}

FrameworkLoader& essentialFrameworks() {
  static FrameworkLoader loader = [] {
    auto registry = simplat::Registry::shared();
    return FrameworkLoader(
        loaderName, {WeakFramework(registry->frameworkHostPath("CoreSimulator"), {"SimDevice"}, false, registry)});
  }();
  return loader;
}

FrameworkLoader& xcodeFrameworks() {
  static FrameworkLoader loader = [] {
    auto registry = simplat::Registry::shared();
    auto developer = QZControlCore::XcodeConfiguration::developerDirectory();
    std::error_code error;
    // The error_code overload keeps exists() from throwing, so a path that can't be examined
    // counts as absent and selects the PrivateFrameworks location. With developer =
    // /X/Contents/Developer the path tested is
    // /X/Contents/SharedFrameworks/SimulatorKit.framework. The choice is made once, when the
    // static is initialised.
    bool shared = std::filesystem::exists(developer + "/../SharedFrameworks/SimulatorKit.framework", error);
    return FrameworkLoader(loaderName,
                           {WeakFramework::xcodeFramework(developer,
                                                          shared ? "../SharedFrameworks/SimulatorKit.framework"
                                                                 : "Library/PrivateFrameworks/SimulatorKit.framework",
                                                          {}, registry)});
  }();
  return loader;
}

FrameworkLoader& accessibilityFrameworks() {
  static FrameworkLoader loader = [] {
    auto registry = simplat::Registry::shared();
    return FrameworkLoader(loaderName, {WeakFramework(registry->frameworkHostPath("AccessibilityPlatformTranslation"),
                                                      {"AXPTranslationObject"}, false, registry)});
  }();
  return loader;
}

}  // namespace QZSimulatorControl::SimulatorControlFrameworkLoader

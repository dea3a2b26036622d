// The private accessibility frameworks in the guest's framework and class
// registries (Frameworks.hpp): their catalogue rows (the frameworks, their
// classes with the type encodings of their methods, their symbols) and the
// lookups the accessibility runtime makes through the registry, so the
// device's guest faults take away exactly what they name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Venmoor/platform/Frameworks.hpp"

namespace VenmoorPlatform::AXRegistry {

inline constexpr const char* axRuntimePath = "/System/Library/PrivateFrameworks/AXRuntime.framework/AXRuntime";
inline constexpr const char* automationSupportPath =
    "/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework/XCTAutomationSupport";
inline constexpr const char* utilitiesPath =
    "/System/Library/PrivateFrameworks/AccessibilityUtilities.framework/AccessibilityUtilities";
inline constexpr const char* translationPath =
    "/System/Library/PrivateFrameworks/AccessibilityPlatformTranslation.framework/AccessibilityPlatformTranslation";
inline constexpr const char* runningBoardPath =
    "/System/Library/PrivateFrameworks/RunningBoardServices.framework/RunningBoardServices";
inline constexpr const char* libAccessibilityPath = "/usr/lib/libAccessibility.dylib";

/// dlopen by path: false when the framework is missing.
bool openFramework(const std::string& path);
bool hasClass(const std::string& name);
/// Whether the class (or its instances) answers the selector.
bool respondsTo(const std::string& className, const std::string& selector, bool classMethod);
/// The method's type encoding; nothing when the method is missing.
std::optional<std::string> typeEncoding(const std::string& className, const std::string& selector, bool classMethod);
/// dlsym among the loaded images.
bool hasSymbol(const std::string& name);

/// The catalogue rows of the accessibility frameworks.
std::vector<FrameworkModule> modules();
std::vector<ClassDescription> classes();

}  // namespace VenmoorPlatform::AXRegistry

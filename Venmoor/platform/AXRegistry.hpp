// What the device's private accessibility frameworks hold, by name: the
// frameworks (by absolute path), their classes with the type encodings of
// their methods, and their exported symbols. Faults remove entries: the
// device's data/simplat/guest-faults.json lists "missing_frameworks"
// (paths), "missing_classes", "missing_selectors" ("+[Class sel]" or
// "-[Class sel]") and "missing_symbols"; it is read on every lookup. A class
// or symbol of a missing framework is missing too.
#pragma once

#include <optional>
#include <string>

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

}  // namespace VenmoorPlatform::AXRegistry

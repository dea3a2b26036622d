// The three groups of private frameworks the simulator libraries load before
// touching platform classes. Each loader is made on first use and loads once
// per process; the frameworks are opened through the platform's registry.
#pragma once

#include "QZControlCore/runtime/WeakFramework.hpp"

namespace QZSimulatorControl::SimulatorControlFrameworkLoader {

/// CoreSimulator; requires the class "SimDevice".
QZControlCore::FrameworkLoader& essentialFrameworks();
/// SimulatorKit from the developer directory.
QZControlCore::FrameworkLoader& xcodeFrameworks();
/// AccessibilityPlatformTranslation; requires "AXPTranslationObject".
QZControlCore::FrameworkLoader& accessibilityFrameworks();

}  // namespace QZSimulatorControl::SimulatorControlFrameworkLoader

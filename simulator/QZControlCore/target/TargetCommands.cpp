/*
 * Accepts raw launch-mode numbers 0 to 2 and describes a launch configuration, so a missing bundle
 * name prints as "((null))".
 */
#include "QZControlCore/target/TargetCommands.hpp"

namespace QZControlCore {

std::optional<ApplicationLaunchMode> applicationLaunchMode(std::uint64_t rawValue) {
  if (rawValue > 2) return std::nullopt;
  return static_cast<ApplicationLaunchMode>(rawValue);
}

std::string ApplicationLaunchConfiguration::description() const {
  return "App Launch " + bundleID + " (" + bundleName.value_or("(null)") + ")";
}

}  // namespace QZControlCore

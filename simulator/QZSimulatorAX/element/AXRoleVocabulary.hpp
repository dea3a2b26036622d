// Names of accessibility roles: the UI-test element types by number, the
// roles a user can act on, readable class names from mangled ones, and the
// trait names of a trait mask.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace QZSimulatorAX {

namespace AXRoleVocabulary {
/// The element type named by 0 to 82 ("Any", "Other", "Application", …).
std::optional<std::string> elementTypeName(std::int64_t number);
/// The 20 type names a user can act on.
const std::set<std::string>& interactableRoles();
/// The host's standard description of a role ("AXButton" → "button"),
/// refined by the subrole where it has one ("AXCheckBox" with "AXSwitch" →
/// "switch"); nothing for a role it does not describe.
std::optional<std::string> roleDescription(const std::string& role, const std::optional<std::string>& subrole);
}  // namespace AXRoleVocabulary

/// The readable class name of a mangled one ("_Tt…"); other text unchanged.
std::string demangle(std::string_view name);

/// The names of the set bits of a trait mask: ["None"] for 0, "Unknown" at
/// the end for bits without a name.
std::vector<std::string> AXExtractTraits(std::uint64_t mask);

}  // namespace QZSimulatorAX

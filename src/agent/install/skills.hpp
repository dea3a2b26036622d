// The "plaxon" skill: plaxon/SKILL.md in the skills directory of every
// installed agent that names one. Agents sharing a skills directory share
// one file. Removal takes out only what the installer wrote and leaves the
// directory when the user keeps files of their own in it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "agent/install/result.hpp"
#include "agent/manifest/catalog.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::agent {

using PresentSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view kSkillFile = "SKILL.md";

std::vector<InstallResult> install_skills(const std::vector<const AgentEntry*>& selected, const PresentSet& present,
                                          protocol::Reporter reporter, const InstallContext& context);
/// Every agent of the catalogue; only failures give results.
std::vector<InstallResult> remove_skills(const AgentCatalog& catalog, const InstallContext& context);

}  // namespace plaxon::agent

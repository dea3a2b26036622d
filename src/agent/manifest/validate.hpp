// Checks a manifest as read and turns it into a catalogue entry. Rules run
// in a fixed order and the first that fails gives the one message; every
// message but "agent id is empty" begins with the manifest's id and ": ".
#pragma once

#include <expected>
#include <string>

#include "agent/manifest/entry.hpp"
#include "agent/manifest/manifest.hpp"

namespace plaxon::agent {

/// Pure: reads nothing but its argument.
std::expected<AgentEntry, std::string> validate_agent_manifest(const AgentManifest& manifest);

}  // namespace plaxon::agent

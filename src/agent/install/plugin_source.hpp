// The source of the status plugins generated for agents that load code:
// an OpenCode plugin (Bun), a Pi extension and an Amp plugin. Each begins
// with two comment lines, the second carrying the socket marker by which
// the installer knows its own files. Every literal taken from the manifest
// or the client path goes in through script_string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/manifest/entry.hpp"

namespace plaxon::agent {

/// The plugin text for the hooks' dialect; none for dialects without one.
std::optional<std::string> plugin_source(const AgentHooks& hooks, std::string_view cli);

}  // namespace plaxon::agent

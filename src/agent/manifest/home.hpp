// Where the user's agent manifests live: the home directory, the release
// channel suffix, and the manifest directory built from both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace plaxon::agent {

/// HOME when set and non-empty, else the password database's home of the
/// real user, else none.
std::optional<std::filesystem::path> home_dir();

/// "" for the default channel, else "-" and PLAXON_CHANNEL as written
/// (trimmed). Blank, "release" or a value with characters other than
/// letters, digits and "-" mean the default channel.
std::string release_channel();

/// home/.plaxon<suffix>/config/agents.
std::filesystem::path manifest_dir(const std::filesystem::path& home, std::string_view channel_suffix);

}  // namespace plaxon::agent

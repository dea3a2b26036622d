// The host id kept in the state directory, and the adoption of state files
// left in the socket's directory by older daemons.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::paths {

/// Reads a host id ("h_" and 32 hexadecimal digits, white space around it
/// ignored). Errors: "reading host id {}", "invalid host id in {}".
Result<std::string> read_host_id(const std::filesystem::path& path);

/// The host id of this user, created on first use from 16 random bytes
/// (lower-case hex) in a file created exclusively with mode 0600; a second
/// creator reads the first one's id. A corrupt file is never replaced.
/// Errors of the creation: "creating host id {}", "writing host id {}",
/// "syncing host id {}" with the cause.
Result<std::string> ensure_host_id(const Environment& env = Environment::current());

/// Moves the file `name` from the socket's directory into the state directory
/// when the state directory lacks it (copy to a private temporary, hard-link
/// it to the target, remove the source). Never fails its caller: a file that
/// cannot be moved stays where it is.
void adopt_state_file(std::string_view name, const Environment& env = Environment::current());

}  // namespace plaxon::paths

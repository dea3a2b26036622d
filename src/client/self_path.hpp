// Where this program lies: the path it was started under and the
// executable the system reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace plaxon::client {

/// Keeps argv[0] for the lookups below; called once at start.
void remember_argv0(std::string argv0);

/// argv[0] made absolute when it holds a '/', else none.
std::optional<std::filesystem::path> invoked_path();

/// The executable the system reports (/proc/self/exe), resolved.
std::optional<std::filesystem::path> executable_path();

/// The daemon executable the client should start: `PLAXOND_BIN` when set and
/// not empty; this executable when its file name starts with "plaxond"; else
/// "plaxond" beside the path it was started under or beside the resolved
/// executable. Error: "no plaxond beside {} or in the running app".
Result<std::filesystem::path> locate_daemon_binary();

}  // namespace plaxon::client

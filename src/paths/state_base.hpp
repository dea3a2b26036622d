// Internal: the platform's directory that holds "plaxon{suffix}".
#pragma once

#include <filesystem>
#include <string>

#include "paths/environment.hpp"

namespace plaxon::paths {

namespace fs = std::filesystem;

fs::path state_base(const Environment& env, const std::string& home);

// The platform's directory that holds the log's "plaxon{suffix}".
fs::path log_base(const Environment& env, const std::string& home);

}  // namespace plaxon::paths

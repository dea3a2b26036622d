// The product version the daemon reports (hello, --version, the log banner)
// and the host description of its hello.
#pragma once

#include <string>
#include <string_view>

#include "version/version.hpp"

namespace plaxon::daemon {

inline constexpr std::string_view kProductVersion = version::kProductVersion;

/// "plaxond/{version} {os}-{arch}", for example "plaxond/0.1.0+1 linux-x86_64".
std::string host_description();

}  // namespace plaxon::daemon

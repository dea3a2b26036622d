// Locating the client program installed beside the running daemon.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace plaxon::paths {

/// "plaxon" in the directory of the running program, when that is an existing
/// regular file (symbolic links followed). The running program is `argv0`
/// when it is absolute, else the executable the system reports
/// (/proc/self/exe); none when neither is known or it has no parent.
std::optional<std::filesystem::path> locate_product_binaries(std::string_view argv0);

}  // namespace plaxon::paths

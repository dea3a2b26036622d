// Self-update: `plaxon update` fetches a release for this machine from the
// download base, checks every program against the release's SHA256SUMS,
// moves them beside the running client in one rename each, and has the new
// client hand the running daemon over. Nothing in the client's directory
// changes before every download has passed its checksum.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "paths/environment.hpp"

namespace plaxon::client {

/// `PLAXON_DOWNLOAD_BASE` when set and not empty, else the built-in base;
/// trailing '/' removed. Only https is accepted, except that an overriding
/// base may name a file:// directory or an http server on loopback (tests).
Result<std::string> download_base(const paths::Environment& env = paths::Environment::current());

/// A download that connects to nothing, or receives nothing, for this long
/// is given up; one that keeps receiving runs as long as it takes.
inline constexpr std::chrono::seconds kDownloadStall{15};

/// curl when `PATH` holds one, else wget; "-" as destination means standard
/// output. Redirects keep the URL's scheme (curl) or are not followed (wget).
/// Either gives up after kDownloadStall without a connection or a byte.
std::vector<std::string> download_command(std::string_view url, std::optional<std::string> destination,
                                          const paths::Environment& env = paths::Environment::current());

/// File name to lower-case digest; leading '*' of names dropped; the last
/// line for a name wins.
std::map<std::string, std::string> parse_sums(std::string_view text);

/// SHA-256 of a file as 64 lower-case hex digits. Error: "opening {}".
Result<std::string> file_sha256(const std::filesystem::path& path);

/// The `update` verb; prints to standard output.
Status run_update(const UpdateArgs& args);

}  // namespace plaxon::client

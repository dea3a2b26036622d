// The client repair marker: one small file per remote host under the state
// directory's "client-repair", recording a failed client install so later
// deploys back off before copying the client again. Nothing here ever fails
// a deploy: file errors are ignored and an unreadable marker is no marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paths/environment.hpp"

namespace plaxon::client {

struct RepairMarker {
  std::string version;
  std::uint32_t attempts = 0;
  std::uint64_t next_try = 0;  ///< Unix seconds
  friend bool operator==(const RepairMarker&, const RepairMarker&) = default;
};

/// The host text with every byte other than an ASCII letter, digit, '-', '.'
/// or '_' replaced by '_' (one per character, also outside ASCII). The keys
/// "." and ".." would name directories, so they become "_" and "__".
std::string repair_host_key(std::string_view host);

/// "client-repair"/<key> in the state directory; none for an empty key or
/// when the state directory cannot be determined.
std::optional<std::filesystem::path> repair_marker_path(std::string_view host,
                                                        const paths::Environment& env = paths::Environment::current());

/// The file's one line: version, attempts and next try, single spaces.
std::string format_repair_marker(const RepairMarker& marker);
std::optional<RepairMarker> parse_repair_marker(std::string_view content);
std::optional<RepairMarker> read_repair_marker(const std::filesystem::path& path);

/// 60 s doubled per earlier failure, at most 21600 s.
std::uint64_t repair_delay(std::uint32_t attempts);

/// Counts one more failure of `version`, stores the marker (errors ignored)
/// and returns the delay until the next try.
std::uint64_t record_client_failure(const std::optional<std::filesystem::path>& path, std::string_view version,
                                    std::uint64_t now);
void remove_repair_marker(const std::optional<std::filesystem::path>& path);

/// Seconds to wait before trying the client of `version` again; none means
/// try now.
std::optional<std::uint64_t> repair_wait(const std::optional<RepairMarker>& marker, std::string_view version,
                                         std::uint64_t now);

/// "shortly", "a minute", "{} minutes" or "{} hours".
std::string format_retry_delay(std::uint64_t seconds);

}  // namespace plaxon::client

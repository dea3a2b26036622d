// File operations of the agent installers. Files in agents' configuration
// homes are written through a sibling named after the target with
// ".plaxon-tmp" appended (created fresh, never through a link), flushed,
// given mode 0644 (0755 for hook scripts) and renamed over the target. A
// file is removed only when its text carries the installer's own marks.
// Paths given here are already resolved (paths.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/manifest/log.hpp"

namespace plaxon::agent {

/// Nothing, or the message that becomes a result's detail or a log line.
using WriteOutcome = std::expected<void, std::string>;

inline constexpr std::string_view kTempSuffix = ".plaxon-tmp";

/// Writes "plaxond: agent install <message>\n" to standard error.
void log_install_line(std::string_view message);

/// The whole file as UTF-8; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

/// Something exists at the path (links followed) that read_text_file
/// cannot read: unreadable, or not UTF-8. Such a file is never replaced.
bool exists_unreadable(const std::filesystem::path& path);

/// Creates missing parents, writes the temporary sibling (an old one is
/// unlinked first, the new one created exclusively without following
/// links), flushes it, sets 0755 or 0644 and renames it over `path`.
WriteOutcome write_file_atomic(const std::filesystem::path& path, std::string_view content, bool executable);

/// Writes only when the file still holds `earlier` (none: still nothing
/// there):
/// "{} changed underneath the merge — not writing" otherwise.
WriteOutcome write_if_unchanged(const std::filesystem::path& path, std::string_view content,
                                const std::optional<std::string>& earlier);

/// Removes the file when its text is the installer's own.
void remove_own_file(const std::filesystem::path& path, const LogSink& log);
/// Removes the path when it exists (a dangling link counts as absent).
void remove_file_logged(const std::filesystem::path& path, const LogSink& log);

}  // namespace plaxon::agent

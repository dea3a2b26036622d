// File operations of the agent installers. Files in agents' configuration
// homes are written atomically (a fresh temporary of a name of its own,
// never through a link, flushed, renamed over the target), with mode 0644
// (0755 for hook scripts), one write at a time. A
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

/// The fixed temporary name earlier installers used; a leftover goes once
/// its file is written.
inline constexpr std::string_view kTempSuffix = ".plaxon-tmp";

/// Writes "plaxond: agent install <message>\n" to standard error.
void log_install_line(std::string_view message);

/// The whole file as UTF-8; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

/// Something exists at the path (links followed) that read_text_file
/// cannot read: unreadable, or not UTF-8. Such a file is never replaced.
bool exists_unreadable(const std::filesystem::path& path);

/// Creates missing parents and replaces `path` with `content` (0755 or
/// 0644), after any write in progress. Errors: "could not create {}: {}",
/// "could not write {}: {}", "could not set the mode on {}: {}".
WriteOutcome write_file_atomic(const std::filesystem::path& path, std::string_view content, bool executable);

/// Writes only when the file still holds `earlier` (none: still nothing
/// there), checked and written with no other write in between:
/// "{} changed underneath the merge — not writing" otherwise.
WriteOutcome write_if_unchanged(const std::filesystem::path& path, std::string_view content,
                                const std::optional<std::string>& earlier);

/// Removes the file when its text is the installer's own.
void remove_own_file(const std::filesystem::path& path, const LogSink& log);
/// Removes the path when it exists (a dangling link counts as absent).
void remove_file_logged(const std::filesystem::path& path, const LogSink& log);

}  // namespace plaxon::agent

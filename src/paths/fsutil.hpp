// File helpers for state files: atomic replacement and private directories.
// Conventions: private files are 0600 in 0700 directories, and a write never
// follows a symbolic link (the temporary is created with O_EXCL|O_NOFOLLOW and
// rename replaces a link at the target instead of writing through it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::paths {

/// The context of a write whose change of mode failed.
inline constexpr std::string_view kSettingTheMode = "setting the mode";

/// Replaces `path` with `bytes`: writes a temporary sibling created
/// exclusively with `mode`, fsyncs it, renames it over `path` and fsyncs the
/// directory. On failure the old content stays and the temporary is removed.
/// Error: "writing {}" with the cause; a failed change of mode carries
/// kSettingTheMode among its contexts.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

/// write_file_atomic without waiting for the disk: the temporary is renamed
/// over `path` unsynced. A process that dies once it has returned leaves the
/// new content in place; sync_file(path) makes it last a power cut.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

/// Waits until the content of `path` and its name in the directory are on
/// the disk. Error: "syncing {}" with the cause.
Status sync_file(const std::filesystem::path& path);

/// Creates `path` holding `bytes` unless something is there already: the
/// temporary is written as write_file_atomic writes it, then linked to
/// `path` (never replacing it) and removed, and the directory is fsynced.
/// Error: "writing {}" with the cause, EEXIST when `path` exists.
Status write_file_exclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

/// Removes the temporaries that the two writes above leave when they are
/// cut short (".NAME.tmp.PID.N" in `dir`) for each of `names`. Only for
/// files whose one writer is the caller.
void remove_stale_temporaries(const std::filesystem::path& dir, std::initializer_list<std::string_view> names);

/// Creates `path` and its missing parents; each directory created here gets
/// exactly `mode`. Existing directories are left as they are.
Status make_dirs(const std::filesystem::path& path, mode_t mode);

/// Accepts `path` only when it is a real directory (not a symbolic link)
/// owned by `uid` with mode 0700; a wider mode is narrowed to 0700 when
/// `narrow_mode` is set, refused otherwise.
Status check_owned_dir(const std::filesystem::path& path, uid_t uid, bool narrow_mode);

/// Makes `path` a private directory: created 0700 (with missing parents)
/// when absent; an existing one must be a real directory, not a symbolic
/// link, owned by this user, and is narrowed to 0700 when it is wider.
Status ensure_private_dir(const std::filesystem::path& path);

}  // namespace plaxon::paths

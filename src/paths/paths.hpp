// Where the daemon and the client find their files: the runtime directory and
// the daemon socket in it, the per-user state directory and its fixed file
// names. Every call recomputes its answer from the environment it is given
// (the process environment by default) and the release channel; nothing is
// cached. Host id and state-file adoption: host_id.hpp; atomic file writes and
// private directories: fsutil.hpp.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::paths {

namespace fs = std::filesystem;

// Files of the state directory.
inline constexpr std::string_view kHostIdFile = "host.id";
inline constexpr std::string_view kPairTokenFile = "pair.token";
inline constexpr std::string_view kWssBindFile = "wss.bind";
inline constexpr std::string_view kWssOriginFile = "wss.origin";
inline constexpr std::string_view kTombstonesFile = "tombstones.json";
inline constexpr std::string_view kRosterFile = "roster.json";
inline constexpr std::string_view kViewFile = "view.json";
inline constexpr std::string_view kAdoptLockFile = ".adopt.lock";
inline constexpr std::string_view kLogFile = "plaxond.log";
inline constexpr std::string_view kBinDir = "bin";
// Files of the socket's directory.
inline constexpr std::string_view kSocketFile = "plaxond.sock";
inline constexpr std::string_view kServeLockFile = "plaxond.lock";
inline constexpr std::string_view kScratchDir = "scratch";
inline constexpr std::string_view kShellIntegrationDir = "shell-integration";

/// `text` trimmed of ASCII white space and, with `lower`, lower-cased (full
/// Unicode); none when it is not valid UTF-8 or holds anything but letters,
/// digits and "-".
std::optional<std::string> channel_name(std::string_view text, bool lower);

/// The release channel's suffix: "" for the default channel, else "-" and the
/// trimmed `PLAXON_CHANNEL`, lower-cased under the macOS rules (blank,
/// "release", or holding anything but letters, digits and "-" mean the
/// default channel).
std::string channel_suffix(const Environment& env = Environment::current());

/// True when `PLAXOND_SOCK` is present and not empty.
bool socket_path_override(const Environment& env = Environment::current());

/// `PLAXOND_SOCK` when set, else runtime_dir()/"plaxond.sock".
fs::path socket_path(const Environment& env = Environment::current());

/// `XDG_RUNTIME_DIR`/"plaxond{suffix}" when that variable is present (even
/// empty), else `TMPDIR` (or "/tmp")/"plaxond-{uid}{suffix}". Never created.
fs::path runtime_dir(const Environment& env = Environment::current(), uid_t uid = getuid());

/// The parent of socket_path(), "." when it has none.
fs::path socket_dir(const Environment& env = Environment::current());

/// Where the state directory is, without creating it: the socket's directory
/// when the socket is overridden or `HOME` is absent; else
/// (`XDG_STATE_HOME` or `HOME`/.local/state)/"plaxon{suffix}" (on macOS
/// `HOME`/Library/Application Support/"plaxon{suffix}").
fs::path state_dir_location(const Environment& env = Environment::current());

/// state_dir_location(), created with missing parents (each 0700) when it
/// does not exist and it is not the socket's directory. An existing path is
/// used as it is. Error: "creating state dir {}".
Result<fs::path> state_dir(const Environment& env = Environment::current());

/// state_dir() joined with `name`; fails exactly when state_dir() fails.
Result<fs::path> state_file(std::string_view name, const Environment& env = Environment::current());
Result<fs::path> host_id_path(const Environment& env = Environment::current());
Result<fs::path> pair_token_path(const Environment& env = Environment::current());
Result<fs::path> wss_origin_path(const Environment& env = Environment::current());

/// `PLAXOND_LOG` when set and not empty, else "plaxond.log" in
/// state_dir_location() (on macOS `HOME`/Library/Logs/"plaxon{suffix}");
/// not created here.
fs::path log_path(const Environment& env = Environment::current());

/// Makes sure the directory the socket is bound in exists before anything is
/// bound there. With `PLAXOND_SOCK` it is the socket's directory, created with
/// missing parents (0700) and otherwise taken as the user chose it. Without,
/// it is runtime_dir(), created 0700 with missing parents, and accepted only
/// when it is a real directory (not a symbolic link) owned by `uid` with mode
/// 0700. Errors: "creating runtime dir {}" with the cause, or the failed check.
Result<fs::path> ensure_runtime_dir(const Environment& env = Environment::current(), uid_t uid = getuid());

}  // namespace plaxon::paths

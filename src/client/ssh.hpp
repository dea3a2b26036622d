// The transport to other machines: the system's ssh and scp with batch
// options and a shared master connection per host. Every value that goes
// into a remote shell line is quoted (a leading "$HOME/" or "~/" stays bare
// for the remote shell); a host that begins with '-' never reaches either
// program. The `-H` re-run of a whole command line lives in rerun.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::client {

struct SshOutput {
  std::string out;  ///< standard output, invalid UTF-8 replaced
  std::string err;  ///< standard error, the same
  int code = 0;     ///< exit code; 1 when a signal ended it
};

/// The error of ssh's or scp's own failure (exit 255): its message() is the
/// last non-empty line of standard error, or "no output"; its root cause is
/// "unreachable", which is_unreachable() recognises under any context.
Error unreachable_error(std::string message);
/// The error, or one of its causes, came from unreachable_error.
bool is_unreachable(const Error& error);

/// "-o ServerAliveInterval=15 -o ControlMaster=auto -o ControlPersist=10m",
/// then "-o ControlPath=$HOME/.plaxon/ssh/%C" unless
/// `PLAXOND_SSH_KEEP_CONTROLPATH` is set. The control directory is created
/// 0700 (an existing one is narrowed to 0700); when that fails the option is
/// left out.
std::vector<std::string> ssh_session_options(const paths::Environment& env = paths::Environment::current());

/// "-o BatchMode=yes -o ConnectTimeout=10" and the session options.
std::vector<std::string> ssh_batch_options(const paths::Environment& env = paths::Environment::current());

/// Runs `command` (one remote shell line) on `host` with the batch options.
/// Errors: "spawning ssh", the unreachable error on exit 255, the refusal of
/// a host that begins with '-'.
Result<SshOutput> run_ssh(std::string_view host, const std::string& command);

/// The remote directory of the daemon path and its form for scp (relative to
/// the remote home where the directory begins with "$HOME/" or "~/").
struct RemoteDir {
  std::string dir;
  std::string scp_dir;
};
RemoteDir remote_bin_dir(std::string_view daemon_path);

/// Creates the remote daemon directory and copies `local` there as
/// `remote_name`.
Status copy_to_remote(std::string_view host, const std::filesystem::path& local, std::string_view remote_name);

/// The target triple that `uname -sm` output names.
Result<std::string> target_triple_from_uname(std::string_view uname_output);
Result<std::string> remote_target_triple(std::string_view host);

}  // namespace plaxon::client

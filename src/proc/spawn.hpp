// The one way the daemon and the client start child processes: clone and exec
// with an exact environment, a chosen process group, the listed descriptors
// and nothing else, default signal dispositions and an empty signal mask.
// Waiting for exits on the reactor lives in exit_watch.hpp.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proc/fd.hpp"

namespace plaxon::proc {

enum class ProcessGroup {
  inherit,      ///< stay in the parent's group (a pre-exec hook may change it)
  new_group,    ///< setpgid(0, 0): the child leads a new process group
  new_session,  ///< setsid(): the child leads a new session and group
};

/// A descriptor of the parent that the child gets as `child_fd`.
struct FdMapping {
  int parent_fd = -1;
  int child_fd = -1;
};

/// Runs in the child, after the descriptors are in place and before the other
/// descriptors are closed; must be async-signal-safe and must write no memory
/// but its own stack (the child shares the parent's memory until exec).
/// Returns 0 or an errno value, which fails the spawn.
using PreExecHook = int (*)(void* arg);

struct SpawnOptions {
  /// A path, or a bare name looked up in the PATH of `env`.
  std::string program;
  /// The whole argument vector, argv[0] included; empty means { program }.
  std::vector<std::string> argv;
  /// The exact environment, "NAME=value" entries; nothing is inherited.
  std::vector<std::string> env;
  /// Working directory; the parent's when absent.
  std::optional<std::string> cwd;
  ProcessGroup group = ProcessGroup::new_group;
  /// Descriptors the child keeps; 0, 1 and 2 not listed get the null device.
  /// Every other descriptor is closed in the child.
  std::vector<FdMapping> fds;
  PreExecHook pre_exec = nullptr;
  void* pre_exec_arg = nullptr;
};

/// A started child: its process id and a pidfd on it (close-on-exec).
struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
};

/// Starts a child. Fails with the error of the step that failed in the child
/// (chdir, exec, the hook…), whose code() is the errno; the child is then
/// reaped. A child whose pidfd cannot be opened is killed and reaped.
Result<Child> spawn(const SpawnOptions& options);

/// How a child ended.
struct ExitStatus {
  std::optional<int> code;    ///< exit code when it exited
  std::optional<int> signal;  ///< signal number when a signal ended it

  /// The exit code; 128 plus the signal number; -1 otherwise.
  int as_int() const;
  static ExitStatus from_wait_status(int status);
};

/// Blocks until `pid` ends and reaps it (retries on EINTR).
Result<ExitStatus> wait_blocking(pid_t pid);

/// Sends `signal` to the process group `pgid`. A group that no longer exists
/// (ESRCH) is not an error.
Status kill_group(pid_t pgid, int signal);

/// SIGKILL to `child` and reaps it; for children that must not outlive a
/// failed set-up.
void kill_and_reap(pid_t pid);

}  // namespace plaxon::proc

// Process probes of a session: which program leads the pty's foreground
// process group, its arguments, the session child's working directory and
// repository, and whether an executable was replaced on disk. Linux reads
// /proc; every unreadable file just leaves its field absent, since a process
// may end at any moment during a probe. Blocking: run on a worker thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plaxon::session::foreground {

/// The terminal's foreground process group (TIOCGPGRP); none unless > 0.
std::optional<pid_t> foreground_pgrp(int pty_master);

struct ProcStat {
  pid_t pid = 0;
  pid_t pgrp = 0;
  bool dead = false;  // state "X", "x" or "Z"
};

/// Parses the text of "/proc/{pid}/stat" (the command name may hold ")"
/// and spaces); none when it does not parse.
std::optional<ProcStat> parse_proc_stat(pid_t pid, std::string_view text);
std::optional<ProcStat> read_proc_stat(pid_t pid);

/// True when "/proc/{pid}/cmdline" holds a byte other than NUL.
bool has_cmdline(pid_t pid);

/// The non-empty NUL-separated pieces of "/proc/{pid}/cmdline", invalid
/// UTF-8 replaced; none when unreadable or empty.
std::optional<std::vector<std::string>> read_argv(pid_t pid);

/// The nearest directory from `dir` upward holding a ".git" entry.
std::optional<std::string> repository_root(const std::filesystem::path& dir);

struct ProbeRequest {
  std::optional<pid_t> foreground_pgrp;
  pid_t child_pid = 0;
  bool want_executable = false;
  /// Read the executable of the foreground leader rather than the child.
  bool exe_of_foreground = false;
};

struct ForegroundReport {
  std::optional<pid_t> foreground_pgrp;  // the group given, if any
  std::optional<pid_t> leader;
  std::optional<std::vector<std::string>> argv;  // the leader's
  std::optional<std::string> cwd;                // the child's
  std::optional<std::string> repo_root;
  /// The executable path without a trailing " (deleted)", and the inode of
  /// the file now at that path.
  std::optional<std::string> exe_path;
  std::optional<std::uint64_t> exe_inode;
  /// The inode of the file the process actually runs ("/proc/{pid}/exe").
  std::optional<std::uint64_t> running_inode;
  bool exe_from_foreground = false;
  bool operator==(const ForegroundReport&) const = default;
};

/// The probe of the daemon's platform flavour: /proc on Linux, the
/// process-information calls on macOS.
ForegroundReport foreground_probe(const ProbeRequest& request);
ForegroundReport foreground_probe_linux(const ProbeRequest& request);
ForegroundReport foreground_probe_macos(const ProbeRequest& request);

/// macOS: the argument vector from the KERN_PROCARGS2 area (empty arguments
/// kept); none when unreadable or empty.
std::optional<std::vector<std::string>> process_argv(pid_t pid);
/// Parses a KERN_PROCARGS2 area.
std::optional<std::vector<std::string>> parse_procargs(std::string_view area);

struct ProcessStatus {
  pid_t pid = 0;
  std::uint32_t group = 0;
  bool zombie = false;
};
/// macOS: the PROC_PIDTBSDINFO record of `pid`; none unless it reads whole.
std::optional<ProcessStatus> process_status(pid_t pid);
/// macOS: the members of group `g` (proc_listpgrppids, room growing
/// fourfold from 64 ids up to 4096).
std::vector<pid_t> list_group_members(pid_t g);

/// True when the file now at the executable's path is not the one running
/// (deleted or replaced on disk).
bool executable_replaced(const ForegroundReport& report);

}  // namespace plaxon::session::foreground

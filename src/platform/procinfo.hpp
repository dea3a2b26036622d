// The macOS process-information calls the daemon makes (proc_listpgrppids,
// proc_pidinfo, proc_pidpath, sysctl with KERN_PROCARGS2), with the same
// signatures, answers and buffer layouts, filled here from /proc so that the
// callers' byte parsing runs on Linux too.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plaxon::platform {

inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int PROC_PIDVNODEPATHINFO = 9;
inline constexpr int PROC_PIDPATHINFO_MAXSIZE = 4096;
inline constexpr int CTL_KERN = 1;
inline constexpr int KERN_PROCARGS2 = 49;

// proc_bsdinfo: 136 bytes; pbi_status (u32) at 4, pbi_pid at 12, pbi_ppid
// at 16, pbi_pgid (u32) at 100.
inline constexpr std::size_t kBsdInfoSize = 136;
inline constexpr std::size_t kBsdStatusOffset = 4;
inline constexpr std::size_t kBsdPidOffset = 12;
inline constexpr std::size_t kBsdPpidOffset = 16;
inline constexpr std::size_t kBsdPgidOffset = 100;
inline constexpr unsigned kStatusRunning = 2;
inline constexpr unsigned kStatusZombie = 5;

// proc_vnodepathinfo: two vnode_info_path records (current and root
// directory) of 152 bytes of vnode_info and a 1024-byte path each.
inline constexpr std::size_t kVnodePathInfoSize = 2352;
inline constexpr std::size_t kCwdPathOffset = 152;
inline constexpr std::size_t kMaxPathLen = 1024;

/// The ids of the processes in group `pgrp`, written into `buffer` (room
/// given in bytes, 4 per id). Answers the number of members, which may be
/// more than fit; 0 when there are none.
int proc_listpgrppids(pid_t pgrp, void* buffer, int buffersize);

/// PROC_PIDTBSDINFO and PROC_PIDVNODEPATHINFO: the bytes written, or 0 when
/// the process cannot be read or the buffer is too small.
int proc_pidinfo(int pid, int flavor, unsigned long long arg, void* buffer, int buffersize);

/// The executable's path, NUL-terminated; answers its length, 0 on failure.
int proc_pidpath(int pid, void* buffer, unsigned buffersize);

/// CTL_KERN, KERN_PROCARGS2, pid only: the argument area (32-bit argc, the
/// executable path, NUL padding, the arguments and the environment, each
/// NUL-terminated). With `oldp` null, *oldlenp gets the size; 0 or -1.
int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen);

}  // namespace plaxon::platform

// The macOS probe: the same report as the /proc one, from the
// process-information calls (proc_listpgrppids, proc_pidinfo, proc_pidpath,
// sysctl KERN_PROCARGS2). Every failing call leaves its field absent.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "platform/procinfo.hpp"
#include "session/foreground/probe.hpp"

namespace plaxon::session::foreground {
namespace {

constexpr int kFirstRoom = 64;
constexpr int kMaxRoom = 4096;

// Copies the bytes because a field inside a byte buffer need not be aligned for a direct 32-bit
// read.
std::uint32_t u32_at(const unsigned char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Text up to the first NUL within `size` bytes, invalid UTF-8 replaced.
std::string c_text(const char* at, std::size_t size) {
  // The search stays within `size`; with no NUL there, all `size` bytes are the text.
  const auto* end = static_cast<const char*>(std::memchr(at, '\0', size));
  return utf8::lossy(std::string_view(at, end ? static_cast<std::size_t>(end - at) : size));
}

bool has_argv(pid_t pid) { return process_argv(pid).has_value(); }

// The list is only a snapshot, so each pid is asked again for its group and state before it counts
// as a candidate. The process whose pid is the group id is preferred, then the lowest pid whose
// arguments can be read.
std::optional<pid_t> choose_foreground(pid_t g) {
  if (g <= 0) return std::nullopt;
  std::vector<pid_t> candidates;
  for (pid_t pid : list_group_members(g))
    if (auto st = process_status(pid); st && st->group == static_cast<std::uint32_t>(g) && !st->zombie)
      candidates.push_back(pid);
  // The binary search and the lowest-pid choice below both need ascending order.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (std::binary_search(candidates.begin(), candidates.end(), g) && has_argv(g)) return g;
  for (pid_t pid : candidates)
    if (pid != g && has_argv(pid)) return pid;
  return std::nullopt;
}

}  // namespace

std::vector<pid_t> list_group_members(pid_t g) {
  for (int room = kFirstRoom;; room *= 4) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(room));
    // The buffer size is passed in bytes, four per id, while the answer is used as a count of ids.
    const int answer = platform::proc_listpgrppids(g, ids.data(), room * 4);
    if (answer <= 0) return {};
    // A full buffer may have cut the list short, so it is asked for again with more room. For 70
    // members the first answer fills all 64 places and the second, with room for 256, gives 70. At
    // the largest room a full answer is accepted as it is.
    if (answer >= room && room < kMaxRoom) continue;
    ids.resize(static_cast<std::size_t>(std::min(answer, room)));
    return {ids.begin(), ids.end()};
  }
}

std::optional<ProcessStatus> process_status(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  unsigned char info[platform::kBsdInfoSize] = {};
  // Anything but a whole record is refused; otherwise the zeros the buffer starts with could pass
  // for a group and a state.
  if (platform::proc_pidinfo(pid, platform::PROC_PIDTBSDINFO, 0, info, sizeof info) != static_cast<int>(sizeof info))
    return std::nullopt;
  return ProcessStatus{pid, u32_at(info + platform::kBsdPgidOffset),
                       u32_at(info + platform::kBsdStatusOffset) == platform::kStatusZombie};
}

// The area holds a 32-bit argument count, the executable path, NUL padding and then the
// NUL-terminated arguments, with the environment after them. With a count of 2 and the strings
// "ls", "-l", "HOME=/", the result is "ls" and "-l".
std::optional<std::vector<std::string>> parse_procargs(std::string_view area) {
  if (area.size() < 5) return std::nullopt;
  std::int32_t argc = 0;
  std::memcpy(&argc, area.data(), sizeof argc);
  if (argc <= 0) return std::nullopt;
  std::size_t at = 4;
  while (at < area.size() && area[at] != '\0') ++at;  // the executable path
  while (at < area.size() && area[at] == '\0') ++at;
  std::vector<std::string> argv;
  std::string current;
  // The count is what keeps environment strings out. An argument is added only at its NUL, so one
  // cut off by the end of the area is left out.
  for (; at < area.size() && argv.size() < static_cast<std::size_t>(argc); ++at) {
    if (area[at] != '\0') {
      current += area[at];
    } else {
      argv.push_back(utf8::lossy(current));
      current.clear();
    }
  }
  if (argv.empty()) return std::nullopt;
  return argv;
}

std::optional<std::vector<std::string>> process_argv(pid_t pid) {
  const int name[3] = {platform::CTL_KERN, platform::KERN_PROCARGS2, pid};
  std::size_t size = 0;
  // With no buffer the call just reports the size needed. Four bytes or fewer hold at most the
  // count and no arguments.
  if (platform::sysctl(name, 3, nullptr, &size, nullptr, 0) != 0 || size <= 4) return std::nullopt;
  std::string area(size, '\0');
  std::size_t got = size;
  if (platform::sysctl(name, 3, area.data(), &got, nullptr, 0) != 0) return std::nullopt;
  // The second call may fill less than was asked for; the unused NULs must go, or they could be
  // parsed as empty arguments.
  area.resize(std::min(got, size));
  return parse_procargs(area);
}

ForegroundReport foreground_probe_macos(const ProbeRequest& request) {
  ForegroundReport report;
  report.foreground_pgrp = request.foreground_pgrp;
  // No check for a positive group is needed here, as choose_foreground makes it.
  if (request.foreground_pgrp) report.leader = choose_foreground(*request.foreground_pgrp);

  std::vector<char> vnode(platform::kVnodePathInfoSize, '\0');
  if (platform::proc_pidinfo(request.child_pid, platform::PROC_PIDVNODEPATHINFO, 0, vnode.data(),
                             static_cast<int>(vnode.size())) > 0) {
    auto cwd = c_text(vnode.data() + platform::kCwdPathOffset, platform::kMaxPathLen);
    if (!cwd.empty()) {
      // The repository is looked up before `cwd` is moved into the report.
      report.repo_root = repository_root(cwd);
      report.cwd = std::move(cwd);
    }
  }
  if (report.leader) report.argv = process_argv(*report.leader);

  if (request.want_executable) {
    const bool from_leader = request.exe_of_foreground && report.leader;
    const pid_t pid = from_leader ? *report.leader : request.child_pid;
    report.exe_from_foreground = from_leader;
    std::vector<char> path(platform::PROC_PIDPATHINFO_MAXSIZE, '\0');
    const int answer = platform::proc_pidpath(pid, path.data(), static_cast<unsigned>(path.size()));
    if (answer > 0) {
      auto text = c_text(path.data(), std::min<std::size_t>(static_cast<std::size_t>(answer), path.size()));
      if (!text.empty()) {
        struct stat st {};
        // The inode is read while `text` still holds the path; the next step moves it away.
        if (::stat(text.c_str(), &st) == 0) report.exe_inode = st.st_ino;
        report.exe_path = std::move(text);
      }
    }
  }
  return report;
}

}  // namespace plaxon::session::foreground

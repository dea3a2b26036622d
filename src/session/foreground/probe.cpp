/*
 * Builds one report on a session's processes from /proc. The Linux probe settles the foreground
 * leader first, because the arguments, and on request the executable, are then read from that pid;
 * the working directory comes from the session's child. Processes can end between two reads, so
 * the reads fail independently and a failure costs just its own field. The report holds plain
 * values, which lets executable_replaced judge it later without touching the disk.
 */
#include "session/foreground/probe.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "platform/flavour.hpp"
#include "platform/proc_stat.hpp"

namespace plaxon::session::foreground {
namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// Small /proc files only; a read error gives none.
std::optional<std::string> read_small_file(const std::string& path) {
  auto text = read_file(path);
  return text ? std::move(*text) : std::nullopt;
}

// Returns the link text as the kernel gives it, unresolved, so a " (deleted)" ending is still
// there for the caller to strip.
std::optional<std::string> read_link(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.native();
}

bool valid_utf8(std::string_view text) { return utf8::valid(text); }

// The empty check is needed because all_of holds for an empty range.
bool is_decimal(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Live members of group `g`, ascending, from a scan of /proc.
std::vector<pid_t> group_members(pid_t g) {
  std::vector<pid_t> members;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  if (ec) return members;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (!is_decimal(name)) continue;
    pid_t pid = 0;
    // Digits too large for pid_t give an out-of-range error, and the entry is skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    auto stat = read_proc_stat(pid);
    // The process may have ended since its name was listed; it then has no stat and is passed
    // over.
    if (stat && !stat->dead && stat->pgrp == g) members.push_back(pid);
  }
  // find_leader relies on this order, both for its binary search and for taking the lowest pid.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

// Tries the process whose pid equals the group id first, which avoids a scan of /proc. Otherwise
// the lowest live member with arguments wins: if 500 is a zombie in group 500 and 512 and 530 are
// live, 512 is chosen, or 530 when 512 has an empty cmdline.
std::optional<pid_t> find_leader(pid_t g) {
  auto own = read_proc_stat(g);
  if (own && !own->dead && own->pgrp == g && has_cmdline(g)) return g;
  std::vector<pid_t> members = group_members(g);
  if (std::binary_search(members.begin(), members.end(), g) && has_cmdline(g)) return g;
  for (pid_t pid : members)
    if (pid != g && has_cmdline(pid)) return pid;
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> foreground_pgrp(int pty_master) {
  pid_t pgrp = 0;
  if (::ioctl(pty_master, TIOCGPGRP, &pgrp) != 0 || pgrp <= 0) return std::nullopt;
  return pgrp;
}

std::optional<ProcStat> parse_proc_stat(pid_t pid, std::string_view text) {
  auto stat = platform::parse_proc_stat(text);
  if (!stat) return std::nullopt;
  return ProcStat{pid, stat->pgrp, stat->state == 'X' || stat->state == 'x' || stat->state == 'Z'};
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto stat = platform::read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return ProcStat{pid, stat->pgrp, stat->state == 'X' || stat->state == 'x' || stat->state == 'Z'};
}

bool has_cmdline(pid_t pid) {
  auto text = read_small_file(proc_path(pid, "cmdline"));
  return text && std::any_of(text->begin(), text->end(), [](char c) { return c != '\0'; });
}

std::optional<std::vector<std::string>> read_argv(pid_t pid) {
  auto text = read_small_file(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  std::vector<std::string> argv;
  std::size_t start = 0;
  // For "vim", NUL, NUL, "x" the pieces are [0,3), the empty [4,4), which is dropped, and [5,6),
  // which ends at the text's end for want of a NUL.
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) argv.push_back(utf8::lossy(std::string_view(*text).substr(start, end - start)));
    start = end + 1;
  }
  if (argv.empty()) return std::nullopt;
  return argv;
}

std::optional<std::string> repository_root(const std::filesystem::path& dir) {
  std::filesystem::path at = dir;
  while (true) {
    std::error_code ec;
    // A ".git" file counts as well as a directory. An error counts as not found, and the climb
    // goes on.
    if (std::filesystem::exists(at / ".git", ec)) return at.native();
    std::filesystem::path parent = at.parent_path();
    // The root is its own parent, and a relative path runs out into an empty one; either ends the
    // climb.
    if (parent == at || parent.empty()) return std::nullopt;
    at = parent;
  }
}

ForegroundReport foreground_probe(const ProbeRequest& request) {
  return platform::macos() ? foreground_probe_macos(request) : foreground_probe_linux(request);
}

ForegroundReport foreground_probe_linux(const ProbeRequest& request) {
  ForegroundReport report;
  report.foreground_pgrp = request.foreground_pgrp;
  if (request.foreground_pgrp && *request.foreground_pgrp > 0) report.leader = find_leader(*request.foreground_pgrp);

  if (auto cwd = read_link(proc_path(request.child_pid, "cwd")); cwd && valid_utf8(*cwd)) {
    report.cwd = *cwd;
    report.repo_root = repository_root(*cwd);
  }
  if (report.leader) report.argv = read_argv(*report.leader);

  if (request.want_executable) {
    // Without a leader the child's executable is read instead, and exe_from_foreground records
    // which one it was.
    bool from_leader = request.exe_of_foreground && report.leader;
    pid_t pid = from_leader ? *report.leader : request.child_pid;
    report.exe_from_foreground = from_leader;
    auto exe = read_link(proc_path(pid, "exe"));
    // stat follows the /proc link to the file being run, even when its path has been removed or
    // now names another file.
    if (struct stat running{}; ::stat(proc_path(pid, "exe").c_str(), &running) == 0)
      report.running_inode = running.st_ino;
    if (exe && valid_utf8(*exe)) {
      std::string path = *exe;
      constexpr std::string_view deleted = " (deleted)";
      if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
      if (!path.empty()) {
        report.exe_path = path;
        struct stat st {};
        // When nothing is at the path any more, exe_inode stays empty, which executable_replaced
        // counts as a difference.
        if (::stat(path.c_str(), &st) == 0) report.exe_inode = st.st_ino;
      }
    }
  }
  return report;
}

bool executable_replaced(const ForegroundReport& report) {
  // With running inode 41, an exe_inode of 41 gives false, while 57 or none gives true. Without a
  // path or a running inode nothing can be said, so the answer is false.
  return report.exe_path && report.running_inode && report.exe_inode != report.running_inode;
}

}  // namespace plaxon::session::foreground

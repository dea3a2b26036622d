/*
 * Answers macOS-style process queries from /proc, writing the results at the byte offsets that
 * procinfo.hpp fixes. Group, parent and state come from read_proc_stat(), paths from the symbolic
 * links under /proc, and the argument area is assembled by procargs(). Nothing is kept between
 * calls, so a size or count obtained first may be out of date when the buffer is filled. The proc_
 * calls signal failure with 0, sysctl() with -1 and errno.
 */
#include "platform/procinfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_file.hpp"
#include "platform/proc_stat.hpp"

namespace plaxon::platform {
namespace {

// A /proc file's text; none when it cannot be read (the process is gone).
std::optional<std::string> read_proc_file(const std::string& path) {
  auto text = read_file(path);
  return text ? std::move(*text) : std::nullopt;
}

std::string proc_file(int pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// Copied bytewise, since the caller's buffer need not be aligned for a 32-bit value.
void put_u32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// The executable's path as macOS gives it: no " (deleted)" mark.
std::optional<std::string> exe_path(int pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_file(pid, "exe"), ec);
  if (ec) return std::nullopt;
  std::string path = target.native();
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// Only an unreadable cmdline gives none; a missing executable path or environment just leaves its
// part empty. For /bin/ls run as "ls -l" the area is 4 bytes of argc (2), 7 of path, 4 NULs and 6
// of arguments, then the environment.
std::optional<std::string> procargs(int pid) {
  const auto cmdline = read_proc_file(proc_file(pid, "cmdline"));
  if (!cmdline) return std::nullopt;
  // Each argument ends in a NUL, so counting NULs counts arguments.
  const auto argc = static_cast<std::int32_t>(std::count(cmdline->begin(), cmdline->end(), '\0'));
  std::string area(sizeof argc, '\0');
  std::memcpy(area.data(), &argc, sizeof argc);
  area += exe_path(pid).value_or("");
  area.append(4, '\0');  // the path's end and alignment padding
  area += *cmdline;
  area += read_proc_file(proc_file(pid, "environ")).value_or("");
  return area;
}

}  // namespace

int proc_listpgrppids(pid_t pgrp, void* buffer, int buffersize) {
  std::vector<std::int32_t> members;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::int32_t pid = 0;
    auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers to the last character are processes; entries such as "self" are
    // skipped.
    if (perr != std::errc() || ptr != name.data() + name.size()) continue;
    // A process may end between the listing and this read; it is then left out.
    if (auto stat = read_proc_stat(pid); stat && stat->pgrp == pgrp) members.push_back(pid);
  }
  // Whole ids only: 10 bytes have room for 2. With 3 members, 2 are copied and 3 is answered,
  // which tells the caller to retry with more room.
  const std::size_t room = buffersize > 0 ? static_cast<std::size_t>(buffersize) / sizeof(std::int32_t) : 0;
  if (buffer && !members.empty())  // an empty vector's data() may be null, which memcpy may not take
    std::memcpy(buffer, members.data(), std::min(room, members.size()) * sizeof(std::int32_t));
  return static_cast<int>(members.size());
}

int proc_pidinfo(int pid, int flavor, unsigned long long, void* buffer, int buffersize) {
  if (pid <= 0 || !buffer || buffersize < 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  const auto size = static_cast<std::size_t>(buffersize);
  if (flavor == PROC_PIDTBSDINFO) {
    if (size < kBsdInfoSize) return 0;
    const auto stat = read_proc_stat(pid);
    if (!stat) return 0;
    // Fields not set below read as zero.
    std::memset(out, 0, kBsdInfoSize);
    // Every state but zombie is reported as running, sleeping and stopped processes included.
    put_u32(out + kBsdStatusOffset, stat->state == 'Z' ? kStatusZombie : kStatusRunning);
    put_u32(out + kBsdPidOffset, static_cast<std::uint32_t>(pid));
    put_u32(out + kBsdPpidOffset, static_cast<std::uint32_t>(stat->ppid));
    put_u32(out + kBsdPgidOffset, static_cast<std::uint32_t>(stat->pgrp));
    return static_cast<int>(kBsdInfoSize);
  }
  if (flavor == PROC_PIDVNODEPATHINFO) {
    if (size < kVnodePathInfoSize) return 0;
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink(proc_file(pid, "cwd"), ec);
    if (ec) return 0;
    std::memset(out, 0, kVnodePathInfoSize);
    const std::string& text = cwd.native();
    // At most 1023 bytes are copied, so the zeroed last byte still ends a longer path, which is
    // cut.
    std::memcpy(out + kCwdPathOffset, text.data(), std::min(text.size(), kMaxPathLen - 1));
    // Offset 152 + 1024 + 152 = 1328 is the path of the second record; the zeroed byte after it
    // ends the string.
    out[kCwdPathOffset + kMaxPathLen + 152] = '/';  // the root directory record
    return static_cast<int>(kVnodePathInfoSize);
  }
  return 0;
}

int proc_pidpath(int pid, void* buffer, unsigned buffersize) {
  if (pid <= 0 || !buffer || buffersize == 0) return 0;
  const auto path = exe_path(pid);
  // The NUL needs a byte too: a path of 4095 bytes fits a buffer of 4096, one of 4096 gives 0
  // rather than a cut path.
  if (!path || path->size() >= buffersize) return 0;
  std::memcpy(buffer, path->c_str(), path->size() + 1);
  return static_cast<int>(path->size());
}

int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp, const void*, std::size_t) {
  if (!name || namelen != 3 || name[0] != CTL_KERN || name[1] != KERN_PROCARGS2 || !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  const auto area = procargs(name[2]);
  if (!area) {
    errno = EINVAL;
    return -1;
  }
  if (!oldp) {
    *oldlenp = area->size();
    return 0;
  }
  // A short buffer gets the start of the area and still counts as success, with *oldlenp set to
  // the bytes copied.
  const std::size_t n = std::min(*oldlenp, area->size());
  std::memcpy(oldp, area->data(), n);
  *oldlenp = n;
  return 0;
}

}  // namespace plaxon::platform

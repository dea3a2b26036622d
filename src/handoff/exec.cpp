/*
 * Prepares the running process to be replaced by another program and then replaces it.
 * own_arguments recovers the command line, handoff_arguments rewrites it to carry the new
 * descriptor number, and exec_handoff marks the descriptors before calling execv. Marking instead
 * of closing means that a failed execv leaves the process with its descriptors still open. A kept
 * descriptor that already has close-on-exec set, as the staging file does, must have that flag
 * cleared by the caller.
 */
#include "handoff/exec.hpp"

#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

namespace plaxon::handoff {

std::vector<std::string> handoff_arguments(std::span<const std::string> own, int fd) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i] == "--handoff") {
      // Skips the old descriptor number as well: {"-v", "--handoff", "7"} with fd 9 becomes {"-v",
      // "--handoff", "9"}. A trailing "--handoff" without a value simply ends the loop.
      ++i;
      continue;
    }
    if (own[i].starts_with("--handoff=")) continue;
    args.push_back(own[i]);
  }
  args.push_back("--handoff");
  args.push_back(std::to_string(fd));
  return args;
}

namespace {

// Marks [from, to] close-on-exec; one descriptor at a time where the kernel
// lacks close_range or its CLOSE_RANGE_CLOEXEC (before 5.11).
void mark_range(unsigned from, unsigned to) {
  if (::syscall(SYS_close_range, from, to, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
  // rlim_t is wider than unsigned here, so the counter cannot wrap when `to` is ~0U; `most` ends
  // the walk long before that.
  for (rlim_t fd = from; fd <= to && fd < most; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

// Walks the gaps between kept descriptors, so `keep` may be unsorted, hold duplicates or hold
// negative entries. With keep {9, 5} it marks 3-4, then 6-8, then 10 to the end. Each round
// rescans `keep` instead of sorting a copy, because allocating would break async-signal safety.
void mark_others_cloexec(std::span<const int> keep) {
  unsigned from = 3;
  for (;;) {
    // The next kept descriptor at or above `from`.
    unsigned next = ~0U;
    for (const int fd : keep)
      if (fd >= 0 && static_cast<unsigned>(fd) >= from && static_cast<unsigned>(fd) < next)
        next = static_cast<unsigned>(fd);
    if (next == ~0U) {
      mark_range(from, ~0U);
      return;
    }
    // Adjacent kept descriptors leave no gap, and close_range rejects a range whose start lies
    // past its end.
    if (next > from) mark_range(from, next - 1);
    from = next + 1;
  }
}

Status exec_handoff(const std::string& target, std::span<const std::string> args, std::span<const int> keep) {
  mark_others_cloexec(keep);
  // The pointers borrow from `target` and `args`, which outlive the call; execv takes non-const
  // pointers but does not modify the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(target.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(target.c_str(), argv.data());
  return fail(Error::errno_error(errno).context(fmt::format("exec {}", target)));
}

Result<int> open_own_image() {
  // The link leads to the running file itself, even if its path has since been replaced or
  // removed.
  const int fd = ::open("/proc/self/exe", O_PATH);
  if (fd < 0) return fail(Error::errno_error(errno).context("opening this daemon's own program"));
  return fd;
}

std::vector<protocol::CarriedLimit> own_limits() {
  std::vector<protocol::CarriedLimit> limits;
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    rlimit limit{};
    // A limit that cannot be read is left out, so entries are identified by their resource number,
    // not by position.
    if (::getrlimit(resource, &limit) == 0) limits.push_back({resource, limit.rlim_cur, limit.rlim_max});
  }
  return limits;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL, so empty ones survive: "a\0\0b\0" yields "a", "" and "b". An
  // unreadable file yields an empty list.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace plaxon::handoff

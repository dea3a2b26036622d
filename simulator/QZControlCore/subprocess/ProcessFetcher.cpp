/*
 * Answers questions about this machine's processes from /proc. LinuxProcessInfoSource packs a
 * process's executable path, arguments and environment into one byte area and
 * ProcessFetcher::parseArgumentArea unpacks it, so the two must agree on the layout. Lookups that
 * yield launch details report a missing process as nothing, while the state tests go through
 * ProcessFetcher::kernelInfo, which throws instead. Waiting for a stop repeats one of those state
 * tests, and the stack sample comes from an external tool.
 */
#include "QZControlCore/subprocess/ProcessFetcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "QZControlCore/runtime/PollDeadline.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

ProcessFetcherError ProcessFetcherError::processInfoUnavailable(std::int32_t pid) {
  return {Kind::processInfoUnavailable, "Failed fetching process info for (pid " + std::to_string(pid) + ")"};
}
ProcessFetcherError ProcessFetcherError::stackshotFailed(std::int32_t pid, const std::string& underlying) {
  return {Kind::stackshotFailed,
          "Failed to obtain a stack sample of process " + std::to_string(pid) + ": " + underlying};
}

namespace {

// Plain reads: a process that exits or execs while it is read makes the read
// fail (ESRCH), which is an absent answer, not an exception.
std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  // Reads on until a read returns 0, as /proc files do not announce their size. An interrupted
  // read matches no branch and is simply tried again; any other failure discards what was read so
  // far.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return bytes;
}

std::string procPath(std::int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

// Lays out the count, the path, four zero bytes, the arguments, the environment and a closing
// zero. For "/bin/ls" run as "ls -l" the count is 2 and the area takes 4 + 7 + 4 + 6 + 1 = 22
// bytes plus the environment.
std::optional<Data> LinuxProcessInfoSource::argumentArea(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char exe[4096];
  auto length = ::readlink(procPath(pid, "exe").c_str(), exe, sizeof exe);
  auto cmdline = readProcFile(procPath(pid, "cmdline"));
  // The exe link cannot be read for kernel threads or without permission, and the process then
  // counts as absent. An empty command line passes here, but its count of 0 makes
  // parseArgumentArea return nothing.
  if (length <= 0 || !cmdline) return std::nullopt;
  std::int32_t argc = 0;
  for (char c : *cmdline) argc += c == '\0';
  // A process can overwrite its command line and lose the final zero; the open tail still counts
  // as an argument, so "a", zero, "b" gives 2. The missing zero is added below, or the environment
  // would run into that argument.
  if (!cmdline->empty() && cmdline->back() != '\0') ++argc;
  std::string area(reinterpret_cast<const char*>(&argc), sizeof argc);
  // readlink writes no terminator, so the length it returned is the only bound.
  area.append(exe, static_cast<std::size_t>(length));
  area.append(4, '\0');  // the launch path's terminator and padding
  area += *cmdline;
  if (!cmdline->empty() && cmdline->back() != '\0') area += '\0';
  // An unreadable environment counts as empty, so the path and arguments are still reported.
  area += readProcFile(procPath(pid, "environ")).value_or("");
  area += '\0';
  return Data(area.begin(), area.end());
}

std::vector<std::int32_t> LinuxProcessInfoSource::allProcessIdentifiers() {
  std::vector<std::int32_t> pids;
  DIR* directory = ::opendir("/proc");
  if (!directory) return pids;
  while (auto entry = ::readdir(directory)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are a positive number to their last character pass: "42" does, while "self"
    // fails at its first letter.
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<std::int32_t>(pid));
  }
  ::closedir(directory);
  return pids;
}

std::optional<std::string> LinuxProcessInfoSource::processName(std::int32_t pid) {
  auto comm = readProcFile(procPath(pid, "comm"));
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

// The parent and the tracer are collected separately and combined after the loop, so the order of
// the status lines does not matter.
std::optional<KernelProcessInfo> LinuxProcessInfoSource::kernelInfo(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto status = readProcFile(procPath(pid, "status"));
  if (!status) return std::nullopt;
  KernelProcessInfo info;
  info.processIdentifier = pid;
  std::int32_t tracer = 0;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("State:")) {
      char state = line.size() > 7 ? line[line.find_first_not_of(" \t", 6)] : '?';
      // Every state that is neither stopped nor ended maps to SRUN, so a sleeping process counts
      // as running. The lower-case t is a stop under a tracer.
      info.stat = (state == 'T' || state == 't')   ? KernelProcessInfo::SSTOP
                  : (state == 'Z' || state == 'X') ? KernelProcessInfo::SZOMB
                                                   : KernelProcessInfo::SRUN;
    } else if (line.starts_with("PPid:")) {
      info.parent = std::atoi(line.c_str() + 5);
    } else if (line.starts_with("TracerPid:")) {
      tracer = std::atoi(line.c_str() + 10);
    }
  }
  // As the Mac reports a traced process: the saved parent is the real one,
  // the current parent the tracer.
  if (tracer != 0) {
    // The parent must be saved before it is overwritten. With parent 10 and tracer 20 the result
    // is saved 10, current 20; when the parent itself traces, both are 10 and isDebuggerAttached()
    // says no.
    info.savedParent = info.parent;
    info.parent = tracer;
  }
  return info;
}

std::optional<RunningProcessInfo> ProcessFetcher::parseArgumentArea(std::int32_t pid, const Data& area) {
  if (area.size() < 5) return std::nullopt;
  std::int32_t argc;
  // Copied rather than cast, as the bytes need not be aligned for an int32.
  std::memcpy(&argc, area.data(), sizeof argc);
  if (argc < 1) return std::nullopt;
  std::string_view bytes(reinterpret_cast<const char*>(area.data()), area.size());
  std::size_t at = 4;
  // Returns the string at the cursor and steps past its zero. A string without one runs to the end
  // of the area and leaves the cursor there, which ends the loops below.
  auto nextString = [&] {
    auto end = bytes.find('\0', at);
    if (end == std::string_view::npos) end = bytes.size();
    auto piece = bytes.substr(at, end - at);
    at = end < bytes.size() ? end + 1 : end;
    return piece;
  };
  // Reading the path also consumes the first zero after it; the loop below skips the rest of the
  // padding, three more in an area built by argumentArea().
  RunningProcessInfo info{pid, decodeUtf8Lossy(nextString()), {}, {}};
  while (at < bytes.size() && bytes[at] == '\0') ++at;
  // Only the count separates arguments from environment, so reading stops there even though more
  // strings follow. An area that ends early yields fewer arguments than announced.
  while (static_cast<std::int32_t>(info.arguments.size()) < argc && at < bytes.size()) {
    info.arguments.push_back(decodeUtf8Lossy(nextString()));
  }
  while (at < bytes.size()) {
    auto entry = nextString();
    if (entry.empty()) break;
    auto first = entry.find('=');
    if (first == std::string_view::npos || entry.find('=', first + 1) != std::string_view::npos) break;
    info.environment[decodeUtf8Lossy(entry.substr(0, first))] = decodeUtf8Lossy(entry.substr(first + 1));
  }
  return info;
}

std::optional<RunningProcessInfo> ProcessFetcher::processInfo(std::int32_t pid) {
  std::lock_guard guard(lock_);
  auto area = source_->argumentArea(pid);
  if (!area) return std::nullopt;
  return parseArgumentArea(pid, *area);
}

std::vector<RunningProcessInfo> ProcessFetcher::processes(const std::string& processName) {
  std::lock_guard guard(lock_);
  std::vector<RunningProcessInfo> found;
  for (auto pid : source_->allProcessIdentifiers()) {
    // The name is compared first, so the larger argument area is built just for matches. A process
    // that vanishes between the listing and these reads is left out.
    auto name = source_->processName(pid);
    if (!name || name->size() < 2 || *name != processName) continue;
    if (auto area = source_->argumentArea(pid)) {
      if (auto info = parseArgumentArea(pid, *area)) found.push_back(std::move(*info));
    }
  }
  return found;
}

KernelProcessInfo ProcessFetcher::kernelInfo(std::int32_t pid) {
  auto info = source_->kernelInfo(pid);
  // An answer for another pid is treated like no answer.
  if (!info || info->processIdentifier != pid) throw ProcessFetcherError::processInfoUnavailable(pid);
  return *info;
}

bool ProcessFetcher::isProcessRunning(std::int32_t pid) { return kernelInfo(pid).stat == KernelProcessInfo::SRUN; }
bool ProcessFetcher::isProcessStopped(std::int32_t pid) { return kernelInfo(pid).stat == KernelProcessInfo::SSTOP; }
bool ProcessFetcher::isDebuggerAttached(std::int32_t pid) {
  auto info = kernelInfo(pid);
  return info.savedParent != 0 && info.savedParent != info.parent;
}

void ProcessFetcher::waitForStopSignal(std::int32_t pid, std::stop_token cancel) {
  auto queue = SerialQueue::make("com.zembra.qzcontrolcore.process_fetcher");
  // No deadline is given, so the token is the caller's way to give up. The test throws, rather
  // than answering false, once the pid is unknown.
  pollUntilTrue(
      queue, 0.1, std::nullopt, [this, pid] { return isProcessStopped(pid); }, cancel);
}

std::string ProcessFetcher::sampleStackshot(std::int32_t pid) {
  try {
    HostSubprocessLauncher launcher;
    Subprocess tool{ToolPaths::current().sample, {std::to_string(pid), "1"}, Subprocess::Environment::zdxDefault()};
    return tool.run(launcher, Input::closed(), ExitPolicy::any(), std::nullopt).standardOutput;
  } catch (const ControlCoreError& error) {
    // Errors of the tool's launch or run keep their text inside stackshotFailed; exceptions not
    // derived from ControlCoreError pass through unchanged.
    throw ProcessFetcherError::stackshotFailed(pid, error.description());
  }
}

}  // namespace QZControlCore

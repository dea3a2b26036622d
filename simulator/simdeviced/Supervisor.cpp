#include "simdeviced/Supervisor.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/DeviceProcesses.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"
#include "platform/StandIn.hpp"

namespace simdeviced {

namespace {

void sendLine(int fd, const nlohmann::json& line) {
  std::string text = line.dump() + "\n";
  [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

/// The client has hung up (or shut its side down): its requester gave up.
bool hungUp(int fd) {
  pollfd peer{fd, POLLRDHUP, 0};
  return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Supervisor::~Supervisor() { killAll(); }

void Supervisor::serve(int client) {
  timeval wait{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto request = simplat::DeviceSpawnWire::receive(client);
  if (!request) {
    ::close(client);
    return;
  }
  auto closeDescriptors = [&] {
    for (const auto& fd : request->stdio)
      if (fd) ::close(*fd);
  };
  struct stat info {};
  if (::stat(request->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    closeDescriptors();
    sendLine(client, {{"error", "No executable at " + request->path}, {"errno", ENOENT}});
    ::close(client);
    return;
  }
  auto program = simplat::standInHostProgram(request->path).value_or(request->path);
  if (request->arguments.empty()) request->arguments.push_back(request->path);
  auto environment = request->environment;
  environment["HOME"] = dataPath_;
  environment["SIMULATOR_UDID"] = udid_;
  simplat::passSanitizerOptions(environment);
  std::vector<std::string> envText;
  for (const auto& [k, v] : environment) envText.push_back(k + "=" + v);
  auto argv = pointers(request->arguments);
  auto envp = pointers(envText);
  // The last moment to refuse: a spawn whose requester gave up while this
  // runtime was not taking requests (stopped, busy) never starts.
  bool late = request->startBy && std::chrono::steady_clock::now() >= *request->startBy;
  if (late || hungUp(client)) {
    closeDescriptors();
    std::fprintf(stderr, "launchd_sim: not starting %s: its requester %s\n", request->path.c_str(),
                 late ? "ran out of time before this runtime took the request" : "hung up before it started");
    sendLine(client, {{"error", request->path + " was not started: its requester gave up before the device started it"},
                      {"errno", ECANCELED}});
    ::close(client);
    return;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
  // The child runs its program only once this runtime has recorded it, so a
  // runtime killed at any moment after leaves a record of every program
  // that ran (and may have left a scene).
  int recorded[2];
  if (::pipe2(recorded, O_CLOEXEC) != 0) {
    int code = errno;
    closeDescriptors();
    for (int fd : report)
      if (fd >= 0) ::close(fd);
    sendLine(client, {{"error", request->path + ": " + std::strerror(code)}, {"errno", code}});
    ::close(client);
    return;
  }

  pid_t runtime = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    // A program of the device ends with the device's runtime, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != runtime) ::_exit(127);
    ::close(recorded[1]);
    char go = 0;
    while (::read(recorded[0], &go, 1) < 0 && errno == EINTR) {}
    if (go != 1) ::_exit(127);  // the runtime ended first
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int target[3];
    for (int i = 0; i < 3; ++i) target[i] = request->stdio[i] ? ::fcntl(*request->stdio[i], F_DUPFD_CLOEXEC, 10) : -1;
    for (int i = 0; i < 3; ++i) {
      if (target[i] >= 0)
        ::dup2(target[i], i);
      else
        ::close(i);
    }
    // Nothing of the runtime's own reaches the child.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    [[maybe_unused]] int moved = ::chdir(dataPath_.c_str());
    if (request->waitForDebugger) {
      // The runtime must not wait on a stopped child: a stopped child has started.
      ::close(report[1]);
      report[1] = -1;
      ::raise(SIGSTOP);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int code = errno;
    if (report[1] >= 0) [[maybe_unused]]
      auto w = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  int forkError = errno;
  closeDescriptors();
  if (report[1] >= 0) ::close(report[1]);
  ::close(recorded[0]);
  if (pid > 0) {
    recordChildren(pid);
    const char go = 1;
    [[maybe_unused]] auto told = ::write(recorded[1], &go, 1);
  }
  ::close(recorded[1]);
  int code = 0;
  if (pid < 0) {
    code = forkError;
  } else if (report[0] >= 0 && ::read(report[0], &code, sizeof code) == sizeof code) {
    ::waitpid(pid, nullptr, 0);
  } else {
    code = 0;
  }
  if (report[0] >= 0) ::close(report[0]);
  if (code != 0) {
    if (pid > 0) recordChildren();
    sendLine(client, {{"error", request->path + ": " + std::strerror(code)}, {"errno", code}});
    ::close(client);
    return;
  }
  Child child{pid, client, request->label};
  if (child.label) {
    try {
      simplat::LaunchdTable(directory_).set(*child.label, pid);
    } catch (const std::exception&) {}
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  sendLine(client, {{"pid", pid}});
  if (pidfd < 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished(child, status);
    recordChildren();
    return;
  }
  children_[pidfd] = std::move(child);  // already in the record
}

void Supervisor::recordChildren(std::optional<pid_t> starting) const {
  auto pids = nlohmann::json::array();
  for (const auto& [fd, child] : children_) pids.push_back(child.pid);
  if (starting) pids.push_back(*starting);
  try {
    simplat::writeAtomically(directory_.simplatDirectory() + "/children.json", pids.dump() + "\n");
  } catch (const std::exception&) {
    // Without the record a killed runtime's programs still end with it.
  }
}

std::vector<pollfd> Supervisor::descriptors() const {
  std::vector<pollfd> out;
  for (const auto& [fd, child] : children_) out.push_back({fd, POLLIN, 0});
  return out;
}

void Supervisor::ready(int fd) {
  auto found = children_.find(fd);
  if (found == children_.end()) return;
  int status = 0;
  if (::waitpid(found->second.pid, &status, WNOHANG) == 0) return;
  finished(found->second, status);
  ::close(fd);
  children_.erase(found);
  recordChildren();
}

void Supervisor::finished(const Child& child, int status) {
  if (child.label) {
    try {
      simplat::LaunchdTable(directory_).removeIfProcess(*child.label, child.pid);
    } catch (const std::exception&) {}
  }
  sendLine(child.client, {{"status", status}});
  ::close(child.client);
}

void Supervisor::killAll() {
  for (const auto& [fd, child] : children_) {
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    finished(child, status);
    ::close(fd);
  }
  children_.clear();
  recordChildren();
}

}  // namespace simdeviced

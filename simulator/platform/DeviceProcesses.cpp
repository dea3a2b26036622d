#include "platform/DeviceProcesses.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"
#include "platform/StandIn.hpp"

namespace simplat {

namespace {

/// Alive and not a zombie.
bool processRunning(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

/// Opens what a standard stream names in the child; -1 for nothing.
int childDescriptor(const InDeviceOutput& output) {
  if (auto fd = std::get_if<int>(&output)) return *fd;
  if (auto path = std::get_if<std::string>(&output)) return ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  return -1;
}

}  // namespace

LaunchdTable::LaunchdTable(const DeviceDirectory& directory)
    : file_(directory.simplatDirectory() + "/launchd.json"), lockFile_(directory.simplatDirectory() + "/launchd.lock") {
  std::filesystem::create_directories(directory.simplatDirectory());
}

std::map<std::string, std::optional<int>> LaunchdTable::read() const {
  std::map<std::string, std::optional<int>> jobs;
  auto text = readFile(file_);
  if (!text) return jobs;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return jobs;
  for (const auto& [label, pid] : json.items()) {
    jobs[label] = pid.is_number_integer() ? std::optional<int>(pid.get<int>()) : std::nullopt;
  }
  return jobs;
}

void LaunchdTable::write(const std::map<std::string, std::optional<int>>& jobs) const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, pid] : jobs) json[label] = pid ? nlohmann::json(*pid) : nlohmann::json();
  writeAtomically(file_, json.dump(2) + "\n");
}

std::map<std::string, std::optional<int>> LaunchdTable::jobs() const {
  FileLock lock(lockFile_);
  auto jobs = read();
  for (auto& [label, pid] : jobs) {
    if (pid && !processRunning(*pid)) pid.reset();
  }
  return jobs;
}

void LaunchdTable::set(const std::string& label, std::optional<int> pid) const {
  FileLock lock(lockFile_);
  auto jobs = read();
  jobs[label] = pid;
  write(jobs);
}

void LaunchdTable::remove(const std::string& label) const {
  FileLock lock(lockFile_);
  auto jobs = read();
  if (jobs.erase(label)) write(jobs);
}

void LaunchdTable::removeIfProcess(const std::string& label, int pid) const {
  FileLock lock(lockFile_);
  auto jobs = read();
  auto found = jobs.find(label);
  if (found == jobs.end() || found->second != pid) return;
  jobs.erase(found);
  write(jobs);
}

int spawnInDevice(const DeviceDirectory& directory, const std::string& udid, const InDeviceSpawn& spawn,
                  std::function<void(int)> onExit) {
  struct stat info{};
  if (::stat(spawn.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("No executable at " + spawn.path);
  }
  auto program = standInHostProgram(spawn.path).value_or(spawn.path);
  auto environment = spawn.environment;
  environment["HOME"] = directory.dataPath();
  environment["SIMULATOR_UDID"] = udid;
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
  auto arguments = spawn.arguments;
  if (arguments.empty()) arguments.push_back(spawn.path);
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto dataPath = directory.dataPath();
  std::filesystem::create_directories(dataPath);

  int failure[2];
  if (::pipe2(failure, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
  pid_t child = ::fork();
  if (child < 0) {
    ::close(failure[0]);
    ::close(failure[1]);
    throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  }
  if (child == 0) {
    ::setpgid(0, 0);
    if (::chdir(dataPath.c_str()) != 0) ::_exit(126);
    int out = childDescriptor(spawn.standardOutput);
    int err = childDescriptor(spawn.standardError);
    int in = ::open("/dev/null", O_RDONLY);
    // Move everything above the standard numbers first so no dup2 clobbers another.
    auto lift = [](int fd) { return fd >= 0 && fd < 3 ? ::fcntl(fd, F_DUPFD, 3) : fd; };
    out = lift(out);
    err = lift(err);
    in = lift(in);
    ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1); else ::close(1);
    if (err >= 0) ::dup2(err, 2); else ::close(2);
    int keep = failure[1];
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep) ::close(fd);
    }
    if (spawn.waitForDebugger) {
      ::close(keep);  // the parent must not wait on a stopped child
      keep = -1;
      ::raise(SIGSTOP);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int code = errno;
    if (keep >= 0) [[maybe_unused]] auto written = ::write(keep, &code, sizeof code);
    ::_exit(127);
  }
  ::close(failure[1]);
  int code = 0;
  ssize_t n;
  do {
    n = ::read(failure[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(failure[0]);
  std::thread([child, onExit = std::move(onExit)] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (onExit) onExit(status);
  }).detach();
  if (n == sizeof code) throw std::runtime_error("Could not run " + program + ": " + std::strerror(code));
  return child;
}

}  // namespace simplat

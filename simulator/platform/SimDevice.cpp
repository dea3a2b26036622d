// SimDevice: reads of the device record, and the lifecycle requests. Boot
// starts simdeviced (Simdeviced.hpp) and completes once it has taken the
// device to booting; shutdown signals it and completes once the record says
// shut down.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/subprocess/ProcessLiveness.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"
#include "platform/Mach.hpp"
#include "platform/NotificationManager.hpp"
#include "platform/SimDeviceIO.hpp"
#include "platform/XPCServiceHost.hpp"

#ifndef SIMPLAT_SIMDEVICED_PATH
#define SIMPLAT_SIMDEVICED_PATH "simdeviced"
#endif

namespace simplat {

namespace fs = std::filesystem;

namespace {

ErrorPtr makeError(std::int64_t code, std::string text) {
  return std::make_shared<PlatformError>(PlatformError{simErrorDomain, code, std::move(text)});
}

std::string stateWord(std::uint64_t state) {
  static const char* words[] = {"Creating", "Shutdown", "Booting", "Booted", "Shutting Down"};
  return state < 5 ? words[state] : std::to_string(state);
}

/// The runtime recorded for the device is still running: the pid exists and
/// one of its arguments names the device's data path (a stale pid of a record
/// left from an earlier run may belong to another program by now). Named is
/// the same directory, not the same text: the root may be spelled another way
/// on either side ("root/", "./root", "W//root", relative to the runtime's
/// working directory).
bool alive(int pid, const std::string& dataPath) {
  if (!QZControlCore::processRuns(pid)) return false;
  struct stat data {};
  if (::stat(dataPath.c_str(), &data) != 0) return false;
  auto process = "/proc/" + std::to_string(pid);
  auto arguments = readFile(process + "/cmdline").value_or("");
  std::size_t start = arguments.find('\0');  // past the program's name
  while (start != std::string::npos && start + 1 < arguments.size()) {
    auto end = arguments.find('\0', start + 1);
    auto argument = arguments.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    if (argument.empty()) continue;
    auto path = argument.front() == '/' ? argument : process + "/cwd/" + argument;
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == data.st_dev && named.st_ino == data.st_ino) return true;
  }
  return false;
}

template <class T>
T option(const std::map<std::string, std::any>& options, const std::string& key, T fallback) {
  auto found = options.find(key);
  if (found == options.end()) return fallback;
  if (auto value = std::any_cast<T>(&found->second)) return *value;
  return fallback;
}

/// Starts simdeviced and waits for its "booting" report. Nothing on success.
ErrorPtr spawnSimdeviced(const DeviceDirectory& directory, bool persist,
                         const std::map<std::string, std::string>& env) {
  double step = 0.2;
  try {
    step = World::current().platform().bootStepSeconds;
  } catch (const std::exception&) {}
  std::vector<std::string> args{"launchd_sim", directory.dataPath(),    "--device", directory.path(),
                                "--step",      fmt::format("{}", step), "--root",   World::current().root()};
  if (!persist) {
    args.push_back("--parent");
    args.push_back(std::to_string(::getpid()));
  }
  std::vector<std::string> environment;
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto program = simdevicedPath();

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return makeError(1, "Could not start the device: pipe failed");
  // The runtime's own streams: nothing to read, its output to the device's
  // runtime log, never the caller's descriptors.
  std::error_code ignored;
  fs::create_directories(directory.simplatDirectory(), ignored);
  auto logPath = directory.simplatDirectory() + "/runtime.log";
  pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return makeError(1, "Could not start the device: fork failed");
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    if (persist) {
      ::setsid();
      if (::fork() != 0) ::_exit(0);
    }
    int input = ::open("/dev/null", O_RDONLY);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log < 0) log = ::open("/dev/null", O_WRONLY);
    if (input < 0 || log < 0) ::_exit(127);
    ::dup2(input, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (ready[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(ready[1], 3);
    }
    ::close_range(4, ~0U, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  if (persist) {
    int status = 0;
    ::waitpid(child, &status, 0);
  } else {
    std::thread([child] {
      int status = 0;
      ::waitpid(child, &status, 0);
    }).detach();
  }
  std::string report;
  char buffer[64];
  for (;;) {
    auto n = ::read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (report.empty()) return makeError(1, "The device's runtime (" + program + ") failed to start");
  return nullptr;
}

/// Why no device can boot in this world: its owner file names an owner
/// that has ended, or cannot be used. Nothing when it has a live owner or none.
std::optional<std::string> ownerRefusal() {
  try {
    if (auto owner = World::current().openOwner()) ::close(*owner);
    return std::nullopt;
  } catch (const std::runtime_error& unusable) {
    return unusable.what();
  }
}

}  // namespace

std::string simdevicedPath() {
  if (const char* path = std::getenv("SIMPLAT_SIMDEVICED"); path && *path) return path;
  return SIMPLAT_SIMDEVICED_PATH;
}

SimDevice::SimDevice(std::string setPath, std::string udid)
    : setPath_(std::move(setPath)), udid_(std::move(udid)), directory_(setPath_, udid_) {}

std::string SimDevice::name() const {
  auto record = directory_.record();
  return record ? record->name : "";
}

std::uint64_t SimDevice::state() const {
  auto record = directory_.record();
  if (!record) return 99;
  // A runtime that died (crashed, killed) took its boot with it.
  bool running = record->state == DeviceState::booting || record->state == DeviceState::booted ||
                 record->state == DeviceState::shuttingDown;
  if (running && record->pid && !alive(*record->pid, dataPath())) return DeviceState::shutdown;
  return record->state;
}

bool SimDevice::available() const {
  auto record = directory_.record();
  return record && record->available;
}

std::shared_ptr<SimDeviceIOClient> SimDevice::io() const {
  return SimDeviceIOClient::forDevice(udid_, directory_.path());
}

std::shared_ptr<SimDeviceType> SimDevice::deviceType() const {
  auto record = directory_.record();
  if (!record) return nullptr;
  try {
    for (auto& info : World::current().platform().deviceTypes) {
      if (info.identifier == record->deviceType) return std::make_shared<SimDeviceType>(info);
    }
  } catch (const std::exception&) {}
  return nullptr;
}

std::shared_ptr<SimRuntime> SimDevice::runtime() const {
  auto record = directory_.record();
  if (!record) return nullptr;
  auto world = World::current();
  try {
    for (auto& info : world.platform().runtimes) {
      if (info.identifier == record->runtime)
        return std::make_shared<SimRuntime>(info, world.runtimeRoot(info.identifier));
    }
  } catch (const std::exception&) {}
  return nullptr;
}

std::shared_ptr<SimDeviceSet> SimDevice::deviceSet() const {
  std::error_code error;
  if (!fs::is_directory(setPath_, error)) return nullptr;
  return SimDeviceSet::atPath(setPath_);
}

std::shared_ptr<SimDeviceNotifier> SimDevice::notificationManager() const {
  return std::make_shared<NotificationManager>(setPath_, udid_);
}

std::optional<SimDeviceBootInfo> SimDevice::bootStatus() const {
  auto record = directory_.record();
  if (!record || !record->bootStatus) return std::nullopt;
  return SimDeviceBootInfo(*record->bootStatus);
}

void SimDevice::bootAsyncWithOptions(const std::map<std::string, std::any>& options, QueuePtr queue,
                                     Completion completion) {
  auto persist = option<bool>(options, "persist", true);
  auto env = option<std::map<std::string, std::string>>(options, "env", {});
  std::thread([self = shared_from_this(), persist, env, queue, completion] {
    ErrorPtr error;
    auto record = self->directory_.record();
    if (!record) {
      error = makeError(1, "The device " + self->udid_ + " does not exist");
    } else if (auto state = self->state(); state != DeviceState::shutdown) {
      error = makeError(invalidStateCode, "Unable to boot device in current state: " + stateWord(state));
    } else if (auto reason = self->directory_.faults().bootError) {
      error = makeError(1, *reason);
    } else if (auto refusal = runtimeSocketRefusal(self->directory_.dataPath())) {
      error = makeError(1, "Unable to boot the device: " + *refusal);
    } else if (auto unowned = ownerRefusal()) {
      error = makeError(1, "Unable to boot the device: " + *unowned);
    } else {
      auto environment = env;
      passSanitizerOptions(environment);
      error = spawnSimdeviced(self->directory_, persist, environment);
    }
    queue->async([completion, error] { completion(error); });
  }).detach();
}

void SimDevice::shutdownAsyncWithCompletionQueue(QueuePtr queue, Completion completion) {
  std::thread([self = shared_from_this(), queue, completion] {
    ErrorPtr error;
    auto record = self->directory_.record();
    if (!record) {
      error = makeError(1, "The device " + self->udid_ + " does not exist");
    } else if (record->state == DeviceState::shutdown) {
      error = makeError(alreadyShutdownCode, "Unable to shutdown device in current state: Shutdown");
    } else {
      int pid = record->pid.value_or(0);
      auto running = [&] { return alive(pid, self->dataPath()); };
      if (running()) ::kill(pid, SIGTERM);
      // Shut down once the runtime has ended, not when it marks the device
      // down: it still writes in the device's data (its log, a sanitizer's
      // report) on its way out, and an erase that follows removes that data.
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (running() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (running() && self->state() != DeviceState::shutdown) ::kill(pid, SIGKILL);
      // A runtime that died without finishing leaves the record to us.
      self->directory_.update([](DeviceRecord& r) {
        r.state = DeviceState::shutdown;
        r.pid.reset();
        r.bootStatus.reset();
      });
    }
    queue->async([completion, error] { completion(error); });
  }).detach();
}

void SimDevice::eraseContentsAndSettingsAsyncWithCompletionQueue(QueuePtr queue, Completion completion) {
  std::thread([self = shared_from_this(), queue, completion] {
    ErrorPtr error;
    auto record = self->directory_.record();
    if (!record) {
      error = makeError(1, "The device " + self->udid_ + " does not exist");
    } else if (record->state != DeviceState::shutdown && record->state != DeviceState::creating) {
      error = makeError(invalidStateCode,
                        "Unable to erase contents and settings in current state: " + stateWord(record->state));
    } else {
      // A removal that fails is the erase's failure: making the directory
      // again would clear its error.
      std::error_code fsError;
      auto failed = removeTree(self->dataPath());
      if (!failed) {
        fs::create_directories(self->dataPath(), fsError);
        if (fsError) failed = "could not make " + self->dataPath() + " again: " + fsError.message();
      }
      if (failed) {
        error = makeError(1, "Could not erase the device: " + *failed);
      } else {
        self->directory_.update([](DeviceRecord& r) { r.state = DeviceState::shutdown; });
      }
    }
    queue->async([completion, error] { completion(error); });
  }).detach();
}

bool SimDevice::openURL(const std::string& url, ErrorPtr* error) {
  if (state() != DeviceState::booted) {
    if (error) *error = makeError(invalidStateCode, "Unable to open URL in current state: " + stateWord(state()));
    return false;
  }
  fs::create_directories(directory_.simplatDirectory());
  std::ofstream out(directory_.simplatDirectory() + "/opened-urls.jsonl", std::ios::app);
  out << nlohmann::json{{"url", url}}.dump() << "\n";
  return static_cast<bool>(out);
}

std::size_t SimDevice::hash() const { return std::hash<std::string>{}(directory_.path()); }

std::string SimDevice::description() const { return "<SimDevice: " + name() + " (" + udid_ + ")>"; }

std::uint32_t SimDevice::lookup(const std::string& service, ErrorPtr* error) const {
  auto fail = [&](std::int64_t code, const std::string& text) -> std::uint32_t {
    if (error) *error = std::make_shared<PlatformError>(PlatformError{simErrorDomain, code, text});
    return 0;
  };
  auto services = XPCServiceHost::vended(directory_);
  if (!services || std::find(services->begin(), services->end(), service) == services->end() ||
      directory_.faults().missingServices.contains(service)) {
    return fail(invalidStateCode, "The service " + service + " is not supported by this runtime");
  }
  int fd = XPCServiceHost::connect(udid_, service);
  if (fd < 0) return fail(lookupFailedCode, "Failed to look up " + service);
  return makePort(fd);
}

}  // namespace simplat

// simdeviced: the runtime of one booted simulated device. Started by boot as
// `launchd_sim <data path> --device DIR --step SECONDS --root WORLD [--parent PID]`, with
// exactly the boot's environment and the readiness pipe on descriptor 3. It
// takes the device to booting (2), reports, steps the boot status to its
// terminal value, writes the boot identity (data/simplat/boot.json), listens
// on data/simplat/runtime.sock and marks the device booted (3). SIGTERM shuts
// it down: 4, then 1. With --parent it also shuts down when that process
// ends (a boot tied to its caller's life), and in a world with an owner (a
// test's) when the owner ends, however it was booted.
// The jobs of the device's launchd table are killed at shutdown.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "platform/DeviceProcesses.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"
#include "platform/World.hpp"
#include "platform/XPCServiceHost.hpp"
#include "platform/ax/AXScene.hpp"
#include "simdeviced/AccessibilityService.hpp"
#include "simdeviced/CoreDeviceServices.hpp"
#include "simdeviced/DisplayServices.hpp"
#include "simdeviced/HIDServices.hpp"
#include "simdeviced/Supervisor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using simplat::BootStatusRecord;
using simplat::DeviceRecord;
namespace BootStatus = simplat::BootStatus;
namespace DeviceState = simplat::DeviceState;

struct Options {
  std::string device;
  std::string udid;  ///< the device directory's name
  double step = 0.2;
  std::optional<int> parent;
  std::string root;  ///< the world, for its catalogues
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--device") options.device = argv[i + 1];
    if (flag == "--step") options.step = std::atof(argv[i + 1]);
    if (flag == "--parent") options.parent = std::atoi(argv[i + 1]);
    if (flag == "--root") options.root = argv[i + 1];
  }
  options.udid = fs::path(options.device).filename().string();
  return options;
}

class Runtime {
 public:
  Runtime(Options options)
      : options_(std::move(options)), directory_(options_.device), supervisor_(directory_, options_.udid) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals_, nullptr);
    if (options_.parent) parentFd_ = static_cast<int>(::syscall(SYS_pidfd_open, *options_.parent, 0));
    if (!options_.root.empty()) {
      try {
        ownerFd_ = simplat::World(options_.root).openOwner().value_or(-1);
      } catch (const std::exception& unusable) {
        // Boot refuses such a world; one whose owner went meanwhile ends here.
        std::fprintf(stderr, "launchd_sim: shutting down: %s\n", unusable.what());
        ownerGone_ = true;
      }
    }
  }

  int run() {
    start_ = std::chrono::steady_clock::now();
    setStatus(DeviceState::booting, BootStatus::booting, false, ::getpid());
    std::string ready = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] auto written = ::write(3, ready.data(), ready.size());
    ::close(3);
    if (directory_.faults().stuckBooting) {
      waitForStop(-1);
      return shutdown();
    }
    if (waitForStop(options_.step) || !step(DeviceState::booting, BootStatus::waitingOnBackboard)) return shutdown();
    clearLastBootsPrograms();
    writeBootIdentity();
    // The system daemons that host-side tools manage through launchctl.
    simplat::LaunchdTable(directory_).set("locationd", std::nullopt);
    // SpringBoard's stand-in runs inside this process.
    simplat::LaunchdTable(directory_).set("com.apple.SpringBoard", ::getpid());
    listen();
    services_.emplace(directory_, options_.udid);
    startDisplays();
    purple_ = simdeviced::vendHIDServices(*services_, directory_, simplat::World(options_.root));
    simdeviced::vendCoreDeviceServices(*services_);
    simdeviced::vendAccessibilityService(*services_);
    if (!step(DeviceState::booted, BootStatus::waitingOnSystemApp)) return shutdown();
    if (waitForStop(options_.step)) return shutdown();
    setStatus(DeviceState::booted, BootStatus::finished, true, ::getpid());
    waitForStop(-1);
    return shutdown();
  }

 private:
  bool step(std::uint64_t state, std::uint32_t status) {
    setStatus(state, status, false, ::getpid());
    return !waitForStop(options_.step);
  }

  void setStatus(std::uint64_t state, std::uint32_t status, bool terminal, std::optional<int> pid) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    directory_.update([&](DeviceRecord& r) {
      r.state = state;
      r.pid = pid;
      r.bootStatus = BootStatusRecord{status, elapsed, std::nullopt, 0, terminal};
    });
  }

  void startDisplays() {
    auto record = directory_.record();
    if (!record || options_.root.empty()) return;
    try {
      auto platform = simplat::World(options_.root).platform();
      for (const auto& type : platform.deviceTypes) {
        if (type.identifier != record->deviceType) continue;
        displays_ = std::make_shared<simdeviced::DisplayServices>(directory_, options_.udid, type, platform);
        displays_->start(*services_);
      }
    } catch (const std::exception&) {
      // A world without a readable platform has no displays.
    }
  }

  /// The programs of a runtime that was killed ended with it, but could not
  /// take their scenes away: those go now.
  void clearLastBootsPrograms() {
    auto file = directory_.simplatDirectory() + "/children.json";
    auto pids = nlohmann::json::parse(simplat::readFile(file).value_or("[]"), nullptr, false);
    simplat::ax::SceneDirectory scenes(directory_.dataPath());
    if (pids.is_array())
      for (const auto& pid : pids)
        if (pid.is_number_integer()) {
          scenes.remove(pid.get<int>());
          scenes.clearFrontmost(pid.get<int>());
        }
    std::error_code ignored;
    fs::remove(file, ignored);
  }

  void writeBootIdentity() {
    fs::create_directories(directory_.simplatDirectory());
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto equals = entry.find('=');
      if (equals == std::string::npos) continue;
      // The sanitizer options the platform passes on belong to the build, not to the boot.
      auto name = entry.substr(0, equals);
      if (name == "ASAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "TSAN_OPTIONS")
        continue;
      env[name] = entry.substr(equals + 1);
    }
    nlohmann::ordered_json boot{{"boot_id", QZControlCore::makeUuidString()},
                                {"persist", !options_.parent.has_value()},
                                {"pid", ::getpid()},
                                {"env", env}};
    simplat::writeAtomically(directory_.simplatDirectory() + "/boot.json", boot.dump(2) + "\n");
    // The runtime rewrites its bootstrap plist on every boot; its time stamp
    // tells boots apart.
    fs::create_directories(directory_.dataPath() + "/var/run");
    simplat::writeAtomically(directory_.dataPath() + "/var/run/launchd_bootstrap.plist", boot.dump() + "\n");
  }

  void listen() {
    socketPath_ = simplat::runtimeSocketPath(directory_.dataPath());
    ::unlink(socketPath_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path) return;
    std::strcpy(address.sun_path, socketPath_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 8) != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
    }
  }

  /// Waits `seconds` (forever when negative); true when asked to stop.
  bool waitForStop(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
    for (;;) {
      int timeout = -1;
      if (seconds >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<long long>(left.count(), 100));
      } else {
        timeout = 100;
      }
      timespec none{0, 0};
      if (ownerGone_ || ::sigtimedwait(&signals_, nullptr, &none) > 0) return true;
      std::vector<pollfd> fds = {{parentFd_, POLLIN, 0}, {ownerFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
      for (const auto& child : supervisor_.descriptors()) fds.push_back(child);
      if (::poll(fds.data(), fds.size(), timeout) > 0) {
        if (fds[0].revents || fds[1].revents) return true;
        if (fds[2].revents & POLLIN) {
          int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) supervisor_.serve(client);
        }
        for (std::size_t i = 3; i < fds.size(); ++i)
          if (fds[i].revents) supervisor_.ready(fds[i].fd);
      }
    }
  }

  int shutdown() {
    // No thread of the device runs past its end: the services with their
    // connections, the renderer and the Purple drain are stopped and joined
    // before the device is marked down and the process ends.
    if (services_) services_->stop();
    purple_ = {};
    displays_.reset();
    supervisor_.killAll();
    try {
      setStatus(DeviceState::shuttingDown, BootStatus::booting, false, ::getpid());
    } catch (const std::exception&) {
      return 1;  // the device is gone
    }
    // In-device jobs end with their device.
    try {
      simplat::LaunchdTable table(directory_);
      for (const auto& [label, pid] : table.jobs()) {
        if (pid && *pid != ::getpid()) ::kill(*pid, SIGKILL);
        table.remove(label);
      }
    } catch (const std::exception&) {}
    if (listenFd_ >= 0) ::close(listenFd_);
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    std::error_code ignored;
    fs::remove(directory_.simplatDirectory() + "/services.json", ignored);
    directory_.update([](DeviceRecord& r) {
      r.state = DeviceState::shutdown;
      r.pid.reset();
      r.bootStatus.reset();
    });
    return 0;
  }

  Options options_;
  simplat::DeviceDirectory directory_;
  simdeviced::Supervisor supervisor_;
  sigset_t signals_{};
  int parentFd_ = -1;
  int ownerFd_ = -1;        ///< the world's owner, when it has one
  bool ownerGone_ = false;  ///< the world's owner ended before this boot
  int listenFd_ = -1;
  std::string socketPath_;
  std::chrono::steady_clock::time_point start_;
  std::optional<simplat::XPCServiceHost> services_;
  std::shared_ptr<simdeviced::DisplayServices> displays_;
  std::jthread purple_;  ///< the Purple port's drain
};

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_NAME, "launchd_sim");
  auto options = parse(argc, argv);
  if (options.device.empty()) {
    ::write(2, "simdeviced: no --device\n", 24);
    return 2;
  }
  try {
    return Runtime(options).run();
  } catch (const std::exception& e) {
    std::string line = std::string("simdeviced: ") + e.what() + "\n";
    [[maybe_unused]] auto written = ::write(2, line.data(), line.size());
    return 1;
  }
}

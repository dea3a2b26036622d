// Handoffs with protocol-level observers that ignore the handoff notice:
// 12 sessions print numbered lines of 100 bytes, up to 1,500 lines/s each
// (the rate is printed as measured), and 0, 1 or
// 10 observers (attached in observe mode, without "carry") each watch one
// of them, attaching again whenever their connection ends. Reports, for
// each count, the time from the handoff request until the new image answers
// a hello (median and max of 5 handoffs), and the lines the observers did
// not see (from the first to the last line each saw; the goal is 0).
//
//   daemon_handoff_observers_driver PLAXOND
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "protocol/control.hpp"
#include "protocol/frame_fd.hpp"
#include "socket_client.hpp"

namespace fs = std::filesystem;
namespace ctl = plaxon::protocol::control;
using plaxon::protocol::Control;
using Clock = std::chrono::steady_clock;
using plaxon::bench::connect_to;
using plaxon::bench::next_control;
using plaxon::bench::start_daemon;

namespace {

constexpr int kSessions = 12;
constexpr int kHandoffs = 5;
// 30 lines of 100 bytes every 20 ms: up to 1,500 lines/s, more than the
// replay ring holds in a second.
constexpr const char* kFlood =
    "pad=$(printf '%090d' 0); i=1; while :; do seq -f \"%.0f $pad\" $i $((i+29)); i=$((i+30)); sleep 0.02; done";

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "daemon_handoff_observers_driver: {}\n", why);
  std::exit(1);
}

int hello(const fs::path& socket, std::vector<std::string> caps = {}) {
  return plaxon::bench::say_hello(socket, "daemon_handoff_observers_driver", std::move(caps));
}

std::string create(const fs::path& socket) {
  auto id = plaxon::bench::create_session(socket, "daemon_handoff_observers_driver", {"/bin/sh", "-c", kFlood});
  if (!id) die("create failed");
  return *id;
}

// One observer: the lines it saw, attaching again after every end.
class Observer {
 public:
  Observer(fs::path socket, std::string id) : socket_(std::move(socket)), id_(std::move(id)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Observer() { stop(); }
  void stop() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
  }
  /// Lines between the first and the last it saw that it did not see.
  std::size_t missed() const {
    if (seen_.empty()) return 0;
    const std::uint64_t span = *seen_.rbegin() - *seen_.begin() + 1;
    return span - seen_.size();
  }
  std::size_t seen() const { return seen_.size(); }

 private:
  void run() {
    while (!stop_) {
      const int fd = hello(socket_);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        fd_ = fd;
      }
      ctl::Attach attach;
      attach.target = id_;
      attach.mode = plaxon::protocol::AttachMode::observe;
      attach.seq = 2;
      if (plaxon::protocol::write_control_frame_fd(fd, Control(attach))) read(fd);
      std::lock_guard lock(mutex_);
      ::close(fd);
      fd_ = -1;
    }
  }
  // Until the connection ends; the notice is ignored. A replay after an
  // attach may begin inside a line: that line is skipped.
  void read(int fd) {
    std::string line;  // the line's number: its leading digits
    bool number_done = false;
    bool skip_partial = true;
    for (;;) {
      auto frame = plaxon::protocol::read_frame_fd(fd);
      if (!frame || !*frame) return;
      auto* data = (*frame)->get<plaxon::protocol::Data>();
      if (!data) continue;
      for (const std::uint8_t byte : data->bytes) {
        if (byte == '\n') {
          if (!skip_partial && !line.empty()) seen_.insert(std::strtoull(line.c_str(), nullptr, 10));
          skip_partial = false;
          number_done = false;
          line.clear();
        } else if (!number_done && byte >= '0' && byte <= '9') {
          line.push_back(static_cast<char>(byte));
        } else {
          number_done = true;
        }
      }
    }
  }

  fs::path socket_;
  std::string id_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int fd_ = -1;
  std::set<std::uint64_t> seen_;
};

struct Run {
  double median_ms = 0, max_ms = 0;
  std::size_t missed = 0, seen = 0;
  double rate = 0;  ///< lines/s of a watched session, as the observers saw them
};

Run run(const char* plaxond, int observers) {
  const fs::path root = fs::temp_directory_path() / fmt::format("plaxon-observers-bench-{}-{}", ::getpid(), observers);
  fs::remove_all(root);
  auto daemon = start_daemon(plaxond, root);
  if (daemon.pid < 0) die("the daemon did not start");
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(create(daemon.socket));
  Run out;
  {
    std::vector<std::unique_ptr<Observer>> watching;
    const auto attached_at = Clock::now();
    for (int i = 0; i < observers; ++i)
      watching.push_back(std::make_unique<Observer>(daemon.socket, ids[i % kSessions]));
    std::vector<double> ms;
    for (int round = 0; round < kHandoffs; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const int asker = hello(daemon.socket, {"handoff"});
      if (asker < 0) die("cannot connect to ask for a handoff");
      const auto began = Clock::now();
      (void)plaxon::protocol::write_control_frame_fd(asker, Control(ctl::Handoff{plaxond, 3}));
      auto answer = next_control(asker);
      if (!answer || !answer->is<ctl::Ok>()) die("handoff refused");
      while (next_control(asker)) {}  // the old image's connections end at the exec
      ::close(asker);
      int probe = -1;
      while ((probe = hello(daemon.socket)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::close(probe);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::sort(ms.begin(), ms.end());
    out.median_ms = ms[ms.size() / 2];
    out.max_ms = ms.back();
    // Stopped first, so nothing is read while it is counted.
    for (auto& o : watching) o->stop();
    for (auto& o : watching) {
      out.missed += o->missed();
      out.seen += o->seen();
    }
    if (observers > 0)
      out.rate = static_cast<double>(out.missed + out.seen) / observers /
                 std::chrono::duration<double>(Clock::now() - attached_at).count();
  }
  ::kill(daemon.pid, SIGTERM);
  ::waitpid(daemon.pid, nullptr, 0);
  fs::remove_all(root);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: daemon_handoff_observers_driver PLAXOND");
  ::signal(SIGPIPE, SIG_IGN);
  fmt::print("handoffs with observers that ignore the notice ({} flooding sessions, {} handoffs each)\n", kSessions,
             kHandoffs);
  for (const int observers : {0, 1, 10}) {
    const Run r = run(argv[1], observers);
    fmt::print(
        "observers {:2}: handoff to answering median {:.1f} ms, max {:.1f} ms; lines missed {} of {} ({:.0f} "
        "lines/s per session)\n",
        observers, r.median_ms, r.max_ms, r.missed, r.missed + r.seen, r.rate);
  }
  return 0;
}

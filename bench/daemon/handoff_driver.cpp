// Typed keys through handoffs: `plaxon tab attach` on a pty of its own
// while a typist writes 1,500 tokens/s into that terminal and 10 other
// sessions flood output, through 20 handoffs. The client attaches again by
// itself after each. Reports the bytes typed that never reached the
// program, whether they arrived in order, and the time from each handoff
// request until the client says it is attached again.
//
//   daemon_handoff_driver PLAXOND PLAXON [daemon|client]
//
// "daemon" (the default): the client hands its terminal to the daemon,
// which reads the keys; "client": the client reads them (its output goes
// elsewhere, so the terminal is not handed).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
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

constexpr int kHandoffs = 20;
constexpr int kFlooders = 10;
constexpr auto kTokenGap = std::chrono::microseconds(667);
constexpr std::string_view kReattached = "reattached to ";

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "daemon_handoff_driver: {}\n", why);
  std::exit(1);
}

int client(const fs::path& socket, std::vector<std::string> caps = {}) {
  return plaxon::bench::say_hello(socket, "daemon_handoff_driver", std::move(caps));
}

void create(const fs::path& socket, std::vector<std::string> argv) {
  if (!plaxon::bench::create_session(socket, "daemon_handoff_driver", std::move(argv))) die("create failed");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The attach client on a pty; the terminal's output is read all along and
// each "reattached" line is timed.
class Terminal {
 public:
  Terminal(const char* plaxon, const std::vector<std::string>& args, bool output_apart) {
    int slave = -1;
    winsize size{30, 100, 0, 0};
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) die("openpty failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 2);
      ::dup2(output_apart ? ::open("/dev/null", O_WRONLY) : slave, 1);
      ::close(master_);
      if (slave > 2) ::close(slave);
      std::vector<char*> argv{const_cast<char*>(plaxon)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(plaxon, argv.data());
      ::_exit(127);
    }
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] {
      char buffer[65536];
      std::string tail;
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.find("[attached to ") != std::string::npos) attached_ = true;
        for (auto at = tail.find(kReattached); at != std::string::npos; at = tail.find(kReattached, at + 1)) {
          std::lock_guard lock(mutex_);
          reattached_.push_back(Clock::now());
        }
        tail.erase(0, tail.size() - std::min(tail.size(), kReattached.size() - 1));
      }
    });
  }
  ~Terminal() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    stop_ = true;
    reader_.join();
    ::close(master_);
  }
  /// False when the terminal took none of it for 20 s.
  bool type(std::string_view keys) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n > 0) {
        keys.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || Clock::now() > until) return false;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }
  /// The client said it is attached.
  bool attached() const { return attached_; }
  /// When the client said it attached again for the `n`th time (from 1),
  /// waiting up to 30 s; none when it did not.
  std::optional<Clock::time_point> reattached(std::size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (reattached_.size() >= n) return reattached_[n - 1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> attached_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> reattached_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) die("usage: daemon_handoff_driver PLAXOND PLAXON [daemon|client]");
  const std::string road = argc == 4 ? argv[3] : "daemon";
  if (road != "daemon" && road != "client") die("the keys are read by the daemon or the client");
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / fmt::format("plaxon-handoff-bench-{}", ::getpid());
  fs::remove_all(root);
  auto daemon = start_daemon(argv[1], root);
  if (daemon.pid < 0) die("the daemon did not start");
  ::setenv("PLAXOND_BIN", argv[1], 1);
  for (int i = 0; i < kFlooders; ++i) create(daemon.socket, {"/bin/sh", "-c", "while :; do seq 1 100000; done"});
  const fs::path out = root / "typed";
  const fs::path ready = root / "ready";
  std::string sent;
  int token = 0;
  std::vector<double> handoff_ms;
  {
    Terminal terminal(argv[2],
                      {"tab", "attach", "typist", "--", "/bin/sh", "-c",
                       fmt::format("stty raw -echo -iexten; touch {}; exec cat > {}", ready.string(), out.string())},
                      road == "client");
    for (int i = 0; i < 2000 && !(fs::exists(ready) && terminal.attached()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(ready) || !terminal.attached()) die("the typist did not attach");
    std::atomic<bool> stop{false};
    std::thread keys([&] {
      while (!stop) {
        const std::string t = fmt::format("k{:07d} ", token);
        if (!terminal.type(t)) return;
        sent += t;
        ++token;
        std::this_thread::sleep_for(kTokenGap);
      }
    });
    for (int round = 1; round <= kHandoffs; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int asker = client(daemon.socket, {"handoff"});
      if (asker < 0) die("cannot connect to ask for a handoff");
      const auto began = Clock::now();
      (void)plaxon::protocol::write_control_frame_fd(asker, Control(ctl::Handoff{argv[1], 3}));
      auto answer = next_control(asker);
      if (!answer || !answer->is<ctl::Ok>()) die("handoff refused");
      const auto again = terminal.reattached(static_cast<std::size_t>(round));
      ::close(asker);
      if (!again) {
        stop = true;
        keys.join();
        die(fmt::format("the client did not attach again after handoff {}", round));
      }
      handoff_ms.push_back(std::chrono::duration<double, std::milli>(*again - began).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    keys.join();
    // The last token went to a session that stayed put.
    const std::string last = fmt::format("k{:07d} ", token - 1);
    for (int i = 0; i < 1000 && read_text(out).find(last) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string got = read_text(out);
  std::size_t lost_tokens = 0;
  for (int n = 0; n < token; ++n)
    if (got.find(fmt::format("k{:07d} ", n)) == std::string::npos) ++lost_tokens;
  std::sort(handoff_ms.begin(), handoff_ms.end());
  fmt::print("handoffs: {} (plaxon tab attach, keys read by the {}, typist at 1,500 tokens/s, {} flooding sessions)\n",
             kHandoffs, road, kFlooders);
  fmt::print("handoff to re-attached: median {:.1f} ms, max {:.1f} ms\n", handoff_ms[handoff_ms.size() / 2],
             handoff_ms.back());
  fmt::print("typed: {} bytes ({} tokens); lost: {} bytes ({} tokens); in order: {}\n", sent.size(), token,
             sent.size() > got.size() ? sent.size() - got.size() : 0, lost_tokens, got == sent ? "yes" : "no");
  ::kill(daemon.pid, SIGTERM);
  ::waitpid(daemon.pid, nullptr, 0);
  fs::remove_all(root);
  return lost_tokens == 0 && got == sent ? 0 : 1;
}

// A 64 MiB bracketed paste through the interactive client into a program
// that reads 1 MiB a second for 5 s, then at full speed: the bytes that
// arrive (all of them, or the bench fails), the time until the last one,
// and the daemon's peak resident memory. Run twice: with the daemon
// reading the keys from the terminal itself, and with the client reading
// them and sending them over the socket (its output elsewhere). Then
// pastes just above the program's input hold (4 MiB and 40, 100 or 300 KiB)
// into a program that reads nothing for 3 s, then exactly the paste, by
// both roads again: every byte must arrive with no key typed after it.
// Last, the ways out of a 64 MiB plain paste into a program that reads
// 1 KiB every 20 ms: the detach key typed behind it, or SIGTERM or SIGHUP
// 2 s into it; how long the client takes to get out, and how many lines
// of the paste are left for the shell after it (the bench fails unless 0).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "daemon_pid.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using plaxon::bench::daemon_pid;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::size_t peak_rss(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::size_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Reads and drops what the terminal shows for `limit`.
void drain(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    char buffer[65536];
    (void)!::read(fd, buffer, sizeof buffer);
  }
}

// A directory of its own for a daemon, set in the environment.
fs::path bench_dir() {
  std::string tmpl = (fs::temp_directory_path() / "plaxon-paste-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  for (const char* sub : {"home", "run", "state"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path bin = fs::path(PLAXON_BINARY_DIR) / "bin";
  const fs::path socket = dir / "run" / "plaxond.sock";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("PLAXOND_SOCK", socket.c_str(), 1);
  ::setenv("PLAXOND_BIN", (bin / "plaxond").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  return dir;
}

// The interactive client on a terminal of its own (`master` its other
// end), attached to a new tab `tab` that runs `program`; with
// `keys_over_socket` its output goes to /dev/null, so it reads the keys.
pid_t start_client(bool keys_over_socket, const char* tab, const std::string& program, int& master) {
  const fs::path bin = fs::path(PLAXON_BINARY_DIR) / "bin";
  winsize ws{40, 120, 0, 0};
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
  if (child == 0) {
    if (keys_over_socket) ::dup2(::open("/dev/null", O_WRONLY), 1);
    const std::string plaxon = (bin / "plaxon").string();
    ::execl(plaxon.c_str(), plaxon.c_str(), "tab", "attach", tab, "--", "/bin/sh", "-c", program.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// Drains the terminal until the program has touched `ready` (20 s at most).
void wait_ready(int master, const fs::path& ready) {
  for (const auto until = Clock::now() + std::chrono::seconds(20); !fs::exists(ready) && Clock::now() < until;)
    drain(master, std::chrono::milliseconds(50));
}

// Types all of `keys` into the terminal; false when a write fails.
bool type_all(int master, std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool run(bool keys_over_socket, std::size_t size, bool slow_reader) {
  const fs::path dir = bench_dir();
  const fs::path socket = dir / "run" / "plaxond.sock";
  std::string paste = "\x1b[200~";
  for (std::size_t line = 0; paste.size() < size; ++line) paste += fmt::format("{:08} pasted text\n", line);
  paste.resize(size);
  paste += "\x1b[201~";
  const fs::path out = dir / "received", ready = dir / "ready";
  const std::string program = slow_reader
                                  ? fmt::format(
                                        "stty raw -echo -iexten; printf '\\033[?2004h'; touch {1}; "
                                        "for s in 1 2 3 4 5; do head -c {2} >> {0}; sleep 1; done; head -c {3} >> {0}; "
                                        "exec sleep 1000",
                                        out.string(), ready.string(), kMiB, paste.size() - 5 * kMiB)
                                  : fmt::format(
                                        "stty raw -echo -iexten; printf '\\033[?2004h'; touch {1}; sleep 3; "
                                        "head -c {2} >> {0}; exec sleep 1000",
                                        out.string(), ready.string(), paste.size());

  int master = -1;
  const pid_t child = start_client(keys_over_socket, "paste", program, master);
  wait_ready(master, ready);
  const int daemon = daemon_pid(socket);

  const auto start = Clock::now();
  std::thread typist([&] { type_all(master, paste); });
  std::size_t got = 0;
  const auto until = start + std::chrono::seconds(slow_reader ? 300 : 60);
  while ((got = size_of(out)) < paste.size() && Clock::now() < until) drain(master, std::chrono::milliseconds(20));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t peak = daemon > 0 ? peak_rss(daemon) : 0;

  std::string received;
  {
    std::ifstream in(out, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), {});
  }
  const bool whole = received == paste;
  const std::string what = slow_reader ? fmt::format("{} MiB paste", size / kMiB)
                                       : fmt::format("4 MiB + {} KiB paste", (size - 4 * kMiB) / 1024);
  fmt::print("{}, keys read by the {}: {} of {} bytes delivered{}, {:.2f} s, daemon peak RSS {:.1f} MiB\n", what,
             keys_over_socket ? "client" : "daemon", got, paste.size(), whole ? " byte-exact" : " CHANGED", secs,
             static_cast<double>(peak) / kMiB);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(master);
  typist.join();
  if (daemon > 0) ::kill(daemon, SIGTERM);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return whole;
}

// The way out (`sig`, or the detach key when 0) of a 64 MiB plain paste.
bool way_out(bool keys_over_socket, int sig) {
  const fs::path dir = bench_dir();
  const fs::path socket = dir / "run" / "plaxond.sock";
  std::string paste;
  for (std::size_t line = 0; paste.size() < 64 * kMiB; ++line) paste += fmt::format("echo {:08} pasted\n", line);
  const fs::path ready = dir / "ready";
  const std::string program = fmt::format(
      "stty raw -echo; touch {}; while dd bs=1024 count=1 2>/dev/null >/dev/null; do sleep 0.02; done", ready.string());
  int master = -1;
  const pid_t child = start_client(keys_over_socket, "wayout", program, master);
  // The shell's side of the terminal, read once the client is gone.
  const int shell = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  wait_ready(master, ready);
  const int daemon = daemon_pid(socket);

  const auto start = Clock::now();
  std::atomic<bool> typed{false};
  std::atomic<Clock::rep> key_at{0};
  std::thread typist([&] {
    if (!type_all(master, paste)) return;
    // The key pressed during the paste reaches the terminal behind it.
    if (sig == 0) {
      key_at = Clock::now().time_since_epoch().count();
      (void)!::write(master, "\x1c", 1);
    }
    typed = true;
  });
  Clock::time_point asked{};
  if (sig != 0) {
    while (Clock::now() < start + std::chrono::seconds(2)) drain(master, std::chrono::milliseconds(20));
    asked = Clock::now();
    ::kill(child, sig);
  }
  pid_t reaped = 0;
  const auto until = start + std::chrono::seconds(120);
  while ((reaped = ::waitpid(child, nullptr, WNOHANG)) == 0 && Clock::now() < until)
    drain(master, std::chrono::milliseconds(5));
  const auto out = Clock::now();
  const bool ended = reaped == child;
  if (sig == 0) asked = Clock::time_point(Clock::duration(key_at.load()));
  // What the shell would read: the rest of the paste, until it is all
  // typed and the terminal is quiet for a while.
  std::size_t lines = 0;
  for (auto quiet = Clock::now();;) {
    char buffer[65536];
    const ssize_t n = ::read(shell, buffer, sizeof buffer);
    if (n > 0) {
      lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
      quiet = Clock::now();
      continue;
    }
    drain(master, std::chrono::milliseconds(10));
    if (typed && Clock::now() - quiet > std::chrono::milliseconds(500)) break;
    if (Clock::now() - quiet > std::chrono::seconds(10)) break;
  }
  const char* way = sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "the detach key";
  fmt::print(
      "{} during a 64 MiB paste, keys read by the {}: out {:.2f} s after it ({:.2f} s into the paste), "
      "{} lines left for the shell\n",
      way, keys_over_socket ? "client" : "daemon", std::chrono::duration<double>(out - asked).count(),
      std::chrono::duration<double>(out - start).count(), lines);
  if (!ended) {
    fmt::print("  the client did not get out\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(shell);
  ::close(master);
  typist.join();
  if (daemon > 0) ::kill(daemon, SIGTERM);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ended && lines == 0;
}

}  // namespace

// With "ways-out", only the ways out of a paste.
int main(int argc, char** argv) {
  bool all = true;
  const bool ways_only = argc > 1 && std::string_view(argv[1]) == "ways-out";
  for (const bool by_client : {false, true})
    if (!ways_only) all = run(by_client, 64 * kMiB, true) && all;
  for (const std::size_t above : {40, 100, 300})
    for (const bool by_client : {false, true})
      if (!ways_only) all = run(by_client, 4 * kMiB + above * 1024, false) && all;
  std::fflush(stdout);
  for (const int sig : {0, SIGTERM, SIGHUP})
    for (const bool by_client : {false, true}) all = way_out(by_client, sig) && all;
  return all ? 0 : 1;
}

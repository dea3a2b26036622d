// A 64 MiB bracketed paste through the interactive client into a program
// that reads 1 MiB a second for 5 s, then at full speed: the bytes that
// arrive (all of them, or the bench fails), the time until the last one,
// and the daemon's peak resident memory. Run twice: with the daemon
// reading the keys from the terminal itself, and with the client reading
// them and sending them over the socket (its output elsewhere). Then
// pastes just above the program's input hold (4 MiB and 40, 100 or 300 KiB)
// into a program that reads nothing for 3 s, then exactly the paste, by
// both roads again: every byte must arrive with no key typed after it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

bool run(bool keys_over_socket, std::size_t size, bool slow_reader) {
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

  winsize ws{40, 120, 0, 0};
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
  if (child == 0) {
    if (keys_over_socket) ::dup2(::open("/dev/null", O_WRONLY), 1);
    const std::string plaxon = (bin / "plaxon").string();
    ::execl(plaxon.c_str(), plaxon.c_str(), "tab", "attach", "paste", "--", "/bin/sh", "-c", program.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  for (const auto until = Clock::now() + std::chrono::seconds(20); !fs::exists(ready) && Clock::now() < until;)
    drain(master, std::chrono::milliseconds(50));
  const int daemon = daemon_pid(socket);

  const auto start = Clock::now();
  std::thread typist([&] {
    std::string_view left = paste;
    while (!left.empty()) {
      const ssize_t n = ::write(master, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  });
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

}  // namespace

int main() {
  bool all = true;
  for (const bool by_client : {false, true}) all = run(by_client, 64 * kMiB, true) && all;
  for (const std::size_t above : {40, 100, 300})
    for (const bool by_client : {false, true}) all = run(by_client, 4 * kMiB + above * 1024, false) && all;
  return all ? 0 : 1;
}

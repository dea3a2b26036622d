// Keystroke round trip and output throughput through the interactive
// client: `plaxon tab attach` runs on a pseudo-terminal against a private
// daemon; the bench types into it and reads what the client draws.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "daemon_pid.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using plaxon::bench::daemon_pid;

namespace {

std::string seen;

// Reads from the pty until `text` appears after `from`, or `limit` passes.
bool wait_for(int fd, const std::string& text, std::size_t from = 0,
              std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + limit;
  while (seen.find(text, from) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    // Keep only a tail: the text waited for is short.
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 4096), from = 0;
  }
  return true;
}

void put(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "plaxon-attach-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  for (const char* sub : {"home", "run", "state"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path bin = fs::path(PLAXON_BINARY_DIR) / "bin";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("PLAXOND_SOCK", (dir / "run" / "plaxond.sock").c_str(), 1);
  ::setenv("PLAXOND_BIN", (bin / "plaxond").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);

  winsize ws{40, 120, 0, 0};
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
  if (child == 0) {
    const std::string plaxon = (bin / "plaxon").string();
    ::execl(plaxon.c_str(), plaxon.c_str(), "tab", "attach", "bench", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!wait_for(master, "[attached to bench")) {
    fmt::print(stderr, "attach did not start\n");
    return 1;
  }
  put(master, "PS1='$ '\r");
  wait_for(master, "$ ", seen.size());

  // Round trip: one keystroke at the shell's prompt, echoed by the
  // session's terminal and drawn by the client.
  std::vector<double> micros;
  for (int i = 0; i < 200; ++i) {
    const std::size_t from = seen.size();
    const char key = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    put(master, std::string(1, key));
    if (!wait_for(master, std::string(1, key), from)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  put(master, "\x15");
  std::sort(micros.begin(), micros.end());
  if (!micros.empty())
    fmt::print("keystroke round trip: {} samples, median {:.0f} us, p99 {:.0f} us\n", micros.size(),
               micros[micros.size() / 2], micros[micros.size() * 99 / 100]);

  // Throughput: 16 MiB of output drawn through the client.
  const std::size_t from = seen.size();
  const auto start = Clock::now();
  put(master, "head -c 16777216 /dev/zero | tr '\\0' x; echo; echo end-$((40+2))\r");
  const bool done = wait_for(master, "end-42", from, std::chrono::seconds(300));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (done) fmt::print("output throughput: {:.1f} MiB/s (16 MiB in {:.2f} s)\n", 16.0 / secs, secs);
  seen.clear();

  put(master, "\x1c");
  int status = 0;
  ::waitpid(child, &status, 0);
  if (const int pid = daemon_pid(dir / "run" / "plaxond.sock"); pid > 0) ::kill(pid, SIGTERM);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return done ? 0 : 1;
}

// Runs plaxon-tailnet with the loopback node for the end-to-end tests: its
// status lines are read from a pipe with a deadline, its log goes to a file,
// and its standard input is a pipe the test closes to stop it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/spawn.hpp"

namespace plaxon::e2e::tailnet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the helper binary with pipes on its standard input and output, and gives tests ways to
// wait for what it does. Output is gathered in a buffer and handed out line by line, and the exit
// is awaited by polling, so a stuck helper fails a test instead of blocking it. Destroying the
// process object kills and reaps a child that hasn't been waited for. The free functions imitate
// peers on loopback addresses and read files or sockets to their end.
inline const fs::path kHelper = fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxon-tailnet";

// A file that can't be opened reads as empty text, so callers can poll for one that doesn't exist
// yet.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so it is tried at least once even with a deadline of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// A scenario of the loopback node: this node belongs to user 1; 127.0.0.2
/// is the owner's laptop, 127.0.0.3 another user's, 127.0.0.4 a tagged
/// device of the owner.
inline std::string scenario(const std::string& extra = "") {
  return std::string(R"({"dns_name":"box.tail1.ts.net.","ips":["100.64.0.1","fd7a:115c::1"],"tailnet":"example.com",)"
                     R"("user":1,"users":[{"id":1,"login":"owner@example.com"},{"id":2,"login":"other@example.com"}],)"
                     R"("peers":[{"address":"127.0.0.2","user":1},{"address":"127.0.0.3","user":2},)"
                     R"({"address":"127.0.0.4","user":1,"tags":["tag:server"]}],)"
                     R"("auth_url":"https://login.example/a/1")") +
         extra + "}";
}

class HelperProcess {
 public:
  HelperProcess(std::vector<std::string> args, std::vector<std::string> env, const fs::path& log) {
    int in[2], out[2];
    // Close-on-exec keeps the test's pipe ends out of the child. A child holding the write end of
    // its own input would never see the end of it.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::SpawnOptions spawn;
    spawn.program = kHelper.string();
    spawn.argv = {kHelper.string()};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = std::move(env);
    spawn.fds = {{in[0], 0}, {out[1], 1}, {err, 2}};
    // The child's ends are closed here once it has been spawned. With no writer left in this
    // process, reading its output ends when the helper exits.
    auto child = proc::spawn(spawn);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    EXPECT_TRUE(child) << child.error().to_string();
    // After a failed spawn pid_ stays -1, so the destructor has nothing to kill.
    if (child) pid_ = child->pid;
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~HelperProcess() {
    close_input();
    if (stdout_ >= 0) ::close(stdout_);
    // A successful wait has reset pid_, so a pid that was already reaped, and may have been
    // reused, isn't signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void write_input(const std::string& text) { (void)!::write(stdin_, text.data(), text.size()); }
  // Can be called repeatedly; the descriptor is closed once.
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  /// The next status line; none at the end or past the deadline.
  std::optional<std::string> next_line(std::chrono::milliseconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      // Buffered lines come first, because one read may bring several: after "a\nb\n" the first
      // call returns "a" and the next returns "b" without reading.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // The output has ended or failed. A last piece without a newline stays in the buffer and
      // isn't returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Lines until one contains `text` (that one included).
  std::vector<std::string> lines_until(const std::string& text) {
    std::vector<std::string> lines;
    // Each line gets a fresh 20 s, so the total can be longer while lines keep coming.
    while (auto line = next_line()) {
      lines.push_back(*line);
      if (line->find(text) != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no line with " << text;
    return lines;
  }

  /// Waits for the exit; its code, or -1.
  int wait(std::chrono::milliseconds deadline = 20s) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
    // pid_ is kept on a timeout, so the destructor still kills the child.
    if (!ended) return -1;
    pid_ = -1;
    // Death by a signal follows the shell's convention: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

/// A TCP connection to 127.0.0.1:`port` from `source`.
inline int connect_from(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  // Binding before connecting fixes the address the helper sees as the caller. The port is left at
  // 0, so the system picks a free one.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  return fd;
}

/// Everything `fd` receives until its end (or the deadline).
inline std::string read_to_end(int fd, std::chrono::milliseconds deadline = 20s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The marker sets a silent connection apart from one that was closed, so comparing with an
    // empty string fails on a timeout.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<timeout>";
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read error such as a reset counts as the end too, so a refused caller may be cut off
    // either way.
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace plaxon::e2e::tailnet

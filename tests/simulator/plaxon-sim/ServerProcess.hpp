// A plaxon-sim (or any program) run with pipes on its standard streams:
// write request lines, read reply lines and stderr with generous deadlines,
// close the input and wait for the exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace PlaxonSim {

class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
  }
  ~ServerProcess() {
    for (int fd : {input_, output_, error_}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0 && !status_) {
      // Asked first, so that a program already ending (its exit handlers,
      // LeakSanitizer's check at exit, a sanitizer report) ends whole; one
      // that has not ended 10 seconds later is killed.
      ::kill(pid_, SIGTERM);
      int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      pollfd ended{process, POLLIN, 0};
      if (process < 0 || ::poll(&ended, 1, 10000) != 1) ::kill(pid_, SIGKILL);
      if (process >= 0) ::close(process);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    std::string bytes = line + "\n";
    [[maybe_unused]] auto n = ::write(input_, bytes.data(), bytes.size());
  }
  pid_t pid() const { return pid_; }
  void closeInput() {
    ::close(input_);
    input_ = -1;
  }
  /// The next standard-output line, or nothing at end of output or after 30 s.
  std::optional<std::string> line() { return readLine(output_, outputBuffer_, &outputClosed_); }
  std::optional<std::string> errorLine() { return readLine(error_, errorBuffer_, nullptr); }
  /// Standard output reached its end (rather than a deadline).
  bool outputClosed() const { return outputClosed_; }
  /// Everything left on standard output until it closes.
  std::string rest() {
    std::string all;
    while (auto next = line()) all += *next + "\n";
    return all;
  }
  /// The exit status, or nothing when the process is still running after 30 s.
  std::optional<int> exitStatus() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        ::usleep(10000);
      }
    }
    return status_;
  }

 private:
  static std::optional<std::string> readLine(int fd, std::string& buffer, bool* closed) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (auto end = buffer.find('\n'); end != std::string::npos) {
        auto line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        if (closed) *closed = true;
        return std::nullopt;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, error_ = -1;
  std::string outputBuffer_, errorBuffer_;
  std::optional<int> status_;
  bool outputClosed_ = false;
};

}  // namespace PlaxonSim

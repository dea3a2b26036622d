// plaxond whose log cannot be written: standard error on a pipe nobody reads
// (a paused pager, a stopped terminal), or on a file that cannot grow (a
// full disk, here a file-size limit). Serving goes on; the lines that could
// not be written are counted in the log once it takes writes again.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

class DaemonLog : public DaemonTest {
 protected:
  // A client that sends a frame the daemon refuses and reads nothing: the
  // refusal's write fails, and the daemon logs one "connection error" line.
  void log_one_line() {
    const int fd = connect_to(socket_path_);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RD);
    const char garbage[16] = {'\xff', '\xff', '\xff', '\xff'};
    ASSERT_EQ(::write(fd, garbage, sizeof garbage), ssize_t(sizeof garbage));
    ::close(fd);
  }

  // Every kind of work a user does: a session made, attached, typed into
  // and echoed, listed, killed.
  void serve_a_user() {
    const std::string id = create({"/bin/cat"});
    ASSERT_FALSE(id.empty());
    Client attached = attach(id);
    attached.send_data("keys-typed-while-the-log-is-stuck");
    ASSERT_TRUE(attached.expect_output("keys-typed-while-the-log-is-stuck")) << attached.output();
    ASSERT_TRUE(list_until([&](const ctl::Sessions& s) { return s.sessions.size() == 1 && s.sessions[0].id == id; }));
    Client c = client();
    ctl::Kill kill;
    kill.id = id;
    const auto seq = ++next_seq_;
    kill.seq = seq;
    EXPECT_TRUE(c.request(Control(kill), seq).is<ctl::Ok>());
  }
};

std::uint64_t count_of(const std::smatch& m) { return std::stoull(m[1].str()); }

// Standard error is a pipe whose reader has stopped, full from the start:
// requests and typed keys are answered while the daemon logs far more than
// the pipe or the log's own queue holds; once the pipe is read, the lines
// that fit come out whole and the others are counted.
TEST_F(DaemonLog, ALogNobodyReadsHoldsUpNothingAndItsDropsAreCountedOnceItIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int reader = fds[0];
  err_fd_ = fds[1];
  ASSERT_GE(::fcntl(err_fd_, F_SETPIPE_SZ, 4096), 0);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  while (::write(err_fd_, "x", 1) == 1) {}
  ::fcntl(err_fd_, F_SETFL, 0);
  start();
  ::close(err_fd_);

  // About 160 KB of lines: more than the pipe and the queue together.
  for (int i = 0; i < 4000; ++i) ASSERT_NO_FATAL_FAILURE(log_one_line());
  ASSERT_NO_FATAL_FAILURE(serve_a_user());

  std::string got;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (got.find(" log lines were dropped\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reader);
  got.erase(0, got.find_first_not_of('x'));
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), '\n') << got;
  std::uint64_t dropped = 0, connection_errors = 0;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    const std::string line = got.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, std::regex("plaxond: (\\d+) log lines were dropped")))
      dropped += count_of(m);
    else if (line == "plaxond: connection error: Broken pipe")
      ++connection_errors;
    else
      EXPECT_TRUE(line.starts_with("plaxond")) << "whole lines only: " << line;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(connection_errors, 0u);
}

// Standard error is a file that cannot grow (the size limit stands in for a
// full disk): each write fails, and the daemon serves on. Once the file has
// room again, the next line written is preceded by the count of those lost.
TEST_F(DaemonLog, LinesAFullDiskRefusedAreCountedOnceItHasRoom) {
  constexpr std::size_t kLimit = 64 * 1024;
  const fs::path log = root_ / "full.log";
  {
    std::ofstream out(log, std::ios::binary);
    out << std::string(kLimit, 'x');
  }
  err_fd_ = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(err_fd_, 0);
  start({"prlimit", fmt::format("--fsize={}", kLimit), "--"});
  ::close(err_fd_);
  constexpr int kRefused = 5;
  for (int i = 0; i < kRefused; ++i) ASSERT_NO_FATAL_FAILURE(log_one_line());
  ASSERT_NO_FATAL_FAILURE(serve_a_user());

  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  const auto read_log = [&] {
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string text;
  ASSERT_TRUE(eventually([&] {
    log_one_line();
    text = read_log();
    return text.find("connection error") != std::string::npos;
  })) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("^plaxond: (\\d+) log lines were dropped\nplaxond: connection")))
      << text;
  EXPECT_GE(count_of(m), std::uint64_t{kRefused});
}

}  // namespace
}  // namespace plaxon::e2e

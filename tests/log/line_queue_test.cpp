#include "log/line_queue.hpp"

#include "async/task_end.hpp"
#include "log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <new>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace plaxon::log {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    if (write >= 0) ::close(write);
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  // Fills the pipe to its last byte, as a reader that has stopped leaves it.
  void fill() {
    ASSERT_GE(::fcntl(write, F_SETPIPE_SZ, 4096), 0);
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write, block.data(), block.size()) > 0) {}
    while (::write(write, "x", 1) > 0) {}
    ::fcntl(write, F_SETFL, flags);
  }
  // What arrives until `text` has, or until the deadline.
  std::string read_until(std::string_view text, std::string got = {}) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{read, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// Nobody reads the log: every push returns (the test would hang at the
// first one that waits), what fits is kept in order and whole, and each run
// of dropped lines is counted where it was, once the pipe is read again.
TEST(LineQueue, LinesBeyondAStuckDescriptorAreDroppedAndCountedOnceItIsReadAgain) {
  Pipe pipe;
  pipe.fill();
  constexpr int kLines = 5000;
  LineQueue queue(pipe.write, 16 * 1024);
  for (int i = 0; i < kLines; ++i) queue.push(fmt::format("plaxond: line {:05}\n", i));
  EXPECT_FALSE(queue.flush(50ms));

  std::string got;
  int next = 0, kept = 0, reports = 0;
  std::size_t at = 0;
  while (next < kLines) {
    const std::size_t end = got.find('\n', at);
    if (end == std::string::npos) {
      const std::string rest = got.substr(at);
      got = pipe.read_until("\n", rest);
      at = 0;
      ASSERT_GT(got.size(), rest.size()) << "nothing more came after line " << next;
      continue;
    }
    std::string line = got.substr(at, end + 1 - at);
    at = end + 1;
    line.erase(0, line.find_first_not_of('x'));
    int n = 0;
    if (std::sscanf(line.c_str(), "plaxond: line %d\n", &n) == 1) {
      ASSERT_EQ(line, fmt::format("plaxond: line {:05}\n", next)) << "lines in order and whole";
      ++next;
      ++kept;
    } else {
      ASSERT_EQ(std::sscanf(line.c_str(), "plaxond: %d log lines were dropped\n", &n), 1) << line;
      ASSERT_EQ(line, fmt::format("plaxond: {} log lines were dropped\n", n));
      next += n;
      ++reports;
    }
  }
  EXPECT_EQ(next, kLines) << "every line written or counted where it was dropped";
  EXPECT_GT(kept, 0);
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(queue.flush(20s));
}

// A write that fails (ENOSPC of a full disk) drops its lines without a
// word today; they are counted before the next lines that get written.
TEST(LineQueue, LinesWhoseWriteFailsAreCountedBeforeTheNextOnesWritten) {
  Pipe pipe;
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int fd = ::fcntl(full, F_DUPFD_CLOEXEC, 100);
  ::close(full);
  {
    LineQueue queue(fd, 64 * 1024);
    for (int i = 0; i < 3; ++i) {
      queue.push(fmt::format("plaxond: lost {}\n", i));
      ASSERT_TRUE(queue.flush(20s));  // one write each
    }
    // Room again.
    ASSERT_GE(::dup3(pipe.write, fd, O_CLOEXEC), 0);
    queue.push("plaxond: written\n");
    ASSERT_TRUE(queue.flush(20s));
    EXPECT_EQ(pipe.read_until("written\n"), "plaxond: 3 log lines were dropped\nplaxond: written\n");
    queue.push("plaxond: again\n");
    ASSERT_TRUE(queue.flush(20s));
    EXPECT_EQ(pipe.read_until("again\n"), "plaxond: again\n") << "each loss is told once";
  }
  ::close(fd);
}

// The reader has gone: the write fails with EPIPE and no SIGPIPE ends the
// process (the test's SIGPIPE is at its default).
TEST(LineQueue, ABrokenPipeIsAFailedWrite) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  Pipe pipe;
  pipe.close_read();
  LineQueue queue(pipe.write, 64 * 1024);
  queue.push("plaxond: nobody reads this\n");
  EXPECT_TRUE(queue.flush(20s));
}

// A child forked after the writer started has no writer: it writes itself.
TEST(LineQueue, AForkedChildWritesItsLinesItself) {
  Pipe pipe;
  LineQueue queue(pipe.write, 64 * 1024);
  queue.push("plaxond: parent\n");
  ASSERT_TRUE(queue.flush(20s));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    queue.push("plaxond: child\n");
    ::_exit(queue.flush(0ms) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(pipe.read_until("child\n"), "plaxond: parent\nplaxond: child\n");
}

}  // namespace
// A task's end for want of memory is a log line like any other, so it waits
// on no reader either (a direct write to standard error would).
TEST(LogSink, TheLinesOfATaskEndedByAShortageGoThroughTheLog) {
  std::vector<std::string> lines;
  auto previous = set_sink([&](std::string_view text) { lines.emplace_back(text); });
  const auto shortage = std::make_exception_ptr(std::bad_alloc());
  async::log_dropped("a probe", shortage);
  async::log_waiting("a probe", shortage);
  async::log_ended("a probe", shortage);
  set_sink(std::move(previous));
  EXPECT_EQ(lines, (std::vector<std::string>{"plaxond: a probe was dropped: out of memory; serving on\n",
                                             "plaxond: a probe waits for memory: out of memory; trying again\n",
                                             "plaxond: a probe ended: out of memory\n"}));
}

}  // namespace plaxon::log

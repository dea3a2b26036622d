// A real program on a real pty: its terminal, size and foreground group.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "proc/exit_watch.hpp"
#include "pty/pty.hpp"
#include "pty_support.hpp"

namespace plaxon::pty {
namespace {

using namespace testing;
namespace asio = boost::asio;

TEST(Pty, ChildRunsOnTheTerminalWithTheGivenSizeAndFollowsResizes) {
  auto child = start_on_pty("tty; stty size; printf 'ready\\n'; read x; stty size; printf 'done\\n'", {33, 101});
  ChildGuard guard{child.child.pid};
  run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto master = register_pty_master(ex, std::move(child.master));
    EXPECT_TRUE(master);
    auto first = co_await read_until(**master, "ready");
    EXPECT_NE(first.find("/dev/pts/"), std::string::npos) << first;
    EXPECT_NE(first.find("33 101"), std::string::npos) << first;

    // The shell waits in `read` as the terminal's foreground group.
    EXPECT_EQ(foreground_group((*master)->native_handle()), child.child.pid);
    auto kept = set_window_size((*master)->native_handle(), {40, 120});
    EXPECT_TRUE(kept);
    EXPECT_EQ(kept.value_or(WindowSize{}), (WindowSize{40, 120}));
    ::write((*master)->native_handle(), "\n", 1);
    auto second = co_await read_until(**master, "done");
    EXPECT_NE(second.find("40 120"), std::string::npos) << second;
    auto status = co_await proc::wait_exit(std::move(child.child));  // before the master closes
    EXPECT_TRUE(status && status->as_int() == 0);
  });
}

// The size calls on something that is not a terminal name the call that failed.
TEST(Pty, ASizeCallOnANonTerminalNamesTheFailedCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string no_tty = std::strerror(ENOTTY);
  auto set = set_window_size(fds[0], {24, 80});
  auto get = window_size(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), "TIOCSWINSZ failed: " + no_tty);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().to_string(), "TIOCGWINSZ failed: " + no_tty);
}

TEST(Pty, ChildLeadsANewSessionWithDefaultSignals) {
  PtyChildSpec spec;
  spec.program = "/bin/sh";
  // The shell reads its own status with builtins: it blocks every signal for
  // a moment around each fork, so a forked reader could see that.
  spec.argv = {"sh", "-c",
               "cut -d' ' -f5,6 /proc/$$/stat; while read -r l; do case $l in Sig[IB]*) printf '%s\\n' \"$l\";; esac; "
               "done < /proc/$$/status; printf 'end\\n'"};
  spec.size = {24, 80};
  run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto started = spawn_on_pty(spec);
    EXPECT_TRUE(started) << started.error().to_string();
    ChildGuard guard{started->child.pid};
    auto master = register_pty_master(ex, std::move(started->master));
    EXPECT_TRUE(master) << master.error().to_string();
    auto out = co_await read_until(**master, "end");
    const auto pid = std::to_string(started->child.pid);
    EXPECT_NE(out.find(pid + " " + pid), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  });
}

TEST(Pty, PreExecHookKeepsASlaveNumberedBelowThree) {
  auto pair = open_pty({24, 80});
  ASSERT_TRUE(pair);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(pair->slave.get(), 0) < 0) ::_exit(10);
    if (child_pre_exec(0) != 0) ::_exit(11);
    for (int fd = 0; fd < 3; ++fd)
      if (!::isatty(fd)) ::_exit(12 + fd);
    if (::tcgetsid(0) != ::getpid()) ::_exit(15);  // controlling terminal of its own session
    ::_exit(0);
  }
  auto status = proc::wait_blocking(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->as_int(), 0);
}

TEST(Pty, SpawnFailureClosesEverythingAndReportsTheStep) {
  PtyChildSpec spec;
  spec.program = "/nonexistent/shell";
  spec.size = {24, 80};
  auto child = spawn_on_pty(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "executing /nonexistent/shell: No such file or directory");
}

}  // namespace
}  // namespace plaxon::pty

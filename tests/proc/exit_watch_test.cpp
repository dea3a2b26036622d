// Child exits observed through the pidfd on an io_context.
#include <signal.h>

#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "proc/exit_watch.hpp"

namespace plaxon::proc {
namespace {

// Starts real child processes and checks that their end is reported through an io_context, once to
// an awaiting coroutine and once to a callback. The Child is moved into the wait, so whatever is
// needed from it later must be copied first. The result is set by a handler and is there once
// io.run has returned.
Child start(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", std::move(script)};
  auto child = spawn(o);
  EXPECT_TRUE(child) << child.error().to_string();
  return std::move(*child);
}

TEST(ExitWatch, ExitCodeAndSignalArriveOnTheReactor) {
  struct Case {
    std::string script;
    int expected;
  };
  // In the shell, $$ is its own pid, so the second script ends itself by SIGTERM, reported as 128
  // + 15 = 143.
  for (const Case& c : {Case{"exit 7", 7}, Case{"kill -TERM $$", 128 + SIGTERM}, Case{"exit 0", 0}}) {
    // A context that has run out of work stays stopped until restarted, so each case gets a new
    // one.
    boost::asio::io_context io;
    std::optional<Result<ExitStatus>> result;
    boost::asio::co_spawn(io, wait_exit(start(c.script)),
                          [&](std::exception_ptr, Result<ExitStatus> r) { result = std::move(r); });
    io.run();
    ASSERT_TRUE(result && *result) << c.script;
    EXPECT_EQ((*result)->as_int(), c.expected) << c.script;
  }
}

TEST(ExitWatch, CallbackFormAndGroupKill) {
  boost::asio::io_context io;
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.argv = {"sleep", "60"};
  auto child = spawn(o);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid;
  std::optional<Result<ExitStatus>> result;
  async_wait_exit(io.get_executor(), std::move(*child), [&](Result<ExitStatus> r) { result = std::move(r); });
  // poll runs what is ready without blocking. The pending wait keeps the context from stopping, so
  // run can follow without a restart.
  io.poll();
  EXPECT_FALSE(result);  // still running
  // The child's pid is passed as the group, which works because the child leads a group of its
  // own.
  ASSERT_TRUE(kill_group(pid, SIGKILL));
  io.run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->signal, SIGKILL);
}

}  // namespace
}  // namespace plaxon::proc

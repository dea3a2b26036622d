// Ending programs no session holds: the hang-up, SIGKILL after the grace
// to one that ignores it, the reap; and a pid that is not an unreaped
// child of this process is never signalled.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "proc/lost_program.hpp"
#include "proc/spawn.hpp"
#include "program_state.hpp"

namespace plaxon::proc {
namespace {

using namespace std::chrono_literals;
using test::still_runs;

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A group leader running `script`'s last command, once it has exec'd it
// (its traps set by then). The pidfd is dropped: the program is left to
// the code under test.
pid_t start_leader(const std::string& script, const std::string& comm) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", script};
  o.group = ProcessGroup::new_session;
  auto child = spawn(o);
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child) return -1;
  for (int i = 0; i < 2000 && comm_of(child->pid) != comm + "\n"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(comm_of(child->pid), comm + "\n");
  return child->pid;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(LostProgram, EitherWayAProgramIsEndedAndReapedWhetherOrNotItIgnoresTheHangUp) {
  struct Case {
    std::string script;
    bool later;
  };
  const Case cases[] = {
      {"trap '' HUP; exec sleep 60", false},
      {"trap '' HUP; exec sleep 60", true},
      {"exec sleep 60", false},
      {"exec sleep 60", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + (c.later ? " (serving on)" : " (ending)"));
    const pid_t pid = start_leader(c.script, "sleep");
    ASSERT_GT(pid, 0);
    if (c.later) {
      boost::asio::io_context io;
      bool done = false;
      end_program_later(io.get_executor(), {pid, 0}, 200ms, [&] { done = true; });
      io.run_for(20s);
      EXPECT_TRUE(done);
    } else {
      LostProgram programs[] = {{pid, 0}};
      end_programs_now(programs, 200ms);
      EXPECT_EQ(programs[0].pid, 0);
    }
    EXPECT_TRUE(reaped(pid));
    if (!reaped(pid)) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  }
}

// A process of this user that is not a child (a grandchild whose parent
// has gone), and a child already reaped: neither is signalled, neither
// hold up an ending.
TEST(LostProgram, APidThatIsNotAnUnreapedChildIsNeverSignalled) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();  // SIGHUP, SIGKILL at their defaults end it
    }
    (void)!::write(ends[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  pid_t stranger = -1;
  ASSERT_EQ(::read(ends[0], &stranger, sizeof stranger), static_cast<ssize_t>(sizeof stranger));
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  const pid_t gone = start_leader("exec sleep 60", "sleep");
  ::kill(gone, SIGKILL);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  EXPECT_FALSE(running_child(stranger));
  EXPECT_FALSE(hang_up_program({stranger, 0}));
  LostProgram programs[] = {{stranger, 0}, {gone, 0}};
  end_programs_now(programs, 5s);
  EXPECT_EQ(programs[0].pid, 0);
  EXPECT_EQ(programs[1].pid, 0);
  boost::asio::io_context io;
  bool done = false;
  end_program_later(io.get_executor(), {stranger, 0}, 5s, [&] { done = true; });
  io.run_for(20s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(still_runs(stranger)) << "the stranger was signalled";
  ::kill(stranger, SIGKILL);
}

}  // namespace
}  // namespace plaxon::proc

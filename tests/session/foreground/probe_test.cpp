/*
 * Checks how a session finds out what runs in the foreground of its terminal, using real child
 * processes and the real /proc. A probe request names a process group and the session's child; the
 * report gives the leader, its arguments, executable, working directory and repository root. The
 * macOS way of reading is run on the same processes and compared with the Linux one, and the
 * parsers below both are fed hand-made input. The tests wait for a child's exec before probing it,
 * since until then it still looks like the test program.
 */
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_groups.hpp"
#include "session/foreground/probe.hpp"

namespace plaxon::session::foreground {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of its own for each test, and its children (each leading its
// own process group, killed and reaped at the end).
class ProcessProbe : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("fg-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run may have left under the same test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Links in /proc give resolved paths; without this a symlinked temporary directory would make
    // the comparisons fail.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits until a /proc link of `pid` names `target`.
  void wait_for_link(pid_t pid, const char* leaf, const fs::path& target) {
    auto until = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    // A link that cannot be read gives an empty path, which differs from the target, so the loop
    // goes on. The ASSERT leaves this helper alone, not the calling test.
    while (fs::read_symlink("/proc/" + std::to_string(pid) + "/" + leaf, ec) != target) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "exec did not happen";
      std::this_thread::sleep_for(5ms);
    }
  }

  fs::path dir_;
  test::ChildGroups children_;
};

TEST_F(ProcessProbe, ShellLeadingItsOwnGroup) {
  fs::create_directories(dir_ / "repo/.git");
  fs::create_directories(dir_ / "repo/src/deep");
  // After -c and its script, sh takes "probe" as $0 and the rest as parameters. One of them is
  // empty on purpose.
  pid_t sh = children_.start_shell(dir_ / "repo/src/deep", "sleep 1000; :", {"probe", "", "x y"});
  ForegroundReport r = foreground_probe({sh, sh, true, false});
  EXPECT_EQ(r.foreground_pgrp, sh);
  EXPECT_EQ(r.leader, sh);
  // The empty argument is gone: the report leaves out empty strings, while process_argv further
  // down keeps them.
  EXPECT_EQ(r.argv,
            (std::vector<std::string>{"/bin/sh", "-c", "echo ready >&3; exec 3>&-; sleep 1000; :", "probe", "x y"}));
  EXPECT_EQ(r.cwd, (dir_ / "repo/src/deep").native());
  // Found by going up from src/deep to the directory that holds .git.
  EXPECT_EQ(r.repo_root, (dir_ / "repo").native());
  EXPECT_EQ(r.exe_path, fs::canonical("/bin/sh").native());
  struct stat st {};
  ASSERT_EQ(::stat("/bin/sh", &st), 0);
  EXPECT_EQ(r.exe_inode, st.st_ino);
  EXPECT_FALSE(r.exe_from_foreground);
}

TEST_F(ProcessProbe, NoGroupGivesNoLeaderAndOutsideARepositoryNoRoot) {
  pid_t sh = children_.start_shell(dir_, "sleep 1000");
  ForegroundReport r = foreground_probe({std::nullopt, sh, false, true});
  // One check for five fields: if a single one were set, the whole expression would be true.
  EXPECT_FALSE(r.foreground_pgrp || r.leader || r.argv || r.exe_path || r.repo_root);
  EXPECT_EQ(r.cwd, dir_.native());
  // Group 0 is treated like no group at all.
  EXPECT_FALSE(foreground_probe({0, sh, false, false}).leader);
}

TEST_F(ProcessProbe, ExitedLeaderGivesSmallestLiveMemberWithACommandLine) {
  pid_t leader = -1;
  ASSERT_NO_FATAL_FAILURE(children_.start_zombie_leader("member", &leader));
  // The leader is an unreaped zombie now: dead, with an empty command line.
  ASSERT_TRUE(read_proc_stat(leader));
  EXPECT_TRUE(read_proc_stat(leader)->dead);
  EXPECT_FALSE(has_cmdline(leader));

  ForegroundReport r = foreground_probe({leader, leader, true, true});
  // The zombie cannot describe the job, so a live process of the same group stands in for it.
  ASSERT_TRUE(r.leader);
  EXPECT_NE(*r.leader, leader);
  EXPECT_EQ(read_proc_stat(*r.leader)->pgrp, leader);
  EXPECT_EQ(r.argv->back(), "member");
  EXPECT_TRUE(r.exe_from_foreground);

  ::waitpid(leader, nullptr, 0);
  // The test has collected this process itself, so the fixture must be told that the pid is no
  // longer its child.
  children_.reaped(leader);
  EXPECT_FALSE(read_proc_stat(leader));
  // The group outlives its leader: even with the leader's /proc entry gone, the same member is
  // found.
  EXPECT_EQ(foreground_probe({leader, leader, false, false}).leader, r.leader);
}

TEST_F(ProcessProbe, ReplacedExecutableIsReportedAtItsPathWithTheNewInode) {
  fs::path exe = dir_ / "agent";
  // Uses a copy of its own, since the test replaces the file while it runs.
  fs::copy_file(fs::canonical("/bin/sleep"), exe);
  fs::permissions(exe, fs::perms::owner_all);
  pid_t pid = children_.start([&] { ::execl(exe.c_str(), "agent", "1000", nullptr); });
  // Before the exec the link still names the test program, and the probe would report that.
  wait_for_link(pid, "exe", exe);
  EXPECT_FALSE(executable_replaced(foreground_probe({pid, pid, true, true})));
  fs::copy_file(exe, dir_ / "agent.new");
  // Renaming over the path gives it a new inode, while the process keeps running the old one.
  fs::rename(dir_ / "agent.new", exe);

  std::error_code ec;
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).native(), exe.native() + " (deleted)");
  ForegroundReport r = foreground_probe({pid, pid, true, true});
  // The kernel's " (deleted)" suffix is stripped, and the inode below is that of the file now at
  // the path.
  EXPECT_EQ(r.exe_path, exe.native());
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(r.exe_inode, st.st_ino);
  EXPECT_EQ(r.argv, (std::vector<std::string>{"agent", "1000"}));
  EXPECT_TRUE(executable_replaced(r));
}

TEST_F(ProcessProbe, ForegroundGroupOfARealPty) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child opens a session of its own and makes the slave its controlling terminal, which puts
  // its group in the foreground. Descriptor 3 carries "ready" back once the shell runs.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(ready[1], 3);
    ::execl("/bin/sh", "/bin/sh", "-c", "echo ready >&3; exec 3>&-; sleep 1000; :", nullptr);
    ::_exit(127);
  }
  children_.adopt(pid);
  ::close(ready[1]);
  char c;
  // Blocks until the shell has started. The parent has closed its own write end, so a child that
  // dies early gives end of file instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(foreground_pgrp(master), pid);
  ::close(slave);
  ::close(master);
  EXPECT_FALSE(foreground_pgrp(-1));
}

// The macOS probe reads the same facts through the process-information
// calls; on the same processes it must give the Linux probe's answers (the
// inode of the running file is Linux's alone).
ForegroundReport without_running_inode(ForegroundReport r) {
  // Cleared so that the comparison covers just the fields both probes fill.
  r.running_inode.reset();
  return r;
}

TEST_F(ProcessProbe, MacosProbeAgreesWithLinuxProbe) {
  fs::create_directories(dir_ / "repo/.git");
  fs::create_directories(dir_ / "repo/sub");
  pid_t sh = children_.start_shell(dir_ / "repo/sub", "sleep 1000; :", {"probe", "x y"});
  pid_t other = children_.start_shell(dir_, "sleep 1000; :");
  // Zombie leader with a live member: the member is chosen.
  pid_t orphaned = -1;
  ASSERT_NO_FATAL_FAILURE(children_.start_zombie_leader("member", &orphaned));

  // Besides ordinary groups: no group, a group other than the child's, a zombie leader, group 0,
  // and 999999999, which is above the largest pid Linux gives out.
  const std::vector<ProbeRequest> cases = {
      {sh, sh, true, false},      {sh, sh, true, true},     {std::nullopt, sh, true, true}, {other, sh, true, true},
      {orphaned, sh, true, true}, {0, other, false, false}, {sh, 999999999, true, false},   {999999999, sh, true, true},
  };
  for (const auto& request : cases) {
    const auto linux_report = without_running_inode(foreground_probe_linux(request));
    EXPECT_EQ(foreground_probe_macos(request), linux_report)
        << "group " << request.foreground_pgrp.value_or(-1) << " child " << request.child_pid;
  }
  ASSERT_TRUE(foreground_probe_macos({orphaned, sh, false, false}).leader);
  EXPECT_NE(*foreground_probe_macos({orphaned, sh, false, false}).leader, orphaned);
  EXPECT_EQ(process_status(orphaned).value().zombie, true);
  EXPECT_EQ(process_status(sh).value().group, static_cast<std::uint32_t>(sh));
  EXPECT_FALSE(process_status(0));
}

TEST_F(ProcessProbe, MacosArgumentVectorKeepsEmptyArguments) {
  pid_t sh = children_.start_shell(dir_, "sleep 1000; :", {"a", "", "b"});
  EXPECT_EQ(process_argv(sh),
            (std::vector<std::string>{"/bin/sh", "-c", "echo ready >&3; exec 3>&-; sleep 1000; :", "a", "", "b"}));
  EXPECT_FALSE(process_argv(999999999));
}

TEST(ParseProcargs, Layouts) {
  using namespace std::string_literals;
  struct Case {
    std::string area;
    std::optional<std::vector<std::string>> argv;
  };
  // The area starts with the argument count as four bytes in the machine's own order.
  const auto count = [](std::int32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
  // The s suffix keeps the embedded zero bytes. After the count come the path, padding zeros and
  // the arguments: with a count of 2 the first case takes "x" and "y" and leaves ENV=1 alone. An
  // invalid byte such as \xff becomes the replacement character.
  const std::vector<Case> cases = {
      {count(2) + "/bin/x\0\0\0x\0y\0ENV=1\0"s, std::vector<std::string>{"x", "y"}},
      {count(3) + "/bin/x\0a\0\0b\0"s, std::vector<std::string>{"a", "", "b"}},
      {count(2) + "/bin/x\0a\0b"s, std::vector<std::string>{"a"}},  // unterminated last string dropped
      {count(0) + "/bin/x\0a\0"s, std::nullopt},
      {count(-1) + "/bin/x\0a\0"s, std::nullopt},
      {count(1) + "/bin/x"s, std::nullopt},
      {count(1), std::nullopt},
      {count(1) + "/x\0\xff\0"s, std::vector<std::string>{"\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_procargs(c.area), c.argv) << testing::PrintToString(c.area);
}

TEST_F(ProcessProbe, MacosGroupListingGrowsPastTheFirstRoom) {
  // 70 members: more than the first 64-id answer holds.
  pid_t leader = children_.start([] {
    // 69 forked children and the leader itself make 70.
    for (int i = 0; i < 69; ++i)
      if (::fork() == 0) {
        ::execl("/bin/sleep", "sleep", "1000", nullptr);
        ::_exit(127);
      }
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  // The forks happen while the test goes on, so the listing is repeated until the group is
  // complete.
  while (list_group_members(leader).size() < 70) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(list_group_members(leader).size(), 70u);
}

TEST(ParseProcStat, CommandNamesWithParenthesesAndSpaces) {
  // The name ends at the last closing parenthesis, so it is "a) b (c) d". After it come the state
  // S, the parent 1 and the group 456.
  auto s = parse_proc_stat(7, "7 (a) b (c) d) S 1 456 456 0 -1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pgrp, 456);
  EXPECT_FALSE(s->dead);
  for (const char* state : {"Z", "X", "x"})
    EXPECT_TRUE(parse_proc_stat(7, std::string("7 (z) ") + state + " 1 9 9")->dead) << state;
  // Refused as a whole: a missing group, a name that is not closed, and "2x", which must not be
  // read as 2.
  EXPECT_FALSE(parse_proc_stat(7, "7 (z) S 1"));
  EXPECT_FALSE(parse_proc_stat(7, "7 (z S 1 2 3"));
  EXPECT_FALSE(parse_proc_stat(7, "7 (z) S 1 2x 3"));
}

}  // namespace
}  // namespace plaxon::session::foreground

// Real children: exact environment, descriptors, process groups, signal
// state, failures reported from the child.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "proc/spawn.hpp"

namespace plaxon::proc {
namespace {

// Both ends are close-on-exec, so a child holds one only where a test maps it through
// SpawnOptions::fds. A write end that reached a child unmapped would keep the reader from seeing
// end of file.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Reads up to end of file, which comes only when no process holds a write end, so callers reset
// their own first. An interrupted read is tried again; another error ends the loop and the text so
// far is returned.
std::string drain(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

/// Runs `options` with standard output on a pipe; returns output and status.
std::pair<std::string, ExitStatus> run(SpawnOptions options) {
  Pipe out;
  options.fds.push_back({out.write.get(), 1});
  auto child = spawn(options);
  // The parent's write end goes before the drain; with it open, the read would wait for a writer
  // that is the test itself.
  out.write.reset();
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child) return {};
  // Output is taken before the wait: a child writing more than the pipe holds would block, and a
  // parent waiting for its exit first would never get to read.
  std::string text = drain(out.read);
  auto status = wait_blocking(child->pid);
  EXPECT_TRUE(status);
  return {text, status.value_or(ExitStatus{})};
}

SpawnOptions shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", std::move(script)};
  o.env = std::move(env);
  return o;
}

TEST(Spawn, ChildGetsExactlyTheGivenEnvironmentAndFindsProgramOnItsPath) {
  ::setenv("PLAXON_TEST_LEAK", "1", 1);
  SpawnOptions o;
  o.program = "env";  // looked up in the child's PATH
  o.env = {"PATH=/usr/bin:/bin", "A=1", "B=two words"};
  auto [out, status] = run(o);
  ::unsetenv("PLAXON_TEST_LEAK");
  // `env` without arguments prints its environment. Comparing the whole text, order included,
  // shows that the PLAXON_TEST_LEAK set in the parent did not get through.
  EXPECT_EQ(out, "PATH=/usr/bin:/bin\nA=1\nB=two words\n");
  EXPECT_EQ(status.as_int(), 0);
}

TEST(Spawn, OnlyStandardAndMappedDescriptorsReachTheChild) {
  UniqueFd stray(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(stray);
  // dup2 leaves close-on-exec off, so 57 would outlive an exec just as `stray` would unless spawn
  // keeps it back. The script looks at descriptors 0 to 99, which takes in both 57 and the mapped
  // 5.
  UniqueFd high(::dup2(stray.get(), 57));
  Pipe extra;
  SpawnOptions o =
      shell("i=0; while [ $i -lt 100 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done; echo mapped >&5");
  o.fds.push_back({extra.write.get(), 5});
  auto [out, status] = run(o);
  extra.write.reset();
  EXPECT_EQ(out, "0\n1\n2\n5\n");
  EXPECT_EQ(drain(extra.read), "mapped\n");
}

TEST(Spawn, MappingOntoStandardInputKeepsTheOtherStreams) {
  Pipe in;
  SpawnOptions o = shell("read line; echo \"got $line\"");
  o.fds.push_back({in.read.get(), 0});
  ASSERT_EQ(::write(in.write.get(), "x\n", 2), 2);
  in.write.reset();
  auto [out, status] = run(o);
  EXPECT_EQ(out, "got x\n");
  EXPECT_EQ(status.as_int(), 0);
}

TEST(Spawn, StandardStreamsNotMappedAreTheNullDevice) {
  auto [out, status] = run(shell("readlink /proc/$$/fd/0 /proc/$$/fd/2"));
  EXPECT_EQ(out, "/dev/null\n/dev/null\n");
}

TEST(Spawn, ProcessGroupAsAsked) {
  struct Case {
    ProcessGroup group;
    bool own_group, own_session;
  };
  for (const Case& c : {Case{ProcessGroup::inherit, false, false}, Case{ProcessGroup::new_group, true, false},
                        Case{ProcessGroup::new_session, true, true}}) {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.argv = {"sleep", "60"};
    o.group = c.group;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().to_string();
    // Group and session are read right after spawn returns, so the child must have changed them by
    // then. A session leader also leads a group, which is why new_session expects both.
    EXPECT_EQ(::getpgid(child->pid) == child->pid, c.own_group) << static_cast<int>(c.group);
    EXPECT_EQ(::getsid(child->pid) == child->pid, c.own_session) << static_cast<int>(c.group);
    if (c.own_group) {
      ASSERT_TRUE(kill_group(child->pid, SIGTERM));
    } else {
      ::kill(child->pid, SIGTERM);
    }
    auto status = wait_blocking(child->pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ(status->as_int(), 128 + SIGTERM);
  }
}

// The child is started on the parent's CPU; neither may stay pinned there.
TEST(Spawn, ChildAndParentKeepTheParentsCpus) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "one CPU: nothing to pin";
  auto [out, status] = run(shell("grep Cpus_allowed_list /proc/self/status"));
  // The field's label holds neither character, so a hit comes from the list itself: 0-3 or 0,2,
  // against a bare 3 for a child left pinned.
  EXPECT_NE(out.find_first_of(",-"), std::string::npos) << out;  // more than one CPU
  cpu_set_t after;
  ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {
  }, old{};
  // Ignored signals and the blocked mask both outlive an exec, so the parent sets some of each to
  // show that the child starts without them.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // exec: read the child's own status, not the shell's, which blocks every
  // signal for a moment around each fork.
  auto [out, status] = run(shell("exec grep -E '^Sig(Ign|Blk)' /proc/$$/status"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // SIGPIPE is signal 13, bit 12 of the mask: inherited as ignored, it would print SigIgn as
  // 0000000000001000.
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, FailuresInTheChildAreReportedAndTheChildReaped) {
  struct Case {
    SpawnOptions options;
    int code;
    std::string message_start;
  };
  SpawnOptions missing_program;
  missing_program.program = "/nonexistent/program";
  SpawnOptions not_on_path;
  not_on_path.program = "plaxon-no-such-program";
  not_on_path.env = {"PATH=/usr/bin:/bin"};
  SpawnOptions missing_dir = shell("true");
  missing_dir.cwd = "/nonexistent/dir";
  for (const Case& c : {Case{missing_program, ENOENT, "executing /nonexistent/program"},
                        Case{not_on_path, ENOENT, "executing plaxon-no-such-program"},
                        Case{missing_dir, ENOENT, "changing directory to /nonexistent/dir"}}) {
    auto child = spawn(c.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code().value(), c.code);
    EXPECT_TRUE(child.error().to_string().starts_with(c.message_start)) << child.error().to_string();
    errno = 0;
    // -1 stands for any child, so this also needs every earlier test in the process to have reaped
    // its own.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
    EXPECT_EQ(errno, ECHILD);
  }
}

// A bare name is looked up as execvp does: the first entry holding an
// executable file wins over a non-executable one before it, an empty entry
// is the child's working directory, and a name found only without execute
// permission fails with EACCES rather than ENOENT.
TEST(Spawn, BareNamesAreFoundOnThePathAsExecvpFindsThem) {
  char root_template[] = "/tmp/plaxon-spawn-path-XXXXXX";
  ASSERT_NE(::mkdtemp(root_template), nullptr);
  const std::string root = root_template;
  // A failed ASSERT in here ends only this call, not the test. The descriptor has to be closed
  // before the program is run, as Linux refuses to execute a file open for writing. The fchmod
  // gives the exact mode, since the umask may have cut the one passed to open.
  auto put = [&](const std::string& dir, const char* said, mode_t mode) {
    ::mkdir((root + "/" + dir).c_str(), 0755);
    const std::string file = root + "/" + dir + "/plaxon-test-prog";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_TRUE(fd);
    const std::string text = std::string("#!/bin/sh\necho ") + said + "\n";
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd.get(), mode);
  };
  put("plain", "plain", 0644);
  put("exec", "exec", 0755);
  put("cwd", "cwd", 0755);
  struct Case {
    std::string path;
    std::string output;  // empty: the spawn fails with `code`
    int code;
  };
  // Each copy prints the name of its directory, so the output tells which was run. Case one passes
  // over the 0644 copy to reach `exec`; in case two the empty entry between the colons picks `cwd`
  // before `exec`; case three finds only the 0644 copy, and case four finds nothing.
  for (const Case& c :
       {Case{root + "/none:" + root + "/plain:" + root + "/exec", "exec\n", 0},
        Case{"/nonexistent::" + root + "/exec", "cwd\n", 0}, Case{root + "/none:" + root + "/plain", "", EACCES},
        Case{root + "/none:/nonexistent/dir", "", ENOENT}}) {
    SpawnOptions o;
    o.program = "plaxon-test-prog";
    o.env = {"PATH=" + c.path};
    o.cwd = root + "/cwd";
    if (c.output.empty()) {
      auto child = spawn(o);
      ASSERT_FALSE(child) << c.path;
      EXPECT_EQ(child.error().code().value(), c.code) << c.path;
      EXPECT_TRUE(child.error().to_string().starts_with("executing plaxon-test-prog")) << child.error().to_string();
    } else {
      EXPECT_EQ(run(o).first, c.output) << c.path;
    }
  }
  std::filesystem::remove_all(root);
}

TEST(Spawn, WorkingDirectoryIsSet) {
  // The environment holds no PWD, so the shell has to ask the system for its directory rather than
  // repeat an inherited value.
  SpawnOptions o = shell("pwd");
  o.cwd = "/usr";
  EXPECT_EQ(run(o).first, "/usr\n");
}

}  // namespace
}  // namespace plaxon::proc

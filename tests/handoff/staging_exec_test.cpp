// The staging file and the exec step's arguments and failure path.
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "handoff/exec.hpp"
#include "handoff/staging.hpp"

namespace plaxon::handoff {
namespace {

namespace fs = std::filesystem;

// Covers the last steps before a new binary takes over: the file that holds the blob, and the exec
// that passes descriptors on. open_staging_file must return a private file without a name, and
// finish_staging must rewind it, since the next reader shares its offset. On the exec side,
// descriptors outside the kept set must end up close-on-exec, and the argument list must name the
// new blob descriptor once. Because a successful exec would replace the test, only its failure is
// run.
TEST(Staging, PrivateAnonymousAndRewound) {
  const fs::path dir = fs::temp_directory_path() / ("handoff-stage-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto fd = open_staging_file(dir, ::getpid());
  ASSERT_TRUE(fd) << fd.error().to_string();
  EXPECT_TRUE(fs::is_empty(dir)) << "nothing to open by name";
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(fd->get(), "blob", 4), 4);
  ASSERT_TRUE(finish_staging(fd->get()));
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);

  fs::remove_all(dir);
}

TEST(Staging, FailuresNameTheirStep) {
  const fs::path dir = fs::temp_directory_path() / ("handoff-fail-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  struct Case {
    fs::path dir;
    std::string starts;
  };
  // /proc/self takes no new files, not even from root.
  const Case cases[] = {
      {dir / "gone", "locating the state directory: " + (dir / "gone").string() + ": "},
      {dir / "file", "locating the state directory: " + (dir / "file").string() + ": "},
      {"/proc/self", "staging the handoff blob: opening /proc/self/handoff.1: "},
  };
  for (const auto& c : cases) {
    // The process id passed here becomes part of the file name, hence handoff.1 in the expected
    // text.
    auto staged = open_staging_file(c.dir, 1);
    ASSERT_FALSE(staged) << c.dir;
    EXPECT_TRUE(staged.error().to_string().starts_with(c.starts)) << staged.error().to_string();
  }
  fs::remove_all(dir);
}

// In a child whose kernel, as far as it can tell, lacks close_range (as
// before 5.9; before 5.11 it lacks the flag): every descriptor but the kept
// ones ends up close-on-exec all the same, and the kept ones keep their
// flags. The child's exit status is the number of descriptors marked wrong.
TEST(Exec, OthersAreMarkedCloseOnExecWithoutCloseRange) {
  for (const bool close_range : {true, false}) {
    SCOPED_TRACE(close_range ? "close_range" : "without close_range");
    // A seccomp filter cannot be removed again, and the marking reaches every descriptor of the
    // process, so both stay in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!close_range) {
        // Loads the system call number. If it is close_range, the jump falls through to the ENOSYS
        // answer; otherwise it skips one instruction and the call is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without no_new_privs an unprivileged process may not install a filter. The direct call
        // then proves that the filter works; status 100 cannot be mistaken for a count, which is 6
        // at most.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0 ||
            ::syscall(SYS_close_range, 3U, 3U, CLOSE_RANGE_CLOEXEC) == 0)
          ::_exit(100);
      }
      int fds[6];
      for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
      // The kept two are not neighbours, so there are descriptors to mark before, between and
      // after them.
      const int kept[] = {fds[1], fds[4]};
      mark_others_cloexec(kept);
      int wrong = 0;
      for (const int fd : fds) {
        const bool marked = ::fcntl(fd, F_GETFD) & FD_CLOEXEC;
        const bool keep = fd == kept[0] || fd == kept[1];
        // Wrong either way round: a kept descriptor that was marked, or another that was not.
        if (marked == keep) ++wrong;
      }
      ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(ExecArguments, OldHandoffDroppedOthersKeptInOrder) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> expected;
  };
  // Both spellings of an old --handoff are removed together with their value, and the new pair
  // goes last.
  const Case cases[] = {
      {{"serve"}, {"serve", "--handoff", "12"}},
      {{"serve", "--handoff", "7", "--wss", "127.0.0.1:8790"}, {"serve", "--wss", "127.0.0.1:8790", "--handoff", "12"}},
      {{"serve", "--handoff=7", "--no-keep-awake"}, {"serve", "--no-keep-awake", "--handoff", "12"}},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_arguments(c.own, 12), c.expected);
}

TEST(Exec, FailureNamesTheTargetAndKeepsOnlyTheCarried) {
  // Plain pipe() sets no close-on-exec on either end, so a mark found below was made by
  // exec_handoff.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::vector<std::string> args = {"serve"};
  const int keep[] = {fds[0]};
  auto status = exec_handoff("/nonexistent/plaxond", args, keep);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().to_string().starts_with("exec /nonexistent/plaxond: "));
  EXPECT_FALSE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC) << "carried";
  EXPECT_TRUE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC) << "not carried";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace plaxon::handoff

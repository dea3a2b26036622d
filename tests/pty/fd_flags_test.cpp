// Descriptor flag setters keep the other flags and report the exact texts.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pty/fd_flags.hpp"
#include "pty/pty.hpp"

namespace plaxon::pty {
namespace {

TEST(FdFlags, SettersChangeOneBitAndKeepTheRest) {
  auto pair = open_pty({24, 80});
  ASSERT_TRUE(pair) << pair.error().to_string();
  const int fd = pair->master.get();
  // Read before the setter runs, so that the comparison below shows O_NONBLOCK added and the other
  // status flags unchanged.
  const int before = ::fcntl(fd, F_GETFL);
  ASSERT_TRUE(check_fd_flags(fd));
  ASSERT_TRUE(set_nonblocking(fd));
  EXPECT_EQ(::fcntl(fd, F_GETFL), before | O_NONBLOCK);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // FD_CLOEXEC belongs to the single descriptor and not to the open file, so the copy can lack it
  // while the original still has it.
  auto copy = dup_for_handoff(fd);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);  // survives exec
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);            // the session's own keeps it
}

TEST(FdFlags, ErrorTexts) {
  // Stands for a descriptor that is not open. Two of the texts below also name the number, the
  // other two just the failed step.
  const int bad = 987654;
  EXPECT_EQ(set_cloexec(bad).error().to_string(), "F_GETFD: Bad file descriptor");
  EXPECT_EQ(set_nonblocking(bad).error().to_string(), "F_GETFL: Bad file descriptor");
  EXPECT_EQ(clear_cloexec(bad).error().to_string(), "F_GETFD on 987654: Bad file descriptor");
  EXPECT_EQ(dup_for_handoff(bad).error().to_string(), "duplicating descriptor 987654: Bad file descriptor");
}

}  // namespace
}  // namespace plaxon::pty

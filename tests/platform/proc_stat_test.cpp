// The one reader of /proc/<pid>/stat: command names that hold what the rest
// of the record holds, refusals, and the macOS process calls read through it.
#include "platform/proc_stat.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "named_thread.hpp"
#include "platform/procinfo.hpp"

namespace plaxon::platform {
namespace {

// Checks that a process record is split correctly when the command name itself holds parentheses,
// blanks or line ends, first on fixed text and then on a live thread. The live test reads the same
// thread through read_proc_stat and through proc_pidinfo, so both views must agree on the process
// group.
TEST(ProcStat, TheCommandNameRunsToTheLastParenthesis) {
  struct Case {
    std::string_view text;
    ProcStat stat;
  };
  // The name runs from the first opening to the last closing parenthesis. In the fifth case a cut
  // at the first closing one would give state Z and group 9 instead of T and -4.
  const Case cases[] = {
      {"7 (sh) S 1 7 7 0 -1\n", {7, "sh", 'S', 1, 7}},
      {"7 (a) b (c) d) S 1 456 456 0 -1", {7, "a) b (c) d", 'S', 1, 456}},
      {"7 (x\ny) R 3 4\n", {7, "x\ny", 'R', 3, 4}},
      {"7 ()\n) Z 3 4", {7, ")\n", 'Z', 3, 4}},
      {"7 (\n) Z 9 9) T 3 -4", {7, "\n) Z 9 9", 'T', 3, -4}},
      {"7 () X 0 0", {7, "", 'X', 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.text), c.stat) << testing::PrintToString(c.text);
  // Refused are records with missing fields or parentheses, a pid that is zero or no number, a
  // state not set off by a blank or longer than one letter, and a group with trailing letters or
  // one above 2147483647, the largest int.
  for (std::string_view refused : {"", "7 (z) S 1", "7 (z S 1 2 3", "7 (z) S 1 2x 3", "7 z) S 1 2", "x (z) S 1 2",
                                   "0 (z) S 1 2", "7 (z)S 1 2", "7 (z) SS 1 2", "7 (z) S 1 2147483648"})
    EXPECT_FALSE(parse_proc_stat(refused)) << testing::PrintToString(refused);
}

TEST(ProcStat, AThreadNamedLikeItsRecordReadsWithItsProcesssGroup) {
  // Each name fits the 15 bytes Linux keeps for a thread's name, so none is cut.
  for (const char* name : {"a) R 1 2 3", ")\n", "\n) Z 9 9"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    NamedThread thread(name);
    auto stat = read_proc_stat(thread.tid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->comm, name);
    // A thread shares its parent and group with its process, so the test's own values are the
    // expected ones.
    EXPECT_EQ(stat->ppid, ::getppid());
    EXPECT_EQ(stat->pgrp, ::getpgrp());

    unsigned char info[kBsdInfoSize] = {};
    ASSERT_EQ(proc_pidinfo(thread.tid(), PROC_PIDTBSDINFO, 0, info, sizeof info), static_cast<int>(kBsdInfoSize));
    std::uint32_t status = 0, pgid = 0;
    // Copied out byte by byte, as the buffer has no alignment for a 32-bit read.
    std::memcpy(&status, info + kBsdStatusOffset, 4);
    std::memcpy(&pgid, info + kBsdPgidOffset, 4);
    EXPECT_EQ(status, kStatusRunning);
    EXPECT_EQ(pgid, static_cast<std::uint32_t>(::getpgrp()));
  }
}

}  // namespace
}  // namespace plaxon::platform

// The simulator side's one reader of /proc/<pid>/stat: names that hold
// what the rest of the record holds, refusals, numbered fields, and the
// liveness check that reads through it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "QZControlCore/subprocess/ProcStat.hpp"
#include "QZControlCore/subprocess/ProcessLiveness.hpp"
#include "named_thread.hpp"

namespace QZControlCore {
namespace {

// A process name may itself hold parentheses, blanks and newlines, so only the last closing
// parenthesis can end it. In the second case, stopping at the first one would give the name "a"
// and the state 'b'.
TEST(ProcStat, TheNameRunsToTheLastParenthesis) {
  struct Case {
    std::string_view text;
    std::string name;
    char state;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"7 (sh) S 1 7 7\n", "sh", 'S', {"1", "7", "7"}},
      {"7 (a) b (c) d) S 1 456 456 0 -1", "a) b (c) d", 'S', {"1", "456", "456", "0", "-1"}},
      {"7 (x\ny) R 3 4\n", "x\ny", 'R', {"3", "4"}},
      {"7 ()\n) Z 3 4\n", ")\n", 'Z', {"3", "4"}},
      {"7 () X", "", 'X', {}},
      {"7 ( (() T 0", " ((", 'T', {"0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto stat = parseProcStat(c.text);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, 7);
    EXPECT_EQ(stat->name, c.name);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->fields, c.fields);
  }
  // Separators must be exactly one blank and the pid must be positive. One newline at the end is
  // accepted, as in the first case above, but two are refused.
  for (std::string_view refused : {"", "7 (z", "7 z) S 1", "x (z) S 1", "0 (z) S 1", "7 (z)S 1", "7 (z) S  1",
                                   "7 (z) SS 1", "7 (z) S 1x", "7 (z) S 1 ", "7 (z) S 1\n\n", "7 (z) ", "-7 (z) S"})
    EXPECT_FALSE(parseProcStat(refused)) << testing::PrintToString(std::string(refused));
}

// Numbers count from 1 as in the record: pid, name and state are 1 to 3, so the first stored field
// is number 4. A value that does not fit the asked type gives nothing: -6 is not unsigned, and
// 2^64 - 1 is too large for signed. So do field 3, the state, and field 8, past the end.
TEST(ProcStat, FieldsGoByTheirNumberInTheRecord) {
  auto stat = parseProcStat("7 (z) S 4 5 -6 18446744073709551615");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->signedField(4), 4);
  EXPECT_EQ(stat->unsignedField(5), 5u);
  EXPECT_EQ(stat->signedField(6), -6);
  EXPECT_EQ(stat->unsignedField(6), std::nullopt);
  EXPECT_EQ(stat->unsignedField(7), 18446744073709551615u);
  EXPECT_EQ(stat->signedField(7), std::nullopt);
  EXPECT_EQ(stat->unsignedField(8), std::nullopt);
  EXPECT_EQ(stat->unsignedField(3), std::nullopt);
}

// Linux serves /proc/<tid>/stat for a thread id as well, so a named thread supplies a real record.
// Field 4 is the parent's pid, which getppid() confirms.
TEST(ProcStat, AThreadNamedLikeItsRecordIsReadAndRuns) {
  auto self = readProcStat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->signedField(4), ::getppid());
  // Each name imitates the end of the name field. Split too early, the last one would look like a
  // zombie, and processRuns() would see the wrong state. The field count is compared with this
  // process's own record to catch a shifted split.
  for (const char* name : {"a) R 1 2 3", ")\n", "\n) Z 9 9"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    NamedThread thread(name);
    auto stat = readProcStat(thread.tid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, name);
    EXPECT_EQ(stat->fields.size(), self->fields.size());
    EXPECT_TRUE(processRuns(thread.tid()));
  }
}

}  // namespace
}  // namespace QZControlCore

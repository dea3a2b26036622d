// Tables: wait-status decoding, exit policies, error texts, environments.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "QZControlCore/io/FileWriter.hpp"
#include "QZControlCore/subprocess/Subprocess.hpp"

namespace QZControlCore {
namespace {

// Table-driven checks of the values that describe how a child process ended and what it was given.
// A raw wait status becomes a TerminationStatus, an ExitPolicy judges that status, and the error
// types and Completed turn an unacceptable one into exact text or a thrown error. The last tests
// cover how a child's environment is built from a base map and read from the running process. No
// child process is started: statuses and process ids are made up in the tables.
TEST(TerminationStatus, DecodesRawWaitStatuses) {
  struct Case {
    int raw;
    TerminationStatus expected;
  };
  // The low seven bits hold the signal and the next byte holds the exit code. 0x0300 has no signal
  // bits, so it is exit code 3, and 0x89 is signal 9 with the core-dump bit 0x80 set, which must
  // be masked off. 0x137F carries the stopped marker 0x7F in its low byte and is still expected to
  // decode as an exit, with the high byte 0x13 = 19 as its code.
  const Case cases[] = {
      {0, TerminationStatus::exited(0)},       {0x0300, TerminationStatus::exited(3)},
      {9, TerminationStatus::signalled(9)},    {0x137F, TerminationStatus::exited(19)},
      {0x89, TerminationStatus::signalled(9)}, {0xFF00, TerminationStatus::exited(255)},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminationStatus::fromStatLoc(c.raw), c.expected) << c.raw;
}

TEST(ExitPolicy, AcceptsOnlyTheListedEndings) {
  struct Case {
    ExitPolicy policy;
    TerminationStatus status;
    bool accepted;
  };
  // A matching number is not enough: mustExit({0, 1}) takes exit code 1 but refuses signal 1. An
  // empty list accepts nothing, not even code 0, and a failed wait does not count as a zero exit.
  // any() accepts even a kill by signal 9.
  const Case cases[] = {
      {ExitPolicy::mustExit({0, 1}), TerminationStatus::exited(1), true},
      {ExitPolicy::mustExit({0, 1}), TerminationStatus::exited(2), false},
      {ExitPolicy::mustExit({0, 1}), TerminationStatus::signalled(1), false},
      {ExitPolicy::mustExit({}), TerminationStatus::exited(0), false},
      {ExitPolicy::mustExitZero(), TerminationStatus::exited(0), true},
      {ExitPolicy::mustExitZero(), TerminationStatus::exited(1), false},
      {ExitPolicy::mustExitZero(), TerminationStatus::signalled(15), false},
      {ExitPolicy::mustExitZero(), TerminationStatus::waitFailed(ECHILD), false},
      {ExitPolicy::any(), TerminationStatus::signalled(9), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy.accepts(c.status), c.accepted) << c.status.description();
}

TEST(ErrorTexts, ReadExactlyForEveryCase) {
  using E = SubprocessError;
  struct Case {
    std::string text, expected;
  };
  // The optional last field is a detail text. Both nullopt and an empty string leave the sentence
  // without a trailing colon, while "bad" is appended as ": bad". The wording does not consult the
  // policy, so the row with ExitPolicy::any() still reads "not acceptable". Seconds keep one
  // decimal, so 5 prints as 5.0.
  const Case cases[] = {
      {E(E::UnacceptableTermination{TerminationStatus::exited(3), ExitPolicy::mustExitZero(), "/usr/bin/tool", 7,
                                    std::nullopt})
           .description(),
       "Process 7 (/usr/bin/tool) exited with code 3, which is not acceptable"},
      {E(E::UnacceptableTermination{TerminationStatus::signalled(9), ExitPolicy::mustExitZero(), "/usr/bin/tool", 7,
                                    ""})
           .description(),
       "Process 7 (/usr/bin/tool) terminated with signal 9, which is not acceptable"},
      {E(E::UnacceptableTermination{TerminationStatus::exited(1), ExitPolicy::any(), "t", 7, "bad"}).description(),
       "Process 7 (t) exited with code 1, which is not acceptable: bad"},
      {E(E::UnacceptableTermination{TerminationStatus::waitFailed(ECHILD), ExitPolicy::mustExitZero(), "t", 7,
                                    std::nullopt})
           .description(),
       "Process 7 (t) ended with an unknown status (wait failed: No child processes), which is not acceptable"},
      {E(E::LaunchFailed{"/x", "No such file or directory"}).description(),
       "Failed to launch /x: No such file or directory"},
      {E(E::OutputUnavailable{"pipe", "Too many open files"}).description(),
       "Cannot create output for pipe: Too many open files"},
      {E(E::InputUnavailable{"m"}).description(), "Cannot create input: m"},
      {E(E::InputUnsupported{"/x"}).description(),
       "Cannot give /x a standard input: its launcher provides no way of connecting one"},
      {E(E::TimedOut{5, "/x", 9}).description(), "Process 9 (/x) did not terminate within 5.0 seconds"},
      {E(E::TimedOut{0.5, "/x", 9}).description(), "Process 9 (/x) did not terminate within 0.5 seconds"},
      {ProcessTerminationError::exitedWithCode(7, "codesign", 1).description(),
       "Process 7 (codesign) exited with code 1"},
      {ProcessTerminationError::exitedWithSignal(7, "codesign", 9).description(),
       "Process 7 (codesign) exited with signal 9"},
      {FileWriterError::ioChannelCreationFailed(4).description(), "A IO Channel could not be created for fd 4"},
      {PollTimeoutError(PollDeadline(20, "process 123 to be removed from the process table")).description(),
       "Timed out after 20.0 seconds waiting for process 123 to be removed from the process table"},
  };
  // These comparisons are exact, so a change of wording or punctuation in an error type has to be
  // made in the table too.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Completed, CheckExitedCleanly) {
  // Builds a finished process with pid 7 and no captured output, so that the status is the one
  // thing that varies between the checks.
  auto completed = [](TerminationStatus status) {
    return Subprocess::Completed<std::monostate, std::monostate>{"/usr/bin/codesign", 7, status, {}, {}};
  };
  // Names the process "x" on purpose. A text with "codesign" in it can then not have come from
  // this callback.
  auto onCode = [](int code) { return ProcessTerminationError::exitedWithCode(7, "x", code); };
  EXPECT_NO_THROW(completed(TerminationStatus::exited(0)).checkExitedCleanlyOnExitCode(onCode));
  EXPECT_THROW(completed(TerminationStatus::exited(2)).checkExitedCleanlyOnExitCode(onCode), ProcessTerminationError);
  try {
    completed(TerminationStatus::signalled(9)).checkExitedCleanlyOnExitCode(onCode);
    // FAIL returns from the test without throwing, so the handler below does not see it.
    FAIL();
  } catch (const ProcessTerminationError& error) {
    // A signal bypasses onCode, since there is no exit code to pass to it. The error is built from
    // the Completed value itself, and its name is the last component of /usr/bin/codesign.
    EXPECT_EQ(error.description(), "Process 7 (codesign) exited with signal 9");
  }
  // Unlike onCode, this callback takes no argument and supplies the error for a nonzero exit and
  // for a signal alike.
  auto orThrow = [] { return SubprocessError(SubprocessError::InputUnavailable{"x"}); };
  EXPECT_NO_THROW(completed(TerminationStatus::exited(0)).checkExitedCleanlyOrThrow(orThrow));
  EXPECT_THROW(completed(TerminationStatus::exited(1)).checkExitedCleanlyOrThrow(orThrow), SubprocessError);
  EXPECT_THROW(completed(TerminationStatus::signalled(15)).checkExitedCleanlyOrThrow(orThrow), SubprocessError);
}

TEST(Environment, ResolvesAgainstTheBase) {
  using Env = Subprocess::Environment;
  // USER is here to be dropped: the rows using additions() and zdxDefault() must lose it, while
  // inherit() must keep it.
  const EnvironmentMap base{{"HOME", "/h"}, {"PATH", "/bin"}, {"USER", "u"}, {"DEVELOPER_DIR", "/d"}};
  struct Case {
    Env env;
    // The base is part of the row because the zdxDefault() row needs one without DEVELOPER_DIR, to
    // show that a missing variable is left out and not added as an empty one.
    EnvironmentMap base, expected;
  };
  // additions() starts from HOME, PATH and DEVELOPER_DIR of the base and then lays the given
  // values on top, so PATH=/x replaces /bin. exact({}) ignores the base and gives an empty
  // environment.
  const Case cases[] = {
      {Env::additions({{"A", "1"}}), base, {{"HOME", "/h"}, {"PATH", "/bin"}, {"DEVELOPER_DIR", "/d"}, {"A", "1"}}},
      {Env::additions({{"PATH", "/x"}}), base, {{"HOME", "/h"}, {"PATH", "/x"}, {"DEVELOPER_DIR", "/d"}}},
      {Env::zdxDefault(), {{"HOME", "/h"}, {"PATH", "/bin"}, {"USER", "u"}}, {{"HOME", "/h"}, {"PATH", "/bin"}}},
      {Env::exact({}), base, {}},
      {Env::inherit(), base, base},
  };
  for (const auto& c : cases) EXPECT_EQ(c.env.resolved(c.base), c.expected);
}

TEST(Environment, ValuesWithEqualsSignsSplitAtTheFirstOnly) {
  ::setenv("QZCC_TEST_VALUE", "a=b=c", 1);
  // Taken while the variable is set and checked after it is removed, so the map must hold its own
  // copy. Removing it before the check keeps it from leaking into later tests if the check fails.
  auto environment = currentEnvironment();
  ::unsetenv("QZCC_TEST_VALUE");
  EXPECT_EQ(environment.at("QZCC_TEST_VALUE"), "a=b=c");
}

}  // namespace
}  // namespace QZControlCore

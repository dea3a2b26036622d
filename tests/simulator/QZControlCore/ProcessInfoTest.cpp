// Process information parsed from argument areas (built here and read from
// /proc), kernel states, stack samples with a fake tool, and termination.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "FakeTools.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ProcessFetcher.hpp"
#include "QZControlCore/subprocess/ProcessTerminator.hpp"

namespace QZControlCore {
namespace {

// 2147483632 is positive but far above the largest pid Linux hands out, so no process can have it.
constexpr std::int32_t absentPid = 0x7FFFFFF0;

// Builds an argument area: the argument count as four bytes in the machine's own order, followed
// directly by the given text with its embedded zeros.
Data area(std::int32_t argc, const std::string& rest) {
  Data bytes(4 + rest.size());
  std::memcpy(bytes.data(), &argc, 4);
  std::copy(rest.begin(), rest.end(), bytes.begin() + 4);
  return bytes;
}

TEST(ArgumentAreaTest, ParsesLaunchPathArgumentsAndEnvironment) {
  using namespace std::string_literals;
  // An absent environment means that parsing must refuse the bytes altogether; an empty map means
  // success without variables.
  struct Case {
    std::string name;
    Data bytes;
    std::optional<std::map<std::string, std::string>> environment;
  };
  // The s suffix keeps the zero bytes, at which a plain C string would end. In the first case the
  // count 2 takes "tool" and "-x" after the padding, A=1 is read, and B=x=y stops the environment,
  // so C=3 is not reached. With a count of 3 but two arguments present, parsing still succeeds
  // with what is there.
  std::vector<Case> cases{
      {"an entry with two equals signs ends the environment",
       area(2, "/usr/libexec/tool\0\0\0tool\0-x\0A=1\0B=x=y\0C=3\0\0"s),
       {{{"A", "1"}}}},
      {"no environment", area(1, "/bin/t\0t\0"s), {{}}},
      {"an empty value", area(1, "/bin/t\0t\0E=\0\0"s), {{{"E", ""}}}},
      {"argument count zero", area(0, "/bin/t\0t\0"s), std::nullopt},
      {"too short", Data{1, 0, 0, 0}, std::nullopt},
      {"data ends inside the arguments", area(3, "/bin/t\0t\0-a"s), {{}}},
  };
  for (const auto& c : cases) {
    auto info = ProcessFetcher::parseArgumentArea(42, c.bytes);
    ASSERT_EQ(info.has_value(), c.environment.has_value()) << c.name;
    if (info) {
      EXPECT_EQ(info->environment, *c.environment) << c.name;
    }
  }
  auto info = *ProcessFetcher::parseArgumentArea(42, cases[0].bytes);
  EXPECT_EQ(info.launchPath, "/usr/libexec/tool");
  EXPECT_EQ(info.arguments, (std::vector<std::string>{"tool", "-x"}));
  EXPECT_EQ(info.description(), "Process tool | PID 42");
  // The area announces three arguments and ends after "-a" without a closing zero; both arguments
  // that exist are still returned.
  EXPECT_EQ(ProcessFetcher::parseArgumentArea(1, cases[5].bytes)->arguments, (std::vector<std::string>{"t", "-a"}));
}

// Starts real children and keeps every handle in started, so the destructor can clean up whatever
// a test leaves behind.
class LiveProcessTest : public ::testing::Test {
 protected:
  // Runs the script through a shell. Scripts that begin with exec let the program take over the
  // shell's pid, so a signal to that pid reaches the program itself.
  RunningSubprocess start(const std::string& script) { return run("/bin/sh", {"-c", script}); }
  // The child gets exactly two variables, one of them with an empty value, so a test can compare
  // the whole environment it reads back.
  RunningSubprocess run(const std::string& executable, std::vector<std::string> arguments) {
    Subprocess child{executable, std::move(arguments), Subprocess::Environment::exact({{"FOO", "bar"}, {"EMPTY", ""}})};
    auto running = child.launch(launcher, Output<std::monostate>::nullDevice(), Output<std::monostate>::nullDevice(),
                                Input::nullDevice());
    started.push_back(running);
    return running;
  }
  // Also runs when a test has ended early. SIGCONT goes first to resume a child left stopped by
  // SIGSTOP, then SIGKILL ends it.
  ~LiveProcessTest() override {
    for (auto& r : started) {
      ::kill(r.processIdentifier, SIGCONT);
      r.terminate(SIGKILL, 0);
    }
  }
  HostSubprocessLauncher launcher;
  std::vector<RunningSubprocess> started;
  TemporaryFolder folder;
  std::shared_ptr<ProcessFetcher> fetcher = std::make_shared<ProcessFetcher>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  QueuePtr queue = SerialQueue::make("com.zembra.qzcontrolcore.test_terminator");
};

TEST_F(LiveProcessTest, ReadsARunningProcessAndItsStates) {
  auto pid = run("/bin/sleep", {"60"}).processIdentifier;
  // Polls until the child shows up under its own name, since processInfo() may return nothing
  // while it is starting. Only then is the result dereferenced below.
  ASSERT_TRUE(eventually([&] {
    auto info = fetcher->processInfo(pid);
    return info && info->processName() == "sleep";
  }));
  auto info = *fetcher->processInfo(pid);
  EXPECT_EQ(info.arguments, (std::vector<std::string>{"/bin/sleep", "60"}));
  EXPECT_EQ(info.environment, (std::map<std::string, std::string>{{"EMPTY", ""}, {"FOO", "bar"}}));
  EXPECT_TRUE(fetcher->isProcessRunning(pid));
  EXPECT_FALSE(fetcher->isDebuggerAttached(pid));
  bool listed = false;
  // Other sleep processes may run on the machine, so the list is searched for this pid rather than
  // compared as a whole. The query "s" just below shows that a mere prefix of a name does not
  // match.
  for (const auto& p : fetcher->processes("sleep")) listed |= p.processIdentifier == pid;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(fetcher->processes("s").empty());

  ::kill(pid, SIGSTOP);
  // The stop takes effect some time after kill() returns, so the test waits for it before checking
  // the state.
  fetcher->waitForStopSignal(pid);
  EXPECT_TRUE(fetcher->isProcessStopped(pid));
  ::kill(pid, SIGCONT);

  EXPECT_FALSE(fetcher->processInfo(absentPid).has_value());
  // For a pid without a process the call fails with a message; it does not answer false.
  EXPECT_EQ(errorOf([&] { fetcher->isProcessRunning(absentPid); }),
            "Failed fetching process info for (pid " + std::to_string(absentPid) + ")");
}

TEST_F(LiveProcessTest, SamplesWithTheSampleTool) {
  ToolTableScope tools;
  // The script exits with 1 on purpose: its output is used all the same, without the final
  // newline. The expected text also shows that the pid is passed first and a duration of 1 second.
  tools.paths().sample = writeScript(folder.path(), "sample", "echo \"stack of $1 for $2 s\"; exit 1");
  tools.install();
  EXPECT_EQ(ProcessFetcher::sampleStackshot(7), "stack of 7 for 1 s");
  // Points the table at a file that does not exist and installs it again, so this time the tool
  // cannot be launched.
  tools.paths().sample = (folder.path() / "missing").string();
  tools.install();
  EXPECT_TRUE(errorOf([] {
                ProcessFetcher::sampleStackshot(7);
              }).starts_with("Failed to obtain a stack sample of process 7: "));
}

TEST_F(LiveProcessTest, TerminatesAndWaitsForTheProcessToLeave) {
  auto pid = start("exec sleep 60").processIdentifier;
  // Past the shell's exec: reads during it come back empty.
  ASSERT_TRUE(eventually([&] {
    auto info = fetcher->processInfo(pid);
    return info && info->processName() == "sleep";
  }));
  // With the default configuration the terminator checks that the pid exists, sends the signal and
  // waits until the process is gone; the log must show the steps in this order.
  ProcessTerminator terminator(ProcessTerminator::Configuration::defaultConfiguration(), fetcher, queue, logger);
  terminator.terminate(pid);
  auto p = std::to_string(pid);
  EXPECT_EQ(logger->lines(),
            (std::vector<std::string>{"Killing " + p, "Waiting on " + p + " to disappear from the process table",
                                      "Process " + p + " terminated"}));
  EXPECT_EQ(errorOf([&] { terminator.terminate(absentPid); }),
            "Could not find that process " + std::to_string(absentPid) + " exists");

  // With flags of 0 the existence check is skipped, so the same absent pid fails later, in kill()
  // itself, with the system's own error text.
  ProcessTerminator unchecked({SIGTERM, {0}}, fetcher, queue, logger);
  EXPECT_EQ(errorOf([&] { unchecked.terminate(absentPid); }),
            "Failed to kill " + std::to_string(absentPid) + ": 'No such process'");
  // The constructor rejects signal numbers outside the accepted range, with 0 and 32 as the values
  // just beyond each end, before any process is touched.
  EXPECT_THROW(ProcessTerminator({32, {0}}, fetcher, queue, logger), std::invalid_argument);
  EXPECT_THROW(ProcessTerminator({0, {0}}, fetcher, queue, logger), std::invalid_argument);
}

TEST_F(LiveProcessTest, BacksOffToSigkillForAProcessThatIgnoresTheSignal) {
  // The script creates this file only after it has set its trap. Without waiting for it, SIGTERM
  // could arrive first and end the shell, and no back-off would be seen.
  auto marker = folder.path() / "trapped";
  auto pid = start("trap '' TERM; touch " + marker.string() + "; while :; do sleep 0.05; done").processIdentifier;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  ProcessTerminator gentle({SIGTERM, {28}, 1.0}, fetcher, queue, logger);
  gentle.terminate(pid);
  // The shell ignores SIGTERM, but SIGKILL cannot be trapped. When terminate() returns, the pid
  // has no process information any more.
  EXPECT_TRUE(logger->contains("Backing off kill of " + std::to_string(pid) + " to SIGKILL"));
  EXPECT_FALSE(fetcher->processInfo(pid).has_value());
}

// The last log line is "Killed", with no line about waiting for the process to disappear, so the
// caller must not assume that it is gone already.
TEST_F(LiveProcessTest, WithoutFlagsTheSignalIsSentAndTheCallReturns) {
  auto pid = start("exec sleep 60").processIdentifier;
  ProcessTerminator plain({SIGKILL, {0}}, fetcher, queue, logger);
  plain.terminate(pid);
  EXPECT_EQ(logger->lines().back(), "Killed " + std::to_string(pid));
}

}  // namespace
}  // namespace QZControlCore

// Programs run inside a booted simulator through CoreSimulator's spawn:
// exit codes handed back, signals as errors, the exact environment, the
// time limit, the checked runtime tools, and the log tool's stream.
#include <gtest/gtest.h>

#include <signal.h>
#include "BootedSimulator.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

#include "QZControlCore/io/DataConsumer.hpp"
#include "QZSimulatorControl/process/SimulatorLogCommands.hpp"
#include "QZSimulatorControl/process/SimulatorRuntimeToolCommands.hpp"
#include "QZSimulatorControl/process/SimulatorSubprocessLauncher.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using QZControlCore::eventually;
using testing::bootedSimulator;

// Copies the bytes into a string of its own, so that gtest compares and prints the output as text.
std::string text(const QZControlCore::Data& data) { return std::string(bytesView(data)); }

TEST(ToolRun, ExitCodesComeBackAndSignalsFail) {
  SimulatorRuntimeToolCommands tools(bootedSimulator());
  // A tool that ends by itself with a code other than 0 is a result: run returns and both outputs
  // are kept apart. An exception here would fail the test, since nothing catches it.
  auto failed = tools.run("/bin/sh", {"-c", "echo oops >&2; exit 1"}, {});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(text(failed.standardOutput), "");
  EXPECT_EQ(text(failed.standardError), "oops\n");

  try {
    // The shell kills itself ($$ is its own pid) after writing its complaint. The doubled
    // backslashes leave \377 for printf to turn into the byte 0xFF, which no UTF-8 text can hold.
    // The description must show it as the replacement character U+FFFD (EF BF BD) and drop the
    // newline at the end.
    tools.run("/bin/sh", {"-c", "printf '\\377 bad\\n' >&2; kill -9 $$"}, {});
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it. An
    // exception of another type passes the catch and fails the test too.
    FAIL() << "no error";
  } catch (const InSimulatorToolError& error) {
    EXPECT_EQ(error.signal(), 9);
    EXPECT_EQ(error.description(), "/bin/sh was killed by signal 9: \xEF\xBF\xBD bad");
  }
}

TEST(ToolRun, RunsWithExactlyTheGivenEnvironmentInTheDevice) {
  auto simulator = bootedSimulator();
  // The name and value given here must arrive beside the device's own variables, and nothing else
  // of this process may leak in: the whole output of env is compared, not a part of it.
  auto output = SimulatorRuntimeToolCommands(simulator).run("/usr/bin/env", {}, {{"ONLY", "this"}});
  // The device's own two, and in a sanitizer build the sanitizer options of
  // whoever booted it (this process), so that their reports are kept too.
  std::map<std::string, std::string> expected{
      {"HOME", *simulator->dataDirectory()}, {"ONLY", "this"}, {"SIMULATOR_UDID", simulator->udid()}};
  // A variable that is not set here adds no line, while one set to the empty string adds "NAME=".
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) expected.emplace(name, value);
  std::string lines;
  // The map hands out its entries sorted by name, so the comparison also fixes the order env
  // prints them in: HOME, ONLY, SIMULATOR_UDID, with ASAN_OPTIONS ahead of them when it is set.
  for (const auto& [name, value] : expected) lines += name + "=" + value + "\n";
  EXPECT_EQ(text(output.standardOutput), lines);
}

TEST(ToolRun, ATimeLimitEndsAToolThatNeverEnds) {
  SimulatorRuntimeToolCommands tools(bootedSimulator());
  // Left alone the tool would sleep for ten minutes, so only the limit of half a second can end it
  // this soon. The local text hides the helper of that name inside this test.
  auto text = errorOf([&] { tools.run("/bin/sleep", {"600"}, {}, 0.5); });
  EXPECT_NE(text.find("(/bin/sleep) did not terminate within 0.5 seconds"), std::string::npos) << text;
}

TEST(ToolRun, RuntimeToolsAreCheckedBeforeAnythingRuns) {
  auto simulator = bootedSimulator();
  // Only the end of the path is compared, because the part in front of it depends on where the
  // runtime is installed.
  EXPECT_NE(SimulatorRuntimeToolCommands::runtimeExecutablePath(*simulator, "bin/launchctl").find("/bin/launchctl"),
            std::string::npos);
  auto missing = errorOf([&] { SimulatorRuntimeToolCommands(simulator).runRuntimeTool("usr/bin/nothing", {}, {}); });
  EXPECT_NE(missing.find("usr/bin/nothing"), std::string::npos) << missing;
}

TEST(SpawnOptions, FollowTheDescriptorsEnvironmentAndMode) {
  using Mode = QZControlCore::Subprocess::LaunchMode;
  using Environment = QZControlCore::Subprocess::Environment;
  auto simulator = bootedSimulator();
  struct Case {
    Environment environment;
    Mode mode;
    // The test opens no descriptors 5 and 6. They are plain numbers here, and an empty optional
    // stands for an output that is not redirected.
    std::optional<int> out, err;
    std::map<std::string, std::string> expectedEnvironment;
    bool standalone;
  } cases[] = {
      {Environment::inherit(), Mode::defaultMode, 5, std::nullopt, {}, false},
      {Environment::zdxDefault(), Mode::posixSpawn, std::nullopt, 6, {}, true},
      {Environment::additions({{"A", "1"}}), Mode::launchd, 5, 6, {{"A", "1"}}, false},
  };
  // Inheriting and the default environment both put an empty map into the options, and additions
  // put in just what was added. Of the three modes only posixSpawn asks for a standalone process.
  for (const auto& c : cases) {
    QZControlCore::Subprocess subprocess{"/bin/true", {"x"}, c.environment, c.mode};
    auto options = SimulatorSubprocessLauncher::spawnOptions(*simulator, subprocess, c.out, c.err);
    // any_cast throws unless the type matches exactly, so these checks fix the types of the
    // options as well as their values. The arguments start with the program's own path, as argv
    // does.
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(options["arguments"]),
              (std::vector<std::string>{"/bin/true", "x"}));
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(std::any_cast<Map>(options["environment"]), c.expectedEnvironment);
    EXPECT_EQ(options.contains("stdout"), c.out.has_value());
    EXPECT_EQ(options.contains("stderr"), c.err.has_value());
    EXPECT_EQ(std::any_cast<bool>(options["standalone"]), c.standalone);
  }
  auto launch = SimulatorSubprocessLauncher::launchOptions({"a"}, {}, false);
  EXPECT_EQ(launch.size(), 2u);
  // The flag has to be held as a 64-bit integer. A bool in its place would make any_cast throw.
  EXPECT_EQ(std::any_cast<std::int64_t>(SimulatorSubprocessLauncher::launchOptions({}, {}, true)["wait_for_debugger"]),
            1);
}

TEST(LogCommands, StreamDeliversNewLinesAndACancelledWaitEndsIt) {
  auto simulator = bootedSimulator();
  auto logFile = *simulator->dataDirectory() + "/Library/Logs/system.log";
  std::filesystem::create_directories(std::filesystem::path(logFile).parent_path());
  // This line is in the file before the stream starts, so it must not show up in the output
  // checked below.
  simplat::writeAtomically(logFile, "old line\n");
  auto out = std::make_shared<QZControlCore::AccumulatingBuffer>();
  auto operation = std::dynamic_pointer_cast<ProcessLogOperation>(simulator->log()->tail({"--level", "debug"}, out));
  // The append has to wait for the first output: a line written before the stream has begun would
  // count as old and not be delivered. The waits poll, as the output arrives at its own pace.
  ASSERT_TRUE(QZControlCore::eventually([&] { return !out->data().empty(); }));  // the stream has started
  { std::ofstream(logFile, std::ios::app) << "Counter: tapped\n"; }
  // The newline in front demands that the message starts a line of its own after the earlier
  // output.
  EXPECT_TRUE(
      QZControlCore::eventually([&] { return text(out->data()).find("\nCounter: tapped\n") != std::string::npos; }));
  EXPECT_EQ(text(out->data()).find("old line"), std::string::npos);
  std::stop_source cancel;
  // The stop is requested before the wait begins, so the wait has to notice a token that is
  // already stopped.
  cancel.request_stop();
  EXPECT_THROW(operation->waitUntilCompleted(cancel.get_token()), QZControlCore::CancellationError);
  // The status is read once, without polling. By the time the wait has thrown, the process must
  // have ended through SIGTERM and its status must be known.
  EXPECT_EQ(operation->process().observedTerminationStatus(), QZControlCore::TerminationStatus::signalled(SIGTERM));

  // Unlike the stream, show ends by itself, so its wait returns without a cancel and without an
  // error.
  auto shown = simulator->log()->tail({"show"}, std::make_shared<QZControlCore::NullDataConsumer>());
  shown->waitUntilCompleted();
  // A subcommand the tool refuses does not fail in tail; the error comes from the wait and names
  // the tool.
  auto refused = simulator->log()->tail({"erase"}, std::make_shared<QZControlCore::NullDataConsumer>());
  EXPECT_NE(errorOf([&] { refused->waitUntilCompleted(); }).find("usr/bin/log"), std::string::npos);
}

TEST(LogCommands, StreamIsPutInFrontUnlessASubcommandLeads) {
  using V = std::vector<std::string>;
  struct Case {
    V in, out;
  } cases[] = {{{}, {"stream"}},
               {{"show", "--last", "1m"}, {"show", "--last", "1m"}},
               {{"--style", "json"}, {"stream", "--style", "json"}},
               {{"Stream"}, {"stream", "Stream"}}};
  // Only a known subcommand in first place keeps the list as it is. An empty list becomes just
  // "stream", an option in front gets "stream" before it, and "Stream" is no subcommand because
  // case counts.
  for (const auto& c : cases) EXPECT_EQ(SimulatorLogCommands::osLogArgumentsInsertStreamIfNeeded(c.in), c.out);
}

}  // namespace
}  // namespace QZSimulatorControl

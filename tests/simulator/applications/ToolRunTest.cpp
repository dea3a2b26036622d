// Programs run inside a booted simulator through CoreSimulator's spawn:
// exit codes handed back, signals as errors, the exact environment, the
// time limit, and the checked runtime tools.
#include <gtest/gtest.h>

#include "BootedSimulator.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"
#include "QZSimulatorControl/process/SimulatorRuntimeToolCommands.hpp"
#include "QZSimulatorControl/process/SimulatorSubprocessLauncher.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using testing::bootedSimulator;

std::string text(const QZControlCore::Data& data) { return std::string(bytesView(data)); }

TEST(ToolRun, ExitCodesComeBackAndSignalsFail) {
  SimulatorRuntimeToolCommands tools(bootedSimulator());
  auto failed = tools.run("/bin/sh", {"-c", "echo oops >&2; exit 1"}, {});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(text(failed.standardOutput), "");
  EXPECT_EQ(text(failed.standardError), "oops\n");

  try {
    tools.run("/bin/sh", {"-c", "printf '\\377 bad\\n' >&2; kill -9 $$"}, {});
    FAIL() << "no error";
  } catch (const InSimulatorToolError& error) {
    EXPECT_EQ(error.signal(), 9);
    EXPECT_EQ(error.description(), "/bin/sh was killed by signal 9: \xEF\xBF\xBD bad");
  }
}

TEST(ToolRun, RunsWithExactlyTheGivenEnvironmentInTheDevice) {
  auto simulator = bootedSimulator();
  auto output = SimulatorRuntimeToolCommands(simulator).run("/usr/bin/env", {}, {{"ONLY", "this"}});
  auto data = *simulator->dataDirectory();
  EXPECT_EQ(text(output.standardOutput),
            "HOME=" + data + "\nONLY=this\nSIMULATOR_UDID=" + simulator->udid() + "\n");
}

TEST(ToolRun, ATimeLimitEndsAToolThatNeverEnds) {
  SimulatorRuntimeToolCommands tools(bootedSimulator());
  auto text = errorOf([&] { tools.run("/bin/sleep", {"600"}, {}, 0.5); });
  EXPECT_NE(text.find("(/bin/sleep) did not terminate within 0.5 seconds"), std::string::npos) << text;
}

TEST(ToolRun, RuntimeToolsAreCheckedBeforeAnythingRuns) {
  auto simulator = bootedSimulator();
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
    std::optional<int> out, err;
    std::map<std::string, std::string> expectedEnvironment;
    bool standalone;
  } cases[] = {
      {Environment::inherit(), Mode::defaultMode, 5, std::nullopt, {}, false},
      {Environment::zdxDefault(), Mode::posixSpawn, std::nullopt, 6, {}, true},
      {Environment::additions({{"A", "1"}}), Mode::launchd, 5, 6, {{"A", "1"}}, false},
  };
  for (const auto& c : cases) {
    QZControlCore::Subprocess subprocess{"/bin/true", {"x"}, c.environment, c.mode};
    auto options = SimulatorSubprocessLauncher::spawnOptions(*simulator, subprocess, c.out, c.err);
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(options["arguments"]), (std::vector<std::string>{"/bin/true", "x"}));
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(std::any_cast<Map>(options["environment"]), c.expectedEnvironment);
    EXPECT_EQ(options.contains("stdout"), c.out.has_value());
    EXPECT_EQ(options.contains("stderr"), c.err.has_value());
    EXPECT_EQ(std::any_cast<bool>(options["standalone"]), c.standalone);
  }
  auto launch = SimulatorSubprocessLauncher::launchOptions({"a"}, {}, false);
  EXPECT_EQ(launch.size(), 2u);
  EXPECT_EQ(std::any_cast<std::int64_t>(SimulatorSubprocessLauncher::launchOptions({}, {}, true)["wait_for_debugger"]), 1);
}

}  // namespace
}  // namespace QZSimulatorControl

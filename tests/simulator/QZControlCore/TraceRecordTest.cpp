// Trace recording with a fake xctrace: arguments, the environment for a
// custom device set, and stopping with SIGINT.
#include <gtest/gtest.h>

#include "FakeTarget.hpp"
#include "FakeTools.hpp"
#include "QZControlCore/target/XCTraceRecord.hpp"

namespace QZControlCore {
namespace {

namespace fs = std::filesystem;

// Runs trace recordings against a shell script that stands in for xctrace. The script leaves its
// arguments and environment in the test folder, announces that it is ready and loops until SIGINT
// arrives. A test installs the script, starts an operation, waits for the ready file, then stops
// the operation and compares what was recorded. The exit code chosen at installation decides
// whether stopping returns the trace path or throws.
class TraceRecordTest : public ::testing::Test {
 protected:
  TraceRecordTest() {
    target.auxiliary = (folder.path() / "aux").string();
    fs::create_directories(target.auxiliary);
  }
  // A fake that records its arguments and environment, then waits for
  // SIGINT and exits with `codeOnInterrupt`.
  void installXctrace(int codeOnInterrupt) {
    auto dir = folder.path().string();
    // The order of the script's steps matters. The ready file is touched last, so once it exists,
    // args and env are complete and the INT trap is in place. A signal sent before the trap was
    // set would end the script without the chosen exit code. The short sleeps matter too, because
    // the shell runs the trap only after the current sleep returns.
    tools.paths().xctrace = writeScript(folder.path(), "xctrace",
                                        "for a in \"$@\"; do echo \"$a\"; done > " + dir +
                                            "/args\n"
                                            "env > " +
                                            dir +
                                            "/env\n"
                                            "trap 'exit " +
                                            std::to_string(codeOnInterrupt) +
                                            "' INT\n"
                                            "touch " +
                                            dir +
                                            "/ready\n"
                                            "while :; do sleep 0.05; done");
    // Called after the path is set, so that the operation finds the fake tool.
    tools.install();
  }
  // The script writes one argument per line, so "Time Profiler" stays whole despite its space.
  std::vector<std::string> recordedArguments() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(folder.path() / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Declared first, so it exists before the constructor body builds the auxiliary path in it, and
  // it is destroyed after the members below.
  TemporaryFolder folder;
  ToolTableScope tools;
  FakeTarget target;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_F(TraceRecordTest, RecordsUntilInterruptedAndReturnsTheTrace) {
  installXctrace(0);
  XCTraceRecordConfiguration configuration;
  configuration.templateName = "Time Profiler";
  // The fraction is cut off, not rounded: 30.9 becomes "30s" in the arguments.
  configuration.timeLimit = 30.9;
  configuration.allProcesses = true;
  // An empty package counts as none, so no package option is expected among the arguments.
  configuration.package = "";
  // The environment and launch arguments belong to a launched process. With none configured, they
  // must not show up in the arguments.
  configuration.processEnv = std::map<std::string, std::string>{{"A", "1"}};
  configuration.launchArgs = std::vector<std::string>{"-x"};
  auto operation = XCTraceRecordOperation::start(target, configuration, logger);
  // Stopping before the script is ready could interrupt it before its trap exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder.path() / "ready"); }));
  auto trace = operation->stop(DefaultXCTraceRecordStopTimeout);
  // The trace lies at <auxiliary>/xctrace-<something>/trace.trace. The middle part varies, so only
  // its prefix is checked, and the returned path is reused as the expected --output value.
  EXPECT_EQ(trace.filename(), "trace.trace");
  EXPECT_TRUE(trace.parent_path().filename().string().starts_with("xctrace-"));
  EXPECT_EQ(trace.parent_path().parent_path(), fs::path(target.auxiliary));
  EXPECT_EQ(recordedArguments(),
            (std::vector<std::string>{"record", "--template", "Time Profiler", "--device", "UDID-1", "--output",
                                      trace.string(), "--time-limit", "30s", "--all-processes"}));
  EXPECT_EQ(readFile(folder.path() / "env").find("SIM_DEVICE_SET_PATH"), std::string::npos);
  // The 600.0 in this line is DefaultXCTraceRecordStopTimeout as passed to stop().
  EXPECT_TRUE(logger->contains("Terminating xctrace record with pid " +
                               std::to_string(operation->running.processIdentifier) + ". Backoff Timeout 600.0"));
}

TEST_F(TraceRecordTest, ACustomDeviceSetInsertsTheShim) {
  installXctrace(3);
  // A device set other than the default makes the shim mandatory, so the first start, which has
  // none, must throw.
  target.deviceSet = "/sets/custom";
  XCTraceRecordConfiguration configuration;
  configuration.templateName = "T";
  configuration.processToLaunch = "/bin/app";
  configuration.launchArgs = std::vector<std::string>{"-v"};
  configuration.processEnv = std::map<std::string, std::string>{{"K", "V"}};
  try {
    XCTraceRecordOperation::start(target, configuration, logger);
    FAIL();
  } catch (const XCTraceError& e) {
    EXPECT_EQ(e.description(), "Failed to locate the shim file for xctrace method swizzling");
  }
  // Of the two libraries, the mac one must end up in DYLD_INSERT_LIBRARIES.
  configuration.shim = XCTestShimConfiguration{"/shims/ios.dylib", "/shims/mac.dylib"};
  auto operation = XCTraceRecordOperation::start(target, configuration, logger);
  ASSERT_TRUE(eventually([&] { return fs::exists(folder.path() / "ready"); }));
  auto env = readFile(folder.path() / "env");
  // The newline in the search text marks the end of the value, so a longer path would not match.
  EXPECT_NE(env.find("SIM_DEVICE_SET_PATH=/sets/custom\n"), std::string::npos);
  EXPECT_NE(env.find("DYLD_INSERT_LIBRARIES=/shims/mac.dylib\n"), std::string::npos);
  auto args = recordedArguments();
  // Only the last six arguments are compared. The environment pairs must come before --launch, and
  // what follows "--" is the program and its own arguments.
  EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
            (std::vector<std::string>{"--env", "K=V", "--launch", "--", "/bin/app", "-v"}));
  try {
    // The script answers SIGINT with exit code 3, so stop() throws and reports that code instead
    // of returning a trace.
    operation->stop(10);
    FAIL();
  } catch (const XCTraceError& e) {
    EXPECT_EQ(e.description(), "Xctrace record exited with failure - status: 3");
  }
}

TEST_F(TraceRecordTest, DescribesConfigurationsAndAMissingTool) {
  XCTraceRecordConfiguration configuration;
  configuration.templateName = "T";
  configuration.timeLimit = 600;
  configuration.launchArgs = std::vector<std::string>{"a", "b"};
  // Unset fields print as nil. The arguments are listed even though no process to launch is set,
  // unlike on the real command line.
  EXPECT_EQ(
      configuration.description(),
      "xctrace record: template T | duration 600.0 | process to launch nil | process to attach nil | package nil | "
      "target stdin nil | target stdout nil | target arguments [a, b] | target environment nil | record all processes "
      "No");
  // Points at a file that was never created. The lookup itself must report this, before a
  // recording is started.
  tools.paths().xctrace = (folder.path() / "missing").string();
  tools.install();
  try {
    XCTraceRecordOperation::xctracePath();
    FAIL();
  } catch (const XCTraceError& e) {
    EXPECT_EQ(e.description(), "xctrace does not exist at expected path " + (folder.path() / "missing").string());
  }
}

}  // namespace
}  // namespace QZControlCore

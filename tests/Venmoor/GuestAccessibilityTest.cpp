// The guest's accessibility end to end: the real Venmoor run inside a booted
// simulated device (simplatctl run) against the Counter fixture app, which
// publishes its scene under its own pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/World.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A status of -1 means that the command could not be started or did not exit by itself, which no
// real exit code can be mistaken for.
struct Ran {
  std::string output;
  int status = -1;
};

std::string binary(const std::string& name) { return std::string(PLAXON_BINARY_DIR) + "/bin/" + name; }

// Polls every 20 ms on the steady clock, which changes to the system time do not affect. The
// condition may run many times, so it has to bear repetition; it is not called again once it was
// true.
template <class F>
bool eventually(F&& condition, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

class GuestAccessibility : public ::testing::Test {
 protected:
  // Static because the whole suite shares one booted device. A test that changes the device's
  // settings or faults therefore has to put them back.
  static inline fs::path root;
  static inline std::string udid;

  // The result is text for a shell: an argument with spaces needs its own quotes, as the raised
  // texts in the last test have.
  static std::string ctl() { return binary("simplatctl") + " --root " + root.string() + " "; }

  // The error stream is dropped, so the output holds only what the command printed as its answer.
  static Ran simplatctl(const std::string& arguments) {
    Ran run;
    FILE* pipe = ::popen((ctl() + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    // Reads to the end of the pipe before closing it; a command with a long answer would otherwise
    // block or be cut off while writing.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    int raw = ::pclose(pipe);
    // pclose gives a wait status, not an exit code. A command ended by a signal has no exit code
    // and becomes -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
  }
  /// The one answer line the guest printed.
  static json answer(const Ran& run) {
    // Without a line break find gives npos, and substr then takes the whole output.
    auto line = run.output.substr(0, run.output.find('\n'));
    // With exceptions turned off, text that is not JSON gives a discarded value instead of ending
    // the test here.
    return json::parse(line, nullptr, false);
  }

  // The order matters: the root must be initialised before a device is created in it, and the
  // device's UDID is needed to boot it.
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("venmoor-ax-" + std::to_string(::getpid()));
    fs::create_directories(root / "Counter.app");
    fs::copy_file(std::string(PLAXON_BINARY_DIR) + "/simulator/fixtures/fake-app", root / "Counter.app" / "Counter");
    ASSERT_EQ(simplatctl("init").status, 0);
    // Its devices end with this binary.
    simplat::World(root.string()).setOwner(::getpid());
    udid = simplatctl(
               "create AX com.apple.CoreSimulator.SimDeviceType.iPhone-15 com.apple.CoreSimulator.SimRuntime.iOS-17-2")
               .output;
    // The UDID is printed with a line break. It is later put in the middle of shell commands and
    // paths, where the break would split the command or name another directory.
    if (!udid.empty() && udid.back() == '\n') udid.pop_back();
    ASSERT_FALSE(udid.empty());
    ASSERT_EQ(std::system((ctl() + "boot " + udid + " --wait >/dev/null 2>&1").c_str()), 0);
  }
  // The device is shut down first, since its files lie below the root that is then removed.
  static void TearDownTestSuite() {
    std::system((ctl() + "shutdown " + udid + " >/dev/null 2>&1").c_str());
    fs::remove_all(root);
  }

  fs::path scenes() const { return root / "Devices" / udid / "data" / "simplat" / "ax"; }

  /// Launches Counter inside the device and waits for its scene (the scenes
  /// of apps killed earlier are cleared first).
  void SetUp() override {
    // A front file left by the app of an earlier test would name a dead pid, and the wait below
    // would accept it.
    fs::remove_all(scenes());
    launcher = ::fork();
    // In the child all three standard streams go to /dev/null, then the tool replaces the process.
    // If that fails, _exit leaves without running the test program's own exit handlers, and 127 is
    // the shell's usual status for a command that cannot be run.
    if (launcher == 0) {
      auto app = (root / "Counter.app" / "Counter").string();
      auto tool = binary("simplatctl");
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::execl(tool.c_str(), tool.c_str(), "--root", root.c_str(), "run", udid.c_str(), app.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits for two things: a front file that names a pid, and that pid's own scene file. A file
    // that is absent or half written does not parse to an object and simply leads to another try.
    // The pid found on the way is kept for the test.
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(scenes() / "frontmost.json");
      auto front = json::parse(in, nullptr, false);
      if (!front.is_object()) return false;
      pid = front.value("pid", 0);
      return pid > 0 && fs::exists(scenes() / (std::to_string(pid) + ".json"));
    }));
  }
  // Ends the app first and expects the launching tool to follow. Only a tool that is still there
  // after the 30 seconds is killed. The check on pid matters, because kill with 0 would signal the
  // test's own process group.
  void TearDown() override {
    if (pid > 0) ::kill(pid, SIGTERM);
    if (launcher <= 0) return;
    if (!eventually([&] { return ::waitpid(launcher, nullptr, WNOHANG) == launcher; })) {
      ::kill(launcher, SIGKILL);
      ::waitpid(launcher, nullptr, 0);
    }
  }

  Ran accessibility(const std::string& arguments) {
    return simplatctl("run " + udid + " Venmoor accessibility " + arguments);
  }
  // The extra words come last, so a test can add options such as a node budget to the same
  // command.
  Ran describe(const std::string& extra = "") {
    return accessibility("describe --pid " + std::to_string(pid) + " --traversal view-hierarchy --client-type 0 " +
                         extra);
  }
  /// The labels of the tree, in pre-order.
  static void labels(const json& node, std::vector<std::string>& out) {
    if (node.contains("XC_kAXXCAttributeLabel")) out.push_back(node["XC_kAXXCAttributeLabel"]);
    // A leaf may lack the key for its children; the empty array as default ends the recursion
    // there.
    for (const auto& child : node.value("XC_kAXXCAttributeChildren", json::array())) labels(child, out);
  }
  static std::vector<std::string> labelsOf(const Ran& run) {
    std::vector<std::string> out;
    labels(answer(run)["tree"]["response"]["tree"], out);
    return out;
  }
  // Replaces the whole "faults" entry of the app's scene and keeps the rest, so a second call
  // drops the faults of the first.
  void setAppFaults(const json& faults) {
    auto file = scenes() / (std::to_string(pid) + ".json");
    std::ifstream in(file);
    auto scene = json::parse(in);
    scene["faults"] = faults;
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename. The rename swaps the file in one step, and a reader sees either the old scene or
    // the new one.
    std::ofstream(file.string() + ".new") << scene.dump();
    fs::rename(file.string() + ".new", file);
  }

  // The launcher is this process's child and can be waited for; the pid below is the app's, as its
  // scene reports it. Zero there means that no app is left to end.
  pid_t launcher = -1;
  int pid = 0;
};

TEST_F(GuestAccessibility, DisplaysListTheAppsDisplaysAndNeedTheTestAutomationFramework) {
  auto run = accessibility("displays");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(answer(run)["displays"]["inventory"]["displays"],
            json::parse(R"([{"displayID":1,"uniqueID":"simplat-main-display"}])"));

  const std::string framework =
      "/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework/XCTAutomationSupport";
  // The verb comes before the UDID and its argument after it. The framework is taken away only for
  // the next run.
  ASSERT_EQ(simplatctl("fault guest-missing-framework " + udid + " " + framework).status, 0);
  auto missing = accessibility("displays");
  // Cleared right after the run and before the expectations, so the fault cannot reach the later
  // tests on the shared device.
  simplatctl("fault clear " + udid);
  EXPECT_EQ(missing.status, 1);
  auto reason = answer(missing)["failure"]["reason"];
  EXPECT_EQ(reason["error_kind"], "reader_unavailable");
  EXPECT_TRUE(reason["error"].get<std::string>().starts_with(
      "XCTAccessibilityFramework unavailable — is XCTAutomationSupport loaded? (also: -[XCTAccessibilityFramework "
      "initForRemoteAccess] cannot be checked: XCTAccessibilityFramework is not in the runtime; "))
      << reason;
}

TEST_F(GuestAccessibility, DescribeReadsTheCounterAndReportsTruncationUnderTheNodeBudget) {
  // The two traversals get to the tree in different ways but must give the same labels in the same
  // order.
  for (auto traversal : {"view-hierarchy", "single-fetch"}) {
    auto run =
        accessibility("describe --pid " + std::to_string(pid) + " --traversal " + traversal + " --client-type 0");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(labelsOf(run), (std::vector<std::string>{"Counter", "Increment", "Count: 0"})) << traversal;
    EXPECT_EQ(answer(run)["tree"]["response"]["truncated"], false);
  }
  auto semantic = accessibility("describe --pid " + std::to_string(pid) + " --traversal semantic --client-type 4");
  EXPECT_EQ(labelsOf(semantic), (std::vector<std::string>{"Counter", "Increment", "Count: 0"})) << semantic.output;

  // With a budget of one node only the root, "Counter", is read. The cut is reported as truncation
  // and not as a failure, so the status stays 0.
  auto budget = describe("--max-nodes 1");
  EXPECT_EQ(budget.status, 0);
  EXPECT_EQ(answer(budget)["tree"]["response"]["truncated"], true);
  EXPECT_EQ(labelsOf(budget), (std::vector<std::string>{"Counter"}));
}

TEST_F(GuestAccessibility, APressOnIncrementIsWrittenAndCountsUp) {
  // The point lies on the Increment button. The asserted label must match the element found there
  // for the press to be carried out.
  auto press = accessibility(
      "perform --action press --x 150 --y 320 --assert-key XC_kAXXCAttributeLabel "
      "--assert-value Increment");
  EXPECT_EQ(press.status, 0) << press.output;
  EXPECT_EQ(answer(press)["write"]["response"]["written"]["pid"], pid);
  EXPECT_EQ(labelsOf(describe()), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));

  // The same assertion 100 points lower meets the count's label, which reads "Count: 1" after the
  // first press. The mismatch has to stop the press.
  auto wrongTarget = accessibility(
      "perform --action press --x 150 --y 420 --assert-key XC_kAXXCAttributeLabel "
      "--assert-value Increment");
  auto reason = answer(wrongTarget)["failure"]["reason"];
  EXPECT_EQ(reason["error"], "the element at (150.0, 420.0) has XC_kAXXCAttributeLabel Count: 1, expected Increment");
  EXPECT_EQ(reason["error_kind"], "assertion_failed");
  EXPECT_EQ(reason["effect"], "none");
  // The count is still 1, which confirms from the app's side that the refused press had no effect.
  EXPECT_EQ(labelsOf(describe()), (std::vector<std::string>{"Counter", "Increment", "Count: 1"}));
}

TEST_F(GuestAccessibility, QuietEndsWithTheTargetsExitSoonAfterTheAppIsKilled) {
  auto output = root / ("quiet-" + std::to_string(pid) + ".out");
  // The watcher runs in a child of its own, because it must go on reading while the test kills the
  // app.
  pid_t watcher = ::fork();
  if (watcher == 0) {
    // The answers go to a file, which the test can read again and again while the watcher is still
    // writing.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(out, 1), ::dup2(null, 2);
    auto tool = binary("simplatctl");
    auto target = std::to_string(pid);
    ::execl(tool.c_str(), tool.c_str(), "--root", root.c_str(), "run", udid.c_str(), "Venmoor", "accessibility",
            "quiet", "--pid", target.c_str(), nullptr);
    ::_exit(127);
  }
  // Reads the whole file anew on each call; a file that is not there yet gives an empty string.
  auto text = [&] {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The app is killed only after the watcher has reported it quiet, so the exit happens under
  // observation and not during the start.
  ASSERT_TRUE(eventually([&] { return text().find("\"state\":\"quiet\"") != std::string::npos; })) << text();
  ::kill(pid, SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(watcher, &status, WNOHANG) == watcher; }));
  // A tighter bound than the 30 seconds the wait itself allows: the watcher has to notice the
  // exit, not merely end at some time.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto last = text();
  // Without the final line break, rfind finds the break before the last line: "a\nb\n" becomes
  // "a\nb" and then "b". With a single line rfind gives npos, and adding 1 wraps it to 0, which
  // keeps the whole text.
  last.pop_back();
  last = last.substr(last.rfind('\n') + 1);
  // The nested pairs build objects, so the expected line is
  // {"quiescence":{"event":{"targetExited":{"pid":N}}}} with the app's pid for N.
  EXPECT_EQ(json::parse(last), json({{"quiescence", {{"event", {{"targetExited", {{"pid", pid}}}}}}}}));
  // The app is already dead and its pid may be given to another process, so TearDown must not
  // signal it.
  pid = 0;
}

TEST_F(GuestAccessibility, SettingChangesReachAnObserverAsSnapshots) {
  auto output = root / "observe.out";
  pid_t observer = ::fork();
  if (observer == 0) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(out, 1), ::dup2(null, 2);
    auto tool = binary("simplatctl");
    ::execl(tool.c_str(), tool.c_str(), "--root", root.c_str(), "run", udid.c_str(), "Venmoor", "accessibility",
            "settings-observe", "--setting", "state-settings", nullptr);
    ::_exit(127);
  }
  // One entry for each line printed so far, read from the start of the file every time, so the
  // size counts the snapshots received.
  auto snapshots = [&] {
    std::vector<json> out;
    std::ifstream in(output);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["settingSnapshot"]["snapshot"]);
    return out;
  };
  // The first snapshot comes without any change. Waiting for it makes sure that the observer is
  // listening before the setting is switched.
  ASSERT_TRUE(eventually([&] { return snapshots().size() == 1; }));
  EXPECT_EQ(snapshots()[0]["enabled"], false);
  EXPECT_EQ(snapshots()[0]["otherSettings"].size(), 3u);

  // The change is made by a second run of the guest, so the observer can learn of it only through
  // the device.
  auto set = accessibility("settings-set --setting reduce-motion --enabled true");
  EXPECT_EQ(answer(set), json::parse(R"({"setting":{"response":{"enabled":true}}})"));
  EXPECT_TRUE(eventually([&] { return snapshots().size() == 2; }));
  EXPECT_EQ(snapshots().back()["enabled"], true);
  // Puts the setting back for the tests that follow. The observer does not end by itself, so it is
  // then stopped with a signal and waited for.
  accessibility("settings-set --setting reduce-motion --enabled false");

  ::kill(observer, SIGTERM);
  ::waitpid(observer, nullptr, 0);
}

// No pid is passed in these commands: the app has to be found through the process states, and each
// case but the first breaks that search at a different step.
TEST_F(GuestAccessibility, TheRunningBoardMethodAsksTheProcessStatesOfTheDevice) {
  struct Case {
    const char* name;
    std::string fault;  ///< simplatctl fault verb and its name
    json knobs;         ///< the process-state service's knobs
    std::string error;  ///< empty: the Counter is resolved and read
  };
  // Two different faults end in this text: without a descriptor no endowments are known, and
  // without a pid the process cannot be named.
  const std::string nobody = "no launch-services process holds the on-screen visibility endowment";
  auto knobsFile = root / "Devices" / udid / "data" / "simplat" / "platform" / "runningboard.json";
  for (const auto& c : {
           Case{"the shown app holds the visibility endowment", "", json(), ""},
           Case{"a query that fails",
                "",
                {{"fails", "runningboardd is not running"}},
                "RunningBoard process-state query failed: runningboardd is not running"},
           Case{"a query that returns nothing",
                "",
                {{"noStates", true}},
                "RunningBoard process-state query failed: (no states returned)"},
           Case{"no state descriptor, so no endowments", "guest-missing-class RBSProcessStateDescriptor", json(),
                nobody},
           Case{"process handles without a pid", "guest-missing-selector RBSProcessHandle.pid", json(), nobody},
       }) {
    // Splits at the first space to put the UDID between verb and name; the second part keeps its
    // leading space. "guest-missing-selector RBSProcessHandle.pid" becomes "fault
    // guest-missing-selector UDID RBSProcessHandle.pid".
    if (!c.fault.empty()) {
      auto space = c.fault.find(' ');
      ASSERT_EQ(simplatctl("fault " + c.fault.substr(0, space) + " " + udid + c.fault.substr(space)).status, 0);
    }
    // A default json() is null and means that no knobs file is written, so the service behaves as
    // usual.
    if (!c.knobs.is_null()) {
      fs::create_directories(knobsFile.parent_path());
      std::ofstream(knobsFile) << c.knobs.dump();
    }
    auto run =
        accessibility("describe --method runningboard --x 200 --y 400 --traversal view-hierarchy --client-type 0");
    // Fault and file are cleared after every case, whether it set them or not, so the next one
    // starts from a plain device. Removing a file that does not exist is no error.
    simplatctl("fault clear " + udid);
    fs::remove(knobsFile);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.output;
      EXPECT_EQ(labelsOf(run), (std::vector<std::string>{"Counter", "Increment", "Count: 0"})) << c.name;
    } else {
      EXPECT_EQ(run.status, 1) << c.name;
      EXPECT_EQ(answer(run)["failure"]["reason"]["error"], c.error) << c.name << ": " << run.output;
    }
  }
}

TEST_F(GuestAccessibility, ADisplayHitThatCannotBeWrappedFailsTheHitTest) {
  // The same command first succeeds without the fault, so the later failure can only come from the
  // selector taken away.
  auto hit = accessibility("hittest --x 150 --y 320 --display-id 1 --client-type 0");
  EXPECT_EQ(hit.status, 0) << hit.output;
  ASSERT_EQ(
      simplatctl("fault guest-missing-selector " + udid + " XCAccessibilityElement.elementWithAXUIElement:").status, 0);
  auto unwrapped = accessibility("hittest --x 150 --y 320 --display-id 1 --client-type 0");
  simplatctl("fault clear " + udid);
  EXPECT_EQ(unwrapped.status, 1);
  EXPECT_EQ(answer(unwrapped)["failure"]["reason"]["error"], "Could not wrap the display hit element")
      << unwrapped.output;
}

TEST_F(GuestAccessibility, AnApplicationThatNeverAnswersIsReportedAsNotRespondingWithinTheBound) {
  // An answer held back for 120000 ms, two minutes, is far beyond the 30 seconds allowed below.
  // The command can finish in time only by giving up on the app.
  setAppFaults({{"answerDelayMs", 120000}});
  auto started = std::chrono::steady_clock::now();
  auto run = describe();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(run.status, 1);
  auto reason = answer(run)["failure"]["reason"];
  EXPECT_EQ(reason["error_kind"], "application_not_responding") << run.output;
  EXPECT_EQ(reason["error"],
            "pid " + std::to_string(pid) + " did not respond to the read of its element tree before it timed out");
  // This replaces the delay rather than adding to it, so the second answer tells of the absent
  // server and not of another timeout.
  setAppFaults({{"noServer", true}});
  EXPECT_EQ(answer(describe())["failure"]["reason"]["error"],
            "pid " + std::to_string(pid) + " has no accessibility server");
}

// The lines of `wanted` that the device's logs in `logs` hold, as often as
// they hold them.
std::vector<std::string> linesLogged(const fs::path& logs, const std::vector<std::string>& wanted) {
  // Whole lines are compared, and a line found twice is kept twice. Lines of one file keep their
  // order, while the order of the files is whatever the directory gives.
  std::vector<std::string> logged;
  std::error_code error;
  // With the error code, a logs directory that does not exist gives an empty range instead of an
  // exception: nothing was logged.
  for (const auto& entry : fs::directory_iterator(logs, error)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) logged.push_back(line);
  }
  return logged;
}

TEST_F(GuestAccessibility, WhatTheAccessibilityFrameworksRaiseIsAnsweredAndLogged) {
  // Each case makes one or more framework calls raise and states both what the caller is told and
  // what the device logs.
  struct Case {
    const char* knobsFile;  ///< the framework's store, whose "raises" knob names the calls
    json raises;
    std::string arguments;  ///< of the accessibility command
    std::string error;      ///< the failure's text
    std::vector<std::string> logged;
    std::string fault = "";  ///< a simplatctl fault verb besides
  };
  // Two distinct texts, for the case where a second raise comes while the first is being cleaned
  // up: the answer must keep the first, and the log must hold both.
  const std::string reason = "the framework raised", later = "invalidating raised";
  const std::string raisedWhileAnswering = "the reader raised while answering: " + reason;
  const std::string answeringRaised = "[AccessibilityService] answering a request raised: " + reason;
  const std::string counter = "--pid " + std::to_string(pid);
  for (const auto& c : std::vector<Case>{
           {"axruntime.json",
            {{"AXUIElementCopyElementAtPosition", reason}},
            "hittest --x 150 --y 320 --client-type 0",
            raisedWhileAnswering,
            {answeringRaised}},
           {"axruntime.json",
            {{"attributesForElement:attributes:error:", reason}},
            "describe " + counter + " --traversal view-hierarchy --client-type 0",
            raisedWhileAnswering,
            {answeringRaised}},
           {"axruntime.json",
            {{"objectAtPoint:displayId:bridgeDelegateToken:", reason}},
            "hittest --x 150 --y 320 --display-id 1 --client-type 0",
            raisedWhileAnswering,
            {answeringRaised}},
           {"axruntime.json",
            {{"setBridgeTokenDelegate:", reason}},
            "hittest --x 150 --y 320 --display-id 1 --client-type 0",
            reason,
            {}},
           {"axruntime.json",
            {{"frontmostApplicationWithDisplayId:bridgeDelegateToken:", reason}},
            "describe --method window-server --x 200 --y 400 --traversal view-hierarchy --client-type 0",
            raisedWhileAnswering,
            {answeringRaised}},
           {"axruntime.json", {{"allDisplayIDs", reason}}, "displays", raisedWhileAnswering, {}},
           {"axruntime.json",
            {{"initForRemoteAccess", reason}},
            "displays",
            "accessibility initialization raised: " + reason,
            {"[AccessibilityService] runtime initialization raised: " + reason}},
           {"axruntime.json", {{"AXObserverCreate", reason}}, "quiet " + counter, reason, {answeringRaised}},
           {"axruntime.json",
            {{"AXUIElementPerformActionWithValue", reason}, {"CFRunLoopRemoveSource", later}},
            "quiet " + counter,
            reason,
            {answeringRaised, "[AccessibilityService] answering a request raised: " + later}},
           {"runningboard.json",
            {{"statesForPredicate:withDescriptor:error:", reason}},
            "describe --method runningboard --x 200 --y 400 --traversal view-hierarchy --client-type 0",
            raisedWhileAnswering,
            {answeringRaised}},
           {"runningboard.json",
            {{"setValues:", reason}},
            "describe --method runningboard --x 200 --y 400 --traversal view-hierarchy --client-type 0",
            "no launch-services process holds the on-screen visibility endowment",
            {}},
           // Taking the settings object raises: the change stream's read
           // raises (the getter would too, but a read the runtime answers
           // as failed would end the stream with the reason alone).
           {"axruntime.json",
            {{"sharedInstance", reason}, {"reduceMotionEnabled", reason}},
            "settings-observe --setting reduce-motion",
            "device setting reduce-motion read failed: " + reason,
            {answeringRaised}},
           // Translator calls leave the main thread for the shared queue,
           // which here can start no thread: the work never runs.
           {"axruntime.json",
            json::object(),
            "hittest --x 150 --y 320 --display-id 1 --client-type 0",
            "Display hit testing did not return an outcome",
            {},
            "guest-no-threads"},
           {"axruntime.json",
            json::object(),
            "describe --method window-server --x 200 --y 400 --traversal view-hierarchy --client-type 0",
            "window-server frontmost resolution failed",
            {},
            "guest-no-threads"},
       }) {
    // These verbs take no argument, so the UDID simply comes last.
    if (!c.fault.empty()) {
      ASSERT_EQ(simplatctl("fault " + c.fault + " " + udid).status, 0);
    }
    auto knobs = root / "Devices" / udid / "data" / "simplat" / "platform" / c.knobsFile;
    fs::create_directories(knobs.parent_path());
    // Writes {"raises": {call: text}}. The stream is a temporary and is closed here, so the guest
    // finds the complete file.
    std::ofstream(knobs) << json({{"raises", c.raises}}).dump();
    auto logs = root / "Devices" / udid / "data" / "Library" / "Logs";
    // Lines of earlier runs would be counted as well, so the logs are emptied just before the run.
    fs::remove_all(logs);
    auto run = accessibility(c.arguments);
    fs::remove(knobs);
    if (!c.fault.empty()) simplatctl("fault clear " + udid);
    // Both parts are needed to name a case: the two with the thread fault have the same empty set
    // of raises.
    auto name = c.raises.dump() + c.fault;
    EXPECT_EQ(run.status, 1) << name << ": " << run.output;
    EXPECT_EQ(answer(run)["failure"]["reason"]["error"], c.error) << name << ": " << run.output;
    const auto logged = linesLogged(logs, c.logged);
    // Equality covers the number and the order of the lines, so a message logged twice fails too.
    // With an empty list nothing can match, and the case says nothing about the logs.
    EXPECT_EQ(logged, c.logged) << name;
  }
}

// Each guest fault takes the branch of the frameworks it names, seen
// through the guest's own command line as a user runs it by hand.
TEST_F(GuestAccessibility, TheGuestFaultsTakeTheBranchesOfTheFrameworksTheyName) {
  // Unlike the test before, the faults are all set through the tool and no knobs file is written.
  struct Case {
    std::string fault;    ///< simplatctl fault verb and its arguments after the UDID
    std::string command;  ///< the guest's command line
    std::string error;    ///< the failure's text; none: the command succeeds
    std::vector<std::string> logged;
  };
  const std::string counter = "--pid " + std::to_string(pid);
  const std::string windowServer =
      "accessibility describe --method window-server --x 200 --y 400 --traversal view-hierarchy --client-type 0";
  const std::string displayHit = "accessibility hittest --x 150 --y 320 --display-id 1 --client-type 0";
  // The single quotes around a raised text are for the shell that runs the tool, so that its words
  // arrive as one argument.
  for (const auto& c : std::vector<Case>{
           {"guest-nil-answer AXPTranslator.sharediOSInstance",
            windowServer,
            "AXPTranslator sharediOSInstance was nil",
            {}},
           {"guest-nil-answer sharediOSInstance", displayHit, "AXPTranslator sharediOSInstance was nil", {}},
           {"guest-raises sharediOSInstance 'the translator raised'",
            windowServer,
            "AXPTranslator setup failed",
            {"[AccessibilityService] answering a request raised: the translator raised"}},
           {"guest-raises sharediOSInstance ''",
            displayHit,
            "AXPTranslator setup failed",
            {"[AccessibilityService] answering a request raised: NSInternalInconsistencyException"}},
           {"guest-nil-answer XCAccessibilityElement.AXUIElement",
            "accessibility hittest --x 150 --y 320 " + counter + " --client-type 0",
            "no AXUIElement for pid " + std::to_string(pid),
            {}},
           {"guest-ax-error AXObserverCreate -25204",
            "accessibility quiet " + counter,
            "AXObserverCreate failed with AX error -25204 (kAXErrorCannotComplete)",
            {}},
           {"guest-ax-error AXObserverAddNotification -25207",
            "accessibility quiet " + counter,
            "AXObserverAddNotification(4002) failed with AX error -25207 (kAXErrorNotificationUnsupported)",
            {}},
           {"guest-ax-error AXUIElementCopyElementAtPosition -25204",
            "accessibility hittest --x 150 --y 320 --client-type 0",
            "the hit-test failed with AX error -25204 (kAXErrorCannotComplete)",
            {}},
           {"guest-raises sharedInstance 'the settings raised'",
            "accessibility settings-observe --setting reduce-motion",
            "device setting reduce-motion read failed: the settings raised",
            {"[AccessibilityService] answering a request raised: the settings raised"}},
           {"guest-nil-answer UNUserNotificationCenter.initWithBundleIdentifier:",
            "notifications delivered com.example.counter",
            "",
            {"[DeliveredNotifications] No notification center for com.example.counter",
             "[DeliveredNotifications] No center for com.example.counter; reading the store"}},
       }) {
    // Cuts at the first space only, so "guest-ax-error AXObserverCreate -25204" keeps both
    // arguments together after the UDID. An assertion, because a fault that was not set would make
    // the expectations below meaningless.
    ASSERT_EQ(
        simplatctl("fault " + c.fault.substr(0, c.fault.find(' ')) + " " + udid + c.fault.substr(c.fault.find(' ')))
            .status,
        0)
        << c.fault;
    auto logs = root / "Devices" / udid / "data" / "Library" / "Logs";
    fs::remove_all(logs);
    // Calls the tool directly and not through accessibility(), since one of the commands belongs
    // to the notifications service.
    auto run = simplatctl("run " + udid + " Venmoor " + c.command);
    simplatctl("fault clear " + udid);
    // The case without an error is the notification center that answers nil: the guest logs this,
    // reads the store instead and still succeeds.
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << c.fault << ": " << run.output;
    } else {
      EXPECT_EQ(run.status, 1) << c.fault << ": " << run.output;
      EXPECT_EQ(answer(run)["failure"]["reason"]["error"], c.error) << c.fault << ": " << run.output;
    }
    const auto logged = linesLogged(logs, c.logged);
    // In that case two lines are expected, and they must stand in the order in which the guest
    // falls back.
    EXPECT_EQ(logged, c.logged) << c.fault;
  }
}

}  // namespace

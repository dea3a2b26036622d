// Reading launchctl's list output and judging its runs.
#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"

namespace QZSimulatorControl {
namespace {

using L = SimulatorLaunchCtlCommands;
using QZControlCore::errorOf;

TEST(LaunchCtlList, ParsesJobsAndSkipsWhatIsNotAJob) {
  // A dash means no process and yields an empty pid. Zero, negative pids and 99999999999, which
  // exceeds the 32-bit maximum of 2147483647, drop their lines, as do the header and the label
  // with spaces. "+7" reads as 7. For a repeated label the last line wins, so "twice" ends as 4.
  auto output =
      "PID\tStatus\tLabel\n"
      "-\t0\tcom.apple.a\n"
      "42\t0\tUIKitApplication:com.x.notes[1a2b][rb-legacy]\n"
      "0\t0\tzero\n"
      "-5\t0\tnegative\n"
      "+7\t0\tplus\n"
      "9\t0\tlabel with space\n"
      "3\t0\ttwice\r\n"
      "4\t0\ttwice\n"
      "99999999999\t0\thuge\n";
  std::map<std::string, std::optional<std::int32_t>> expected{
      {"com.apple.a", std::nullopt}, {"UIKitApplication:com.x.notes[1a2b][rb-legacy]", 42}, {"plus", 7}, {"twice", 4}};
  EXPECT_EQ(L::services(output), expected);
  // Parsing a single line throws on the header, where reading the whole list skips it.
  EXPECT_EQ(errorOf([] {
              std::int32_t pid;
              L::extractServiceName("PID\tStatus\tLabel", pid);
            }),
            "Expected a process identifier as first word, but got PID from [PID, Status, Label]");
  // Spaces and tabs both separate words, and two in a row leave an empty word between them, so
  // this line counts four.
  EXPECT_EQ(errorOf([] {
              std::int32_t pid;
              L::extractServiceName("1  2\t3", pid);
            }),
            "Output does not have exactly three words: [1, , 2, 3]");
}

// The bundle is what follows the prefix, up to the first bracket if there is one. A label without
// the prefix has no bundle.
TEST(LaunchCtlList, ApplicationLabelsNameTheirBundle) {
  struct Case {
    const char* label;
    std::optional<std::string> bundle;
  } cases[] = {{"UIKitApplication:com.a.b", "com.a.b"},
               {"UIKitApplication:com.example.notes[ab12][rb-legacy]", "com.example.notes"},
               {"com.apple.backboardd", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(L::extractApplicationBundleIdentifier(c.label), c.bundle) << c.label;
}

TEST(LaunchCtlRun, AcceptedCodesAreLoggedOthersFail) {
  auto logger = std::make_shared<QZControlCore::RecordingLogger>();
  auto bytes = [](std::string s) { return QZControlCore::Data(s.begin(), s.end()); };
  // Code 3 is on the accepted list, so the standard output is returned and the error text goes to
  // the log. The same policy turns code 1 into an error that carries that text.
  InSimulatorToolOutput three{bytes("out"), bytes("no such service\n"), 3};
  EXPECT_EQ(L::stdoutOrThrow(three, {"stop", "x"}, ExitCodePolicy::codes({0, 3}), logger), "out");
  EXPECT_TRUE(logger->contains("launchctl stop x exited with code 3: no such service\n"));
  InSimulatorToolOutput one{bytes(""), bytes("bad"), 1};
  EXPECT_EQ(errorOf([&] {
              L::stdoutOrThrow(one, {"stop", "x"}, ExitCodePolicy::codes({0, 3}), logger);
            }),
            "launchctl stop x failed with exit code 1: bad");
}

TEST(LaunchCtlPattern, EscapedTextMatchesOnlyItself) {
  // The start anchor and the tab bound the number, which keeps 42 from matching the line of 421.
  auto pattern = RegularExpression::make("^" + RegularExpression::escapedPattern("42") + "\t");
  EXPECT_TRUE(pattern->search("42\t0\ta"));
  EXPECT_FALSE(pattern->search("421\t0\ta"));
  // The identifier must be followed by a bracket or the end, which rules out com.a.bc. The escaped
  // dots rule out comxa.b.
  auto bundle = RegularExpression::make("UIKitApplication:" + RegularExpression::escapedPattern("com.a.b") + "(\\[|$)");
  EXPECT_TRUE(bundle->search("1\t0\tUIKitApplication:com.a.b[x]"));
  EXPECT_FALSE(bundle->search("1\t0\tUIKitApplication:com.a.bc[x]"));
  EXPECT_FALSE(bundle->search("1\t0\tUIKitApplication:comxa.b"));
}

}  // namespace
}  // namespace QZSimulatorControl

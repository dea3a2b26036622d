// The macOS rules of the lifecycle: the launchd agent label and probe, the
// status report's supervisor and platform, and asking the running desktop
// app for its bundle when locating the daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.hpp"
#include "lifecycle/app_bundle.hpp"
#include "lifecycle/daemon_start.hpp"
#include "lifecycle/launchd.hpp"
#include "lifecycle/locate.hpp"
#include "lifecycle/status_report.hpp"
#include "platform/flavour.hpp"

#include <fmt/core.h>

namespace plaxon::lifecycle {
namespace {
using testing::Scratch;
using testing::write_script;
namespace fs = std::filesystem;

// The flavour set here outlives the fixture, so TearDown puts the Linux rules back; without that,
// later tests in the same process would be answered by the macOS rules. It sets Linux outright and
// does not restore an earlier value.
class MacosRules : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_flavour(platform::Flavour::macos_rules); }
  void TearDown() override { platform::set_flavour(platform::Flavour::linux_rules); }
  // A launchctl stand-in that records its arguments and exits with `code`.
  void launchctl(int code) const {
    // Appends to its log, so a test can install the script again with another exit code and still
    // read every call from one file.
    write_script(scratch_ / "fakebin/launchctl", "#!/bin/sh\necho \"$@\" >> " + (scratch_ / "launchctl.args").string() +
                                                     "\nexit " + std::to_string(code) + "\n");
  }
  Scratch scratch_;
};

TEST_F(MacosRules, LaunchdLabelFollowsTheReleaseChannelLowerCased) {
  // Blanks around the channel are trimmed and letters lowered, so " beta " and "Beta" both end in
  // ".beta". A blank channel and "release" add no suffix, and neither does "beta_2", whose
  // underscore is not accepted, while the hyphen and digit of "nightly-2" are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "dev.plaxon.plaxond"},          {"  ", "dev.plaxon.plaxond"},
      {"release", "dev.plaxon.plaxond"},   {" beta ", "dev.plaxon.plaxond.beta"},
      {"beta_2", "dev.plaxon.plaxond"},    {"nightly-2", "dev.plaxon.plaxond.nightly-2"},
      {"Beta", "dev.plaxon.plaxond.beta"}, {"Release", "dev.plaxon.plaxond"},
  };
  for (const auto& [channel, label] : cases)
    EXPECT_EQ(launchd_label(paths::Environment{{"PLAXON_CHANNEL", channel}}), label) << channel;
  EXPECT_EQ(launchd_target(paths::Environment{}, 501), "gui/501/dev.plaxon.plaxond");
  // The app's id follows the same trimming and lower-casing as the label, on its own prefix.
  EXPECT_EQ(desktop_app_bundle_id(paths::Environment{{"PLAXON_CHANNEL", "beta"}}), "dev.plaxon.app.beta");
  EXPECT_EQ(desktop_app_bundle_id(paths::Environment{{"PLAXON_CHANNEL", " BeTa "}}), "dev.plaxon.app.beta");
}

TEST_F(MacosRules, StatusReportsLaunchdOnlyWhenThePrintSucceeds) {
  // Only the directory of app/runner counts: the runner is never created, and plaxond is found
  // beside it.
  write_script(scratch_ / "app/plaxond", "#!/bin/sh\necho \"plaxond 1.4.0\"\n");
  const StatusContext ctx{scratch_.env(), ProgramPlace{std::nullopt, scratch_ / "app/runner"}, "0.1.0",
                          std::chrono::seconds(5)};
  struct Case {
    std::optional<int> code;  // none: no launchctl at all
    Supervisor supervisor;
    const char* line;
  };
  // A print that exits with 113 and a launchctl that is not there must read the same: no
  // supervisor, and no error from the status itself.
  for (const auto& c : {Case{0, Supervisor::launchd, "service: launchd\n"},
                        Case{113, Supervisor::none, "service: none (autostarts on first contact)\n"},
                        Case{std::nullopt, Supervisor::none, "service: none (autostarts on first contact)\n"}}) {
    // The second round's script would otherwise still answer in the third, which needs launchctl
    // gone. In the first round there is nothing to remove, which fs::remove accepts.
    fs::remove(scratch_ / "fakebin/launchctl");
    // Tests whether a code is present, not its value, so exit code 0 installs the script too.
    if (c.code) launchctl(*c.code);
    auto status = check_daemon_hello(daemon_binary_status(ctx), ctx);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->supervisor, c.supervisor);
    EXPECT_EQ(status->os, "macos");
    EXPECT_TRUE(node_status_text(*status).ends_with(c.line)) << node_status_text(*status);
  }
  // Three rounds leave two lines: launchctl is asked once in each round that has it, and rendering
  // the text does not ask again.
  EXPECT_EQ(testing::read_file(scratch_ / "launchctl.args"),
            fmt::format("print gui/{0}/dev.plaxon.plaxond\nprint gui/{0}/dev.plaxon.plaxond\n", ::getuid()));
}

TEST(BundlePath, FirstKeyedLineDecides) {
  // The key must begin its line, so the indented one gives nothing, while unrelated lines before
  // it are passed over. A first keyed line without its closing quote ends the search: "/later.app"
  // is not tried.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\"LSBundlePath\"=\"/Applications/Plaxon.app\"\n", "/Applications/Plaxon.app"},
      {"noise\n\"LSBundlePath\"=\"/A b.app\"", "/A b.app"},
      {"\"LSBundlePath\"=\"/broken\n\"LSBundlePath\"=\"/later.app\"\n", std::nullopt},
      {" \"LSBundlePath\"=\"/indented.app\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(parse_bundle_path(text), path) << text;
}

TEST_F(MacosRules, LocateAsksTheRunningAppBeforeHomeAndPath) {
  const fs::path app = scratch_ / "Apps/Plaxon Beta.app";
  write_script(app / "Contents/Resources/plaxond", "#!/bin/sh\n");
  write_script(scratch_ / "home/.local/bin/plaxond", "#!/bin/sh\n");
  const auto lsappinfo = [&](const std::string& out) {
    // Overwrites its log, unlike the launchctl script, so ls.args holds the latest call alone. The
    // single quotes around the output let its double quotes and the space in the app's name
    // through unchanged.
    write_script(scratch_ / "fakebin/lsappinfo",
                 "#!/bin/sh\necho \"$@\" > " + (scratch_ / "ls.args").string() + "\nprintf '%s\\n' '" + out + "'\n");
  };
  // Nothing is written to bin/, so the search beside the program misses and goes on to the running
  // app.
  const ProgramPlace place{std::nullopt, scratch_ / "bin/plaxon"};
  const auto env = scratch_.env({{"PLAXON_CHANNEL", "beta"}});
  lsappinfo("\"LSBundlePath\"=\"" + app.string() + "\"");
  EXPECT_EQ(locate_daemon_binary(place, env), app / "Contents/Resources/plaxond");
  EXPECT_EQ(testing::read_file(scratch_ / "ls.args"), "info -only bundlepath dev.plaxon.app.beta\n");

  lsappinfo("\"LSBundlePath\"=\"" + app.string());  // no closing quote: skipped
  EXPECT_EQ(locate_daemon_binary(place, env), scratch_ / "home/.local/bin/plaxond");
  // Without its execute bits the bundle's daemon still exists but must not be chosen.
  fs::permissions(app / "Contents/Resources/plaxond", fs::perms(0644));
  // The answer is well formed again, so the file's mode alone explains the fall back to the home
  // directory.
  lsappinfo("\"LSBundlePath\"=\"" + app.string() + "\"");
  EXPECT_EQ(locate_daemon_binary(place, env), scratch_ / "home/.local/bin/plaxond");
}

TEST_F(MacosRules, StartRoadHasNoServiceManagerStep) {
  // A systemd unit that would supervise the daemon under the Linux rules.
  write_script(scratch_ / "config/systemd/user/plaxond.service", "[Service]\n");
  write_script(scratch_ / "fakebin/systemctl",
               "#!/bin/sh\necho \"$@\" >> " + (scratch_ / "systemctl.args").string() + "\nexit 0\n");
  // The narrow PATH keeps a plaxond installed elsewhere on the machine from being found, so the
  // start has to end at the locating step.
  const auto env = scratch_.env({{"PATH", (scratch_ / "fakebin").string() + ":/bin"}});
  auto fd = connect_or_start_daemon(scratch_.socket(), env, ProgramPlace{std::nullopt, scratch_ / "self/runner"});
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().to_string(), "locating plaxond binary: no plaxond beside " +
                                        (scratch_ / "self/runner").string() + " or in the running app");
  EXPECT_FALSE(fs::exists(scratch_ / "systemctl.args"));
}

}  // namespace
}  // namespace plaxon::lifecycle

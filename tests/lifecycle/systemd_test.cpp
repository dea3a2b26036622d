#include "lifecycle/systemd.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"

namespace plaxon::lifecycle {
namespace {
using testing::Scratch;
using testing::write_script;
namespace fs = std::filesystem;

// systemctl stand-in: logs its arguments; is-enabled and is-active answer
// with FAKE_ENABLED and FAKE_ACTIVE (1 when unset).
const std::string kFakeSystemctl =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$SYSTEMCTL_LOG\"\n"
    "case \"$2\" in\n"
    "  is-enabled) exit ${FAKE_ENABLED:-1};;\n"
    "  is-active) exit ${FAKE_ACTIVE:-1};;\n"
    "esac\n"
    "exit 0\n";

struct ProbeCase {
  const char* name;
  std::optional<std::string> unit;  // unit file content; none: no file
  std::vector<paths::Environment::Entry> vars;
  bool supervised;
  bool systemctl_ran;
};

TEST(SystemdProbe, UnitFileSocketLineAndSystemctl) {
  const std::string sock = "/run/x$y%z.sock";
  const std::string bound = "[Service]\nEnvironment=\"PLAXOND_SOCK=/run/x$$y%%z.sock\"\n";
  // Either enabled or active is enough. A unit without a socket line fits only while PLAXOND_SOCK
  // is unset, and one with a line only when it equals the socket after doubling: "/run/x$y%z.sock"
  // must appear as "/run/x$$y%%z.sock".
  const std::vector<ProbeCase> cases = {
      {"no unit file", std::nullopt, {{"FAKE_ENABLED", "0"}}, false, false},
      {"default unit, enabled", "[Service]\nExecStart=plaxond serve\n", {{"FAKE_ENABLED", "0"}}, true, true},
      {"default unit, neither enabled nor active", "[Service]\n", {}, false, true},
      {"disabled but active", "[Service]\n", {{"FAKE_ACTIVE", "0"}}, true, true},
      {"default unit while the socket is overridden",
       "[Service]\n",
       {{"PLAXOND_SOCK", sock}, {"FAKE_ENABLED", "0"}},
       false,
       false},
      {"unit for another socket", bound, {{"FAKE_ENABLED", "0"}}, false, false},
      {"unit bound to this socket, $ and % doubled",
       bound,
       {{"PLAXOND_SOCK", sock}, {"FAKE_ENABLED", "0"}},
       true,
       true},
      {"unit bound with $ and % not doubled",
       "Environment=\"PLAXOND_SOCK=/run/x$y%z.sock\"\n",
       {{"PLAXOND_SOCK", sock}, {"FAKE_ENABLED", "0"}},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no unit file or log is left over from the one before.
    Scratch scratch;
    // The script switches on its second argument, so it answers properly only when "--user" comes
    // first.
    write_script(scratch / "fakebin/systemctl", kFakeSystemctl);
    auto vars = c.vars;
    vars.emplace_back("SYSTEMCTL_LOG", (scratch / "systemctl.log").string());
    const auto env = scratch.env(vars);
    if (c.unit) {
      fs::create_directories(scratch / "config/systemd/user");
      // The temporary stream closes at the end of the statement, so the unit is on disk before the
      // probe reads it.
      std::ofstream(scratch / "config/systemd/user/plaxond.service") << *c.unit;
    }
    EXPECT_EQ(systemd_supervises_daemon(env), c.supervised);
    const auto log = testing::read_file(scratch / "systemctl.log");
    EXPECT_EQ(log.has_value(), c.systemctl_ran);
    if (log) {
      // Compares the start only, because a failed is-enabled is followed by is-active.
      EXPECT_TRUE(log->starts_with("--user is-enabled --quiet plaxond.service\n")) << *log;
    }
  }
}

TEST(SystemdProbe, WithoutSystemctlNothingIsSupervised) {
  Scratch scratch;
  fs::create_directories(scratch / "config/systemd/user");
  std::ofstream(scratch / "config/systemd/user/plaxond.service") << "[Service]\n";
  // PATH holds just a directory that was never filled, which hides the machine's own systemctl.
  // The probe takes that as "not supervised", while run_systemctl below reports an error.
  EXPECT_FALSE(systemd_supervises_daemon(scratch.env({{"PATH", (scratch / "fakebin").string()}})));
  const auto run =
      run_systemctl({"--user", "start", "plaxond.service"}, scratch.env({{"PATH", (scratch / "fakebin").string()}}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "running systemctl — is this user session managed by systemd?");
}

TEST(SystemdUnit, NameAndPlaceFollowChannelAndConfigHome) {
  EXPECT_EQ(systemd_unit_name(paths::Environment{}), "plaxond.service");
  EXPECT_EQ(systemd_unit_name(paths::Environment{{"PLAXON_CHANNEL", "beta"}}), "plaxond-beta.service");
  EXPECT_EQ(systemd_unit_path(paths::Environment{{"HOME", "/h"}}), fs::path("/h/.config/systemd/user/plaxond.service"));
  EXPECT_EQ(systemd_unit_path(paths::Environment{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}),
            fs::path("/c/systemd/user/plaxond.service"));
  // With neither variable set the result is an error, not a relative path.
  const auto none = systemd_unit_dir(paths::Environment{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "HOME is not set, so the user's service directory can't be found");
  // Quote, backslash and newline are escaped, which keeps the value inside its quotes and on one
  // line.
  EXPECT_EQ(systemd_environment_line("PLAXOND_SOCK", "a\"b\\c\nd"), "Environment=\"PLAXOND_SOCK=a\\\"b\\\\c\\nd\"");
}

}  // namespace
}  // namespace plaxon::lifecycle

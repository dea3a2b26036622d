// The macOS rules for the state directory and the log: Application Support
// and Logs under HOME, the channel suffix, and no say for XDG_STATE_HOME.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "paths/paths.hpp"
#include "platform/flavour.hpp"
#include "temp_dir.hpp"

namespace plaxon::paths {
namespace {

// Checks where the state directory and the log go under the macOS rules, first as plain path
// resolution and then with a directory really created. The fixture switches the platform flavour
// before each test and puts the Linux rules back after it. The setting outlives a test, so without
// TearDown later tests in the same process would resolve paths by the wrong rules.
class MacosPaths : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_flavour(platform::Flavour::macos_rules); }
  void TearDown() override { platform::set_flavour(platform::Flavour::linux_rules); }
};

TEST_F(MacosPaths, StateAndLogLocations) {
  struct Case {
    Environment env;
    fs::path state, log;
  };
  // The channel is trimmed and lower-cased here, so " beta " and "Beta" both give -beta and
  // "RELEASE" gives no suffix; under the Linux rules the case is kept. A socket override beats
  // HOME, a missing HOME falls back to the socket's directory, and PLAXOND_LOG moves the log
  // alone.
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "/x"}},
       "/h/Library/Application Support/plaxon",
       "/h/Library/Logs/plaxon/plaxond.log"},
      {{{"HOME", "/h"}, {"PLAXON_CHANNEL", " beta "}},
       "/h/Library/Application Support/plaxon-beta",
       "/h/Library/Logs/plaxon-beta/plaxond.log"},
      {{{"HOME", "/h"}, {"PLAXON_CHANNEL", "Beta"}},
       "/h/Library/Application Support/plaxon-beta",
       "/h/Library/Logs/plaxon-beta/plaxond.log"},
      {{{"HOME", "/h"}, {"PLAXON_CHANNEL", "RELEASE"}},
       "/h/Library/Application Support/plaxon",
       "/h/Library/Logs/plaxon/plaxond.log"},
      {{{"HOME", "/h"}, {"PLAXOND_SOCK", "/elsewhere/d.sock"}}, "/elsewhere", "/elsewhere/plaxond.log"},
      {{{"XDG_RUNTIME_DIR", "/run/u"}}, "/run/u/plaxond", "/run/u/plaxond/plaxond.log"},
      {{{"HOME", "/h"}, {"PLAXOND_LOG", "/l/mine.log"}}, "/h/Library/Application Support/plaxon", "/l/mine.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_dir_location(c.env), c.state) << c.state;
    EXPECT_EQ(log_path(c.env), c.log) << c.log;
  }
}

TEST_F(MacosPaths, StateDirIsCreatedPrivate) {
  testing::TempDir tmp;
  const Environment env{{"HOME", tmp.path().string()}, {"PLAXON_CHANNEL", "beta"}};
  auto dir = state_dir(env);
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, tmp.path() / "Library/Application Support/plaxon-beta");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace plaxon::paths

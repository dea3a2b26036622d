// Choosing what a remote deploy sends: the bundled binaries for a target
// beside this machine's daemon, and the command of the remote daemon check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "client/deploy_check.hpp"
#include "client/deploy_install.hpp"

namespace plaxon::client {
namespace {

namespace fs = std::filesystem;

// Checks which files a deploy picks for a target triple and how the remote check command is put
// together. The fixture gives each test an empty scratch directory, and bundled_files receives the
// path of a local daemon there and looks for siblings whose names end in the triple. Its answer
// has two levels: an error for an unusable bundle, and an empty optional when there is no bundle
// at all.
class Bundled : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("plaxon-bundled-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& name) const { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(Bundled, FindsTheTargetsDaemonWithItsClientAndOptionalHelper) {
  const fs::path local = dir_ / "plaxond";
  const std::string triple = "aarch64-unknown-linux-musl";
  // The outer result succeeds while the inner optional is empty, since having no daemon for the
  // target is an ordinary answer and not a failure.
  auto none = bundled_files(local, triple);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The files are added one at a time, so each call sees one more than the last: a daemon alone is
  // an error, and a daemon with its client is enough.
  put("plaxond-" + triple);
  auto alone = bundled_files(local, triple);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "the bundled daemon has no plaxon client beside it (" +
                                         (dir_ / ("plaxon-" + triple)).string() +
                                         "); the client deploys with the daemon");

  put("plaxon-" + triple);
  auto pair = bundled_files(local, triple);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->daemon, dir_ / ("plaxond-" + triple));
  EXPECT_EQ((*pair)->client, dir_ / ("plaxon-" + triple));
  EXPECT_FALSE((*pair)->helper);

  // The helper changes nothing but its own field; its absence above did not make the pair fail.
  put("plaxon-tailnet-" + triple);
  auto full = bundled_files(local, triple);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->helper, dir_ / ("plaxon-tailnet-" + triple));
}

TEST_F(Bundled, AMacTargetSendsThisMachinesOwnDaemon) {
  // Nothing was put in the directory, so the paths come back without any file having to exist, and
  // the daemon's name carries no triple.
  auto mac = bundled_files(dir_ / "plaxond", "aarch64-apple-darwin");
  ASSERT_TRUE(mac && *mac);
  EXPECT_EQ((*mac)->daemon, dir_ / "plaxond");
  EXPECT_TRUE((*mac)->client);
  EXPECT_FALSE((*mac)->helper);
}

TEST(RemoteCheck, TheDaemonIsNamedInBothPlacesWithoutAClientBesideIt) {
  EXPECT_EQ(remote_check_command(paths::Environment{}), "$HOME/.local/bin/plaxond stdio");
  // The path holds a space and must be quoted at both places: once as the value of PLAXOND_BIN and
  // once as the program to run.
  EXPECT_EQ(remote_check_command(paths::Environment{{"PLAXOND_REMOTE_BIN", "/opt/p d/daemon"}}),
            "PLAXOND_BIN='/opt/p d/daemon' '/opt/p d/daemon' stdio");
}

}  // namespace
}  // namespace plaxon::client

// Path resolution from injected environments, and the directories it creates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "paths/paths.hpp"
#include "temp_dir.hpp"

namespace plaxon::paths {
namespace {

using testing::TempDir;

// Checks how socket, runtime, state and log paths follow from an injected environment, and how the
// directories behind them are created and vetted. The resolution tests compare strings for made-up
// paths, while the directory tests point HOME, XDG_STATE_HOME, TMPDIR or PLAXOND_SOCK into a
// scratch directory and look at the result on disk. mode_of uses lstat, so a symbolic link would
// be reported with its own mode and not its target's.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Paths, ResolutionFromTheEnvironment) {
  struct Case {
    const char* what;
    Environment env;
    // Expected paths, in which {uid} stands for the user id of whoever runs the test.
    std::string socket, runtime, state, log;
  };
  // Empty values are not treated alike: an empty XDG_RUNTIME_DIR is used and gives the relative
  // path plaxond, while an empty XDG_STATE_HOME or PLAXOND_SOCK counts as unset. A socket override
  // moves the state directory and the log beside the socket but leaves runtime_dir as it was. The
  // bare name d.sock has no parent, so its state directory is written as a dot.
  const Case cases[] = {
      {"xdg runtime and home",
       {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/home/u"}},
       "/run/user/1000/plaxond/plaxond.sock",
       "/run/user/1000/plaxond",
       "/home/u/.local/state/plaxon",
       "/home/u/.local/state/plaxon/plaxond.log"},
      {"empty xdg runtime still counts",
       {{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}},
       "plaxond/plaxond.sock",
       "plaxond",
       "/h/.local/state/plaxon",
       "/h/.local/state/plaxon/plaxond.log"},
      {"no xdg runtime: tmp and uid",
       {{"HOME", "/h"}},
       "/tmp/plaxond-{uid}/plaxond.sock",
       "/tmp/plaxond-{uid}",
       "/h/.local/state/plaxon",
       "/h/.local/state/plaxon/plaxond.log"},
      {"TMPDIR",
       {{"TMPDIR", "/var/t"}, {"HOME", "/h"}},
       "/var/t/plaxond-{uid}/plaxond.sock",
       "/var/t/plaxond-{uid}",
       "/h/.local/state/plaxon",
       "/h/.local/state/plaxon/plaxond.log"},
      {"channel",
       {{"PLAXON_CHANNEL", " beta "}, {"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}},
       "/tmp/plaxond-{uid}-beta/plaxond.sock",
       "/tmp/plaxond-{uid}-beta",
       "/s/plaxon-beta",
       "/s/plaxon-beta/plaxond.log"},
      {"empty XDG_STATE_HOME falls back",
       {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}},
       "/tmp/plaxond-{uid}/plaxond.sock",
       "/tmp/plaxond-{uid}",
       "/h/.local/state/plaxon",
       "/h/.local/state/plaxon/plaxond.log"},
      {"socket override: state beside it",
       {{"PLAXOND_SOCK", "/x/d.sock"}, {"HOME", "/h"}, {"PLAXOND_LOG", "/l"}},
       "/x/d.sock",
       "/tmp/plaxond-{uid}",
       "/x",
       "/l"},
      {"empty override is unset",
       {{"PLAXOND_SOCK", ""}, {"HOME", "/h"}},
       "/tmp/plaxond-{uid}/plaxond.sock",
       "/tmp/plaxond-{uid}",
       "/h/.local/state/plaxon",
       "/h/.local/state/plaxon/plaxond.log"},
      {"bare socket name", {{"PLAXOND_SOCK", "d.sock"}}, "d.sock", "/tmp/plaxond-{uid}", ".", "./plaxond.log"},
      {"no HOME: the socket's directory",
       {{"XDG_RUNTIME_DIR", "/r"}},
       "/r/plaxond/plaxond.sock",
       "/r/plaxond",
       "/r/plaxond",
       "/r/plaxond/plaxond.log"},
  };
  const auto uid = std::to_string(::getuid());
  // Puts the real uid in place of each {uid}, five characters long. The loop ends because the
  // digits put in can't form a new placeholder.
  auto sub = [&](std::string text) {
    for (auto at = text.find("{uid}"); at != std::string::npos; at = text.find("{uid}")) text.replace(at, 5, uid);
    return text;
  };
  for (const auto& c : cases) {
    // Compared as strings, so spelling counts: ./plaxond.log and plaxond.log would differ.
    EXPECT_EQ(runtime_dir(c.env).string(), sub(c.runtime)) << c.what;
    EXPECT_EQ(socket_path(c.env).string(), sub(c.socket)) << c.what;
    EXPECT_EQ(state_dir_location(c.env).string(), sub(c.state)) << c.what;
    EXPECT_EQ(log_path(c.env).string(), sub(c.log)) << c.what;
  }
  // An explicit uid replaces the caller's own, which makes the expected path the same for every
  // user.
  EXPECT_EQ(runtime_dir(Environment{}, 1000).string(), "/tmp/plaxond-1000");
}

TEST(Paths, ChannelSuffix) {
  // Blanks around the value are trimmed, and an empty rest or release gives no suffix. A value
  // with an inner space, a slash or invalid UTF-8 is dropped without an error, as if no channel
  // were set: the byte ff can't occur in UTF-8, while c3 a9 is a valid two-byte character. Case is
  // kept, so Release is a channel of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"release", ""},
      {"beta", "-beta"},
      {" dev-2 ", "-dev-2"},
      {"with space", ""},
      {"a/b", ""},
      {"caf\xc3\xa9", "-caf\xc3\xa9"},
      {"bad\xff", ""},
      {"Release", "-Release"},
      {"Beta", "-Beta"},
  };
  for (const auto& [value, suffix] : cases)
    EXPECT_EQ(channel_suffix(Environment{{"PLAXON_CHANNEL", value}}), suffix) << value;
  EXPECT_EQ(channel_suffix(Environment{}), "");
}

TEST(Paths, StateDirIsCreatedPrivateWithItsParents) {
  TempDir tmp;
  const Environment env{{"HOME", tmp.path().string()}};
  auto dir = state_dir(env);
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, tmp.path() / ".local/state/plaxon");
  // The parents made on the way get mode 0700 too, not just the last directory.
  for (const char* p : {".local", ".local/state", ".local/state/plaxon"}) EXPECT_EQ(mode_of(tmp / p), 0700u) << p;
  // The path is given although nothing has written a host.id here.
  auto file = host_id_path(env);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, *dir / "host.id");
}

TEST(Paths, StateDirFailureNamesTheDirectory) {
  TempDir tmp;
  // A regular file where a parent directory is needed makes creation fail even for root. If creat
  // fails it returns -1, and close then fails as well, so one assertion covers both calls.
  ASSERT_EQ(::close(::creat((tmp / "file").c_str(), 0600)), 0);
  const Environment env{{"XDG_STATE_HOME", (tmp / "file").string()}, {"HOME", "/h"}};
  auto dir = state_dir(env);
  ASSERT_FALSE(dir);
  // The message is compared whole and ends with the directory's path.
  EXPECT_EQ(dir.error().message(), "creating state dir " + (tmp / "file/plaxon").string());
  // The token lives in the state directory, so its path can't be had either.
  EXPECT_FALSE(pair_token_path(env));
}

TEST(Paths, RuntimeDirIsCreatedPrivateAndChecked) {
  TempDir tmp;
  // TMPDIR without XDG_RUNTIME_DIR puts the runtime directory, named by uid, inside the scratch
  // directory.
  const Environment env{{"TMPDIR", tmp.path().string()}};
  const fs::path expected = tmp.path() / fmt::format("plaxond-{}", ::getuid());
  auto dir = ensure_runtime_dir(env);
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_TRUE(ensure_runtime_dir(env));  // an existing private one is accepted

  // An existing runtime directory that is too wide is refused, whereas ensure_private_dir narrows
  // one and accepts it.
  ASSERT_EQ(::chmod(expected.c_str(), 0755), 0);
  auto wide = ensure_runtime_dir(env);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(), expected.string() + " has mode 0755, expected 0700");

  // The directory is empty, so a plain remove is enough to free the name for the link. The error
  // must name the link, not the mode of the directory it points to.
  fs::remove(expected);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", expected);
  auto link = ensure_runtime_dir(env);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), expected.string() + " is a symbolic link");

  // This uid leads to a different name in the scratch directory, so the link left by the step
  // before plays no part in the refusal.
  auto other_owner = ensure_runtime_dir(env, ::getuid() + 4242);
  ASSERT_FALSE(other_owner);  // a directory of another user's name is not created for us
}

TEST(Paths, RuntimeDirOwnedByAnotherUserIsRefused) {
  // Just root may give a directory to another user, so the test is skipped for others.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  TempDir tmp;
  const Environment env{{"TMPDIR", tmp.path().string()}};
  const fs::path dir = tmp.path() / fmt::format("plaxond-{}", ::getuid());
  // The mode is the expected 0700, which leaves the owner as the one thing to object to.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  auto result = ensure_runtime_dir(env);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), fmt::format("{} is owned by uid 4242, not {}", dir.string(), ::getuid()));
}

TEST(Paths, OverriddenSocketDirectoryIsCreatedButNotJudged) {
  TempDir tmp;
  // mkdtemp creates the directory with 0700. It is widened to 0755, a mode refused for the default
  // runtime directory, to show that a directory chosen by PLAXOND_SOCK is accepted as it is.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const Environment with_existing{{"PLAXOND_SOCK", (tmp / "d.sock").string()}};
  EXPECT_TRUE(ensure_runtime_dir(with_existing));
  // Neither a nor a/b exists, so both are created, and the result is the socket's parent
  // directory.
  const Environment with_new{{"PLAXOND_SOCK", (tmp / "a/b/d.sock").string()}};
  auto dir = ensure_runtime_dir(with_new);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "a/b");
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
}

}  // namespace
}  // namespace plaxon::paths

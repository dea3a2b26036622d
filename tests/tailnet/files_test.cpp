// The tailnet records as both programs read and write them, and the places
// of their files.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tailnet/files.hpp"

namespace plaxon::tailnet {
namespace {

// A lone "enabled" is enough: the hostname stays unset and the generation is 0. Without that key
// the text is refused, whatever else it holds.
TEST(TailnetConfigTest, ReadsDefaultsAndRequiresEnabled) {
  auto only_enabled = deserialize_tailnet_config(R"({"enabled":true})");
  ASSERT_TRUE(only_enabled) << only_enabled.error().to_string();
  EXPECT_EQ(*only_enabled, (TailnetConfig{true, std::nullopt, 0}));
  EXPECT_FALSE(deserialize_tailnet_config(R"({"hostname":"box"})"));
  // Text after the closing brace makes the whole input malformed, even though the object before it
  // is complete.
  EXPECT_FALSE(deserialize_tailnet_config(R"({"enabled":true} x)"));
  // An unknown key is passed over, and a null hostname reads the same as an absent one.
  auto unknown = deserialize_tailnet_config(R"({"enabled":false,"later":1,"hostname":null})");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->hostname);
}

TEST(TailnetConfigTest, WritesKeysInOrderAndLeavesOutAnUnsetHostname) {
  EXPECT_EQ(serialize_tailnet_config({true, std::nullopt, 0}), R"({"enabled":true,"auth_key_generation":0})");
  EXPECT_EQ(serialize_tailnet_config({false, "box", 7}),
            R"({"enabled":false,"hostname":"box","auth_key_generation":7})");
}

TEST(TailnetStatusTest, WritesOnlyWhatIsSet) {
  auto off = new_tailnet_status("off");
  // A fixed pid keeps the expected text the same in every run.
  off.pid = 42;
  // "https" is written even when it is false, while empty ips, a false "tagged" and the unset
  // optional fields leave no key behind.
  EXPECT_EQ(serialize_tailnet_status(off), R"({"state":"off","https":false,"pid":42})");
  auto running = off;
  running.state = "running";
  running.tagged = true;
  running.ips = {"100.64.0.1"};
  running.helper_pid = 7;
  running.applied = TailnetConfig{true, std::nullopt, 3};
  EXPECT_EQ(serialize_tailnet_status(running),
            R"({"state":"running","ips":["100.64.0.1"],"https":false,"tagged":true,"pid":42,"helper_pid":7,)"
            R"("applied":{"enabled":true,"auth_key_generation":3}})");
}

// "state" is the one key a line must have here. A missing pid reads as 0, an unknown key is
// skipped, and a value of the wrong type fails the line instead of being converted.
TEST(TailnetStatusTest, ReadsAHelperLineWithoutTheDaemonsFields) {
  auto line = deserialize_tailnet_status(R"({"state":"running","https":true,"tagged":true,"extra":[1]})");
  ASSERT_TRUE(line) << line.error().to_string();
  EXPECT_EQ(line->pid, 0u);
  EXPECT_TRUE(line->tagged);
  EXPECT_FALSE(line->helper_pid);
  EXPECT_FALSE(line->applied);
  EXPECT_FALSE(deserialize_tailnet_status(R"({"https":true})"));
  EXPECT_FALSE(deserialize_tailnet_status(R"({"state":"running","https":"yes"})"));
}

// A bare file name has an empty parent path. The expected results start with "." so that the files
// land in the working directory.
TEST(TailnetFilesTest, SocketBesideABareFileNameIsInTheWorkingDirectory) {
  const paths::Environment env{{"PLAXOND_SOCK", "plaxond.sock"}};
  EXPECT_EQ(forward_socket_path(env), std::filesystem::path(".") / "tailnet.sock");
  EXPECT_EQ(tailnet_status_path(env), std::filesystem::path(".") / "tailscale-status.json");
}

// Gives each test a directory tree of its own and an Environment value that points into it. The
// tests pass that value on, so the process's real environment is not changed.
class TailnetDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/tailnet-files-XXXXXX";
    root_ = ::mkdtemp(pattern);
    env_ = paths::Environment{{"HOME", root_.string()},
                              {"XDG_STATE_HOME", (root_ / "state").string()},
                              {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
    std::filesystem::create_directories(root_ / "run" / "plaxond");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
  paths::Environment env_;
};

TEST_F(TailnetDirTest, ConfigMissingIsDisabledAndMalformedNamesTheFile) {
  auto missing = load_tailnet_config(env_);
  ASSERT_TRUE(missing);
  // No file is not an error: the result is a success that equals the default settings.
  EXPECT_EQ(*missing, TailnetConfig{});
  ASSERT_TRUE(write_tailnet_config({true, "box", 2}, env_));
  auto read = load_tailnet_config(env_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (TailnetConfig{true, "box", 2}));
  const auto path = *tailnet_config_path(env_);
  // Cut off in the middle of the object, so the file exists but cannot be parsed. That must be an
  // error, unlike the missing file above.
  std::ofstream(path, std::ios::trunc) << "{\"enabled\":";
  auto broken = load_tailnet_config(env_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("reading " + path.string() + ": ")) << broken.error().to_string();
}

TEST_F(TailnetDirTest, StatusRoundTripsAndABrokenFileIsNoStatus) {
  EXPECT_FALSE(load_tailnet_status(env_));
  // The settings go in beside the status and come back out as its "applied" field.
  set_tailnet_status({true, std::nullopt, 1}, new_tailnet_status("starting"), env_);
  auto status = load_tailnet_status(env_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "starting");
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status->applied, (TailnetConfig{true, std::nullopt, 1}));
  std::ofstream(tailnet_status_path(env_), std::ios::trunc) << "not json";
  EXPECT_FALSE(load_tailnet_status(env_));
}

// The outer result tells whether locking worked at all, the inner value whether the lock was
// obtained. A busy lock is therefore a success that holds nothing. Both attempts come from one
// process, so the lock has to conflict there too.
TEST_F(TailnetDirTest, LockWithoutWaitingGivesWayToAHolder) {
  auto held = lock_tailnet_files(true, env_);
  ASSERT_TRUE(held && *held);
  auto second = lock_tailnet_files(false, env_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Gives up the lock but leaves the outer result a success, and the third attempt can then take
  // it.
  held->reset();
  auto third = lock_tailnet_files(false, env_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(ReachableUrlTest, PrefersHttpsThenTheFirstIpv4) {
  struct Case {
    std::string state;
    bool https;
    std::optional<std::string> dns;
    std::vector<std::string> ips;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"running", true, "box.ts.net", {"100.64.0.1"}, "https://box.ts.net"},
      {"running", false, "box.ts.net", {"fd7a::1", "100.64.0.1"}, "http://100.64.0.1:8790"},
      {"running", false, std::nullopt, {"fd7a::1"}, "http://[fd7a::1]:8790"},
      {"running", false, std::nullopt, {"100.064.0.1", "100.256.0.1", "1.2.3", "100.64.0.9"}, "http://100.64.0.9:8790"},
      {"running", false, std::nullopt, {"box.ts.net"}, "http://box.ts.net:8790"},
      {"running", true, "", {"100.64.0.2"}, "http://100.64.0.2:8790"},
      {"running", false, "box.ts.net", {}, std::nullopt},
      {"needs_login", true, "box.ts.net", {"100.64.0.1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    TailnetStatus s;
    s.state = c.state;
    s.https = c.https;
    s.dns_name = c.dns;
    s.ips = c.ips;
    EXPECT_EQ(reachable_tailnet_url(s), c.want) << c.state << " " << c.dns.value_or("-");
  }
}

}  // namespace
}  // namespace plaxon::tailnet

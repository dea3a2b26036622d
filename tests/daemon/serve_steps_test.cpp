/*
 * Checks the steps a daemon goes through around serving: rotating its log, choosing descriptor
 * limits to try, taking the serve lock, and binding and later removing its socket. The cases that
 * touch files run in a fresh temporary directory, and the aliases of that one fixture only give
 * each group its own suite name. In the lock and socket cases the order and the lifetimes matter,
 * because what an earlier result still holds decides how the next call is answered.
 */
#include "daemon/serve_steps.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace plaxon::daemon {
namespace {

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plaxond-steps-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so pattern must be a mutable string
    // and is the real path only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, std::size_t size) { std::ofstream(path) << std::string(size, 'x'); }
  fs::path dir_;
};

using LogRotation = TempDir;

TEST_F(LogRotation, RotatesAtTwoMebibytesAndKeepsThreeGenerations) {
  const fs::path log = dir_ / "plaxond.log";
  write(log, kLogRotateBytes - 1);
  rotate_log(log);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(dir_ / "plaxond.log.1"));

  // Five rounds are two more than the generations kept, so the last ones must drop the oldest log
  // instead of creating a fourth.
  for (int round = 0; round < 5; ++round) {
    write(log, kLogRotateBytes);
    rotate_log(log);
    EXPECT_FALSE(fs::exists(log));
  }
  EXPECT_TRUE(fs::exists(dir_ / "plaxond.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "plaxond.log.3"));
  EXPECT_FALSE(fs::exists(dir_ / "plaxond.log.4"));
}

TEST(FdLimit, Candidates) {
  struct Case {
    std::uint64_t soft, hard;
    std::vector<std::uint64_t> expected;
  };
  // Soft limit, hard limit, then the values to try in order. A soft limit of 20000 leaves out
  // 10240, which would lower it, and a hard limit of 4096 is itself the only candidate.
  const Case cases[] = {
      {1024, 4096, {4096}}, {1024, 1'000'000, {65536, 10240}}, {65536, 1'000'000, {}}, {20000, 1'000'000, {65536}},
      {1024, 1024, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fd_limit_candidates(c.soft, c.hard), c.expected) << c.soft << " " << c.hard;
}

using ServeLock = TempDir;

TEST_F(ServeLock, SecondTakerIsRefusedAndTheFileIsPrivate) {
  auto first = take_serve_lock(dir_);
  ASSERT_TRUE(first) << first.error().to_string();
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "plaxond.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto second = take_serve_lock(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "another plaxond is starting or serving this channel (lock held at " +
                                            (dir_ / "plaxond.lock").string() + ")");
  // Releasing the first lock is enough for the next taker; nothing here deletes the lock file in
  // between.
  first->reset();
  EXPECT_TRUE(take_serve_lock(dir_));
}

using SocketBinding = TempDir;

TEST_F(SocketBinding, StaleSocketIsReplacedLiveOneAndForeignFileRefused) {
  const fs::path path = dir_ / "plaxond.sock";
  {
    auto stale = bind_listener(path);  // closed at once: connections are refused
    ASSERT_TRUE(stale);
  }
  auto live = bind_daemon_socket(path);
  ASSERT_TRUE(live) << live.error().to_string();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = bind_daemon_socket(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "plaxond already running at " + path.string());

  const fs::path file = dir_ / "file.sock";
  write(file, 3);
  auto refused = bind_daemon_socket(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            file.string() + " is not a socket — refusing to replace a file plaxond did not create");
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(SocketBinding, ShutdownRemovesOnlyItsOwnSocket) {
  const fs::path path = dir_ / "plaxond.sock";
  auto ours = bind_listener(path);
  ASSERT_TRUE(ours);
  const auto identity = socket_identity(path);
  ASSERT_TRUE(identity);

  // Another daemon took the path over.
  fs::remove(path);
  auto theirs = bind_listener(path);
  ASSERT_TRUE(theirs);
  // The identity belongs to the removed socket, so the call succeeds but must leave the new one at
  // the same path.
  ASSERT_TRUE(remove_socket_if_ours(path, identity));
  EXPECT_TRUE(fs::exists(path));

  ASSERT_TRUE(remove_socket_if_ours(path, socket_identity(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(remove_socket_if_ours(path, identity));  // already gone
}

}  // namespace
}  // namespace plaxon::daemon

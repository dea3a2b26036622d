// Atomic state-file writes and private directories.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "paths/fsutil.hpp"
#include "temp_dir.hpp"

namespace plaxon::paths {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteFileAtomic, WritesWithTheExactModeAndReplaces) {
  TempDir tmp;
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(write_file_atomic(tmp / "a.json", "one"));
  ASSERT_TRUE(write_file_atomic(tmp / "b.sh", "x", 0755));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(tmp / "a.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / "b.sh"), 0755u);
  ASSERT_TRUE(write_file_atomic(tmp / "a.json", "two"));
  EXPECT_EQ(read(tmp / "a.json"), "two");
  EXPECT_EQ(entries(tmp.path()), 2u);  // no temporaries left behind
}

TEST(WriteFileAtomic, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir tmp;
  std::ofstream(tmp / "victim") << "precious";
  fs::create_symlink(tmp / "victim", tmp / "state.json");
  ASSERT_TRUE(write_file_atomic(tmp / "state.json", "new"));
  EXPECT_EQ(read(tmp / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(tmp / "state.json"));
  EXPECT_EQ(read(tmp / "state.json"), "new");
}

// A handoff keeps the pid, so an image that ended in the middle of a write
// (a crash while it started, then the sessions given back) leaves
// temporaries with names the next image of the process takes again.
TEST(WriteFileAtomic, TemporariesAnEarlierImageLeftDoNotStandInTheWay) {
  TempDir tmp;
  for (const char* name : {"roster.json", "host.id"})
    for (int n = 0; n < 1024; ++n) std::ofstream(tmp / fmt::format(".{}.tmp.{}.{}", name, ::getpid(), n)) << "cut";
  ASSERT_TRUE(write_file_atomic(tmp / "roster.json", "whole"));
  EXPECT_EQ(read(tmp / "roster.json"), "whole");
  ASSERT_TRUE(replace_file(tmp / "roster.json", "again"));
  EXPECT_EQ(read(tmp / "roster.json"), "again");
  ASSERT_TRUE(write_file_exclusive(tmp / "host.id", "h_1"));
  EXPECT_EQ(read(tmp / "host.id"), "h_1");
}

TEST(WriteFileAtomic, FailedWriteKeepsTheOldContent) {
  TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "roster.json", "old"));
  // A file-size limit makes the write itself fail (EFBIG), even for root.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write_file_atomic(tmp / "roster.json", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with("writing " + (tmp / "roster.json").string() + ": "));
  EXPECT_EQ(read(tmp / "roster.json"), "old");
  EXPECT_EQ(entries(tmp.path()), 1u);

  auto into_missing_dir = write_file_atomic(tmp / "no/such/file", "x");
  EXPECT_FALSE(into_missing_dir);
}

// The unsynced replacement writes as the atomic one does; the later sync
// finds the file by its name and never follows a link there.
TEST(ReplaceFile, ReplacesAsTheAtomicWriteAndSyncsLater) {
  TempDir tmp;
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(replace_file(tmp / "view.json", "one", 0640));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(tmp / "view.json"), 0640u);
  std::ofstream(tmp / "victim") << "precious";
  fs::create_symlink(tmp / "victim", tmp / "roster.json");
  ASSERT_TRUE(replace_file(tmp / "roster.json", "new"));
  EXPECT_EQ(read(tmp / "victim"), "precious");
  EXPECT_EQ(read(tmp / "roster.json"), "new");
  EXPECT_EQ(entries(tmp.path()), 3u);  // no temporaries left behind
  EXPECT_TRUE(sync_file(tmp / "view.json"));

  fs::create_symlink(tmp / "victim", tmp / "link.json");
  for (const char* name : {"link.json", "missing.json"}) {
    auto synced = sync_file(tmp / name);
    ASSERT_FALSE(synced) << name;
    EXPECT_TRUE(synced.error().to_string().starts_with("syncing " + (tmp / name).string() + ": ")) << name;
  }
  EXPECT_FALSE(replace_file(tmp / "no/such/file", "x"));
}

// The exclusive write publishes whole or not at all and never replaces
// what is there, a symbolic link included; a write cut short (a file-size
// limit) leaves no partial file for a later reader to trip on.
TEST(WriteFileExclusive, CreatesOnceWholeOrNotAtAll) {
  TempDir tmp;
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(write_file_exclusive(tmp / "host-id", "h_1", 0640));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(tmp / "host-id"), 0640u);
  auto again = write_file_exclusive(tmp / "host-id", "h_2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), std::errc::file_exists);
  EXPECT_EQ(read(tmp / "host-id"), "h_1");

  std::ofstream(tmp / "victim") << "precious";
  fs::create_symlink(tmp / "victim", tmp / "pair.token");
  EXPECT_FALSE(write_file_exclusive(tmp / "pair.token", "t"));
  EXPECT_EQ(read(tmp / "victim"), "precious");

  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = write_file_exclusive(tmp / "roster.json", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(cut);
  EXPECT_FALSE(fs::exists(tmp / "roster.json"));
  EXPECT_EQ(entries(tmp.path()), 3u);  // host-id, victim, pair.token: no temporaries
}

TEST(PrivateDir, CreatesNarrowsAndRefuses) {
  TempDir tmp;
  ASSERT_TRUE(ensure_private_dir(tmp / "a/b"));
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0700u);

  fs::create_directory(tmp / "wide");
  ::chmod((tmp / "wide").c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(tmp / "wide"));
  EXPECT_EQ(mode_of(tmp / "wide"), 0700u);

  fs::create_directory_symlink(tmp / "wide", tmp / "link");
  auto link = ensure_private_dir(tmp / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), (tmp / "link").string() + " is a symbolic link");

  std::ofstream(tmp / "file") << "x";
  EXPECT_FALSE(ensure_private_dir(tmp / "file"));

  if (::geteuid() == 0) {
    fs::create_directory(tmp / "theirs");
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 4242, 4242), 0);
    auto theirs = ensure_private_dir(tmp / "theirs");
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().to_string(), (tmp / "theirs").string() + " is owned by uid 4242, not 0");
  }
}

}  // namespace
}  // namespace plaxon::paths

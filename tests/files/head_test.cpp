// Reading a working tree's HEAD without git: branches, detached heads,
// "gitdir:" files, and HEADs that make no sense or cannot be read.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "files/fs_watch.hpp"
#include "temp_tree.hpp"

namespace plaxon::files {
namespace {

using test::TempTree;

// Writes the bytes as given, creating the parent directories first, so a case can name a path deep
// inside .git in one call.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadHead, AnswersFromTheHeadFile) {
  // Mixed case shows that both letter cases count as hex digits. The answer keeps the first seven
  // characters, 0123456.
  const std::string sha = "0123456789ABCDEF0123456789abcdef01234567";
  struct Case {
    std::string head;
    HeadAnswer answer;
  } cases[] = {
      {"ref: refs/heads/feature/a\n", {"feature/a", std::nullopt}},
      {"ref: refs/remotes/origin/x\n", {"refs/remotes/origin/x", std::nullopt}},
      {"ref: refs/heads/\n", {}},
      {sha + "\n", {std::nullopt, "0123456"}},
      {"abc12\n", {}},
      {"0123456789xyz\n", {}},
      {"\xff\xfe\n", {}},
  };
  // A fresh tree for each row keeps one HEAD from being seen by the next.
  for (const auto& c : cases) {
    TempTree tree;
    put(tree.root() / ".git/HEAD", c.head);
    EXPECT_EQ(read_head(tree.root()), c.answer) << c.head;
  }
}

TEST(ReadHead, FollowsGitdirFilesAndNeverBlocksOnAFifo) {
  TempTree tree;
  const fs::path main = tree.root() / "main";
  put(main / ".git/worktrees/w/HEAD", "ref: refs/heads/side\n");
  // The relative target is resolved against the directory that holds the .git file: from w, one
  // step up and into main.
  put(tree.root() / "w/.git", "gitdir: ../main/.git/worktrees/w\n");
  EXPECT_EQ(read_head(tree.root() / "w"), (HeadAnswer{"side", std::nullopt}));
  put(tree.root() / "abs/.git", "gitdir: " + (main / ".git/worktrees/w").string() + "\n");
  EXPECT_EQ(read_head(tree.root() / "abs"), (HeadAnswer{"side", std::nullopt}));
  // The same path without the "gitdir: " prefix is not followed, so the answer is empty.
  put(tree.root() / "bare/.git", (main / ".git/worktrees/w").string() + "\n");
  EXPECT_EQ(read_head(tree.root() / "bare"), HeadAnswer{});

  fs::create_directories(tree.root() / "fifo/.git");
  // Opening a FIFO for reading normally waits for a writer, and none comes here. A blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((tree.root() / "fifo/.git/HEAD").c_str(), 0600), 0);
  EXPECT_EQ(read_head(tree.root() / "fifo"), HeadAnswer{});
  EXPECT_EQ(read_head(tree.root() / "none"), HeadAnswer{});
}

}  // namespace
}  // namespace plaxon::files

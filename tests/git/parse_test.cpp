// Readers of git's machine output: commit records, change lists, branch
// lines and the cap on patch text.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "git/parse.hpp"

namespace plaxon::git {
namespace {

using namespace std::string_literals;

TEST(GitParse, CommitRecordsNeedEightFieldsAndReadTagsAndTimes) {
  const std::unordered_set<std::string> unpushed = {"abc"};
  // The literal is split after some separators because a hex escape takes every hex digit that
  // follows: "\x1fab" would be one escape, not a separator and "ab".
  auto entry = parse_commit_record(
      "abc\x1f"
      "ab\x1fsubj\x1fTess\x1ft@e\x1f"
      "2 days ago\x1f"
      "1700000000\x1f"
      "HEAD -> main, tag: v1, origin/main, tag: v2",
      unpushed);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->short_sha, "ab");
  EXPECT_EQ(entry->relative_date, "2 days ago");
  EXPECT_EQ(entry->timestamp, 1700000000);
  // Of the four refs only those marked "tag: " count, with the mark removed.
  EXPECT_EQ(entry->tags, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_TRUE(entry->unpushed);

  // Six separators precede "soon", which makes it the seventh field, the time. A time that is not
  // a number gives 0 and does not refuse the record.
  auto odd_time = parse_commit_record("d\x1f\x1f\x1f\x1f\x1f\x1fsoon\x1f", unpushed);
  ASSERT_TRUE(odd_time);
  EXPECT_EQ(odd_time->timestamp, 0);
  EXPECT_FALSE(odd_time->unpushed);
  EXPECT_TRUE(odd_time->tags.empty());

  // Seven separators make the right eight fields, but the commit id is empty. The next record has
  // a separator inside its subject and so nine fields.
  EXPECT_FALSE(parse_commit_record("\x1f\x1f\x1f\x1f\x1f\x1f\x1f", unpushed));
  EXPECT_FALSE(parse_commit_record("d\x1fsub\x1fject\x1f\x1f\x1f\x1f\x1f\x1f", unpushed));
}

TEST(GitParse, ChangeListsPairRawRecordsWithTheirLineCounts) {
  // The s suffix keeps the text past its first NUL. Raw records come first, then the counts; a
  // renamed file's count has an empty path followed by its old and new names. The unknown letter X
  // drops "stray", and a count with no raw record adds no file.
  const std::string raw =
      ":100644 100644 aaa bbb M\0a.txt\0"
      ":100644 100644 aaa bbb R090\0old.txt\0new.txt\0"
      ":100644 100644 aaa bbb X\0stray\0"
      ":100644 000000 aaa bbb D\0img.png\0"
      "3\t1\ta.txt\0"
      "2\t0\t\0old.txt\0new.txt\0"
      "-\t-\timg.png\0"
      "9\t9\tunknown\0"s;
  auto list = parse_change_list(z_fields(raw));
  ASSERT_EQ(list.files.size(), 3u);
  EXPECT_FALSE(list.truncated);
  EXPECT_EQ(list.files[0].path, "a.txt");
  EXPECT_EQ(list.files[0].additions, 3u);
  EXPECT_EQ(list.files[0].deletions, 1u);
  EXPECT_EQ(list.files[1].path, "new.txt");
  EXPECT_EQ(list.files[1].original_path, "old.txt");
  EXPECT_EQ(list.files[1].status, protocol::GitChange::renamed);
  EXPECT_EQ(list.files[1].additions, 2u);
  EXPECT_EQ(list.files[2].status, protocol::GitChange::deleted);
  EXPECT_TRUE(list.files[2].binary);
  EXPECT_EQ(list.files[2].additions, 0u);

  std::string many;
  for (int i = 0; i < 5001; ++i) many += ":100644 100644 a b A\0f"s + std::to_string(i) + "\0"s;
  // This count belongs to the last of 5001 files and must not add an entry past the cap.
  many += "1\t0\tf5000\0"s;
  auto capped = parse_change_list(z_fields(many));
  EXPECT_EQ(capped.files.size(), kMaxFiles);
  EXPECT_TRUE(capped.truncated);
}

TEST(GitParse, BranchLinesMarkTheCurrentOneAndTheRemoteDefault) {
  auto result = parse_branches(
      "  refs/heads/feature \n"
      "* refs/heads/main \r\n"
      "  refs/remotes/origin/HEAD refs/remotes/origin/main\n"
      "  refs/remotes/origin/main \n"
      "  refs/remotes/up/HEAD refs/remotes/up/trunk\n"
      "  refs/tags/v1 \n"
      "\n");
  EXPECT_EQ(result.branches,
            (std::vector<protocol::GitBranchEntry>{{"feature", false}, {"main", false}, {"origin/main", true}}));
  EXPECT_EQ(result.current, "main");
  // Both remotes have a HEAD line, and the later one decides. Those lines name a default but are
  // not branches themselves, so up/trunk, with no line of its own, is missing from the list.
  EXPECT_EQ(result.default_branch, "up/trunk");
  EXPECT_FALSE(result.truncated);

  std::string lots;
  for (int i = 0; i < 2100; ++i) lots += fmt::format("  refs/heads/b{:04}\n", i);
  // The current branch comes after more lines than the list takes, and must still be found.
  lots += "* refs/heads/b2099x\n";
  auto full = parse_branches(lots);
  EXPECT_EQ(full.branches.size(), kMaxBranches);
  EXPECT_TRUE(full.truncated);
  EXPECT_EQ(full.current, "b2099x");

  EXPECT_FALSE(parse_branches("  refs/remotes/origin/HEAD \n").default_branch);
}

TEST(GitParse, CapTextCutsOnACharacterBoundary) {
  // In the last case the two-byte character starts at the final byte allowed. Cutting at kMaxText
  // would split it, so the text ends one byte earlier.
  struct Case {
    std::string text;
    std::size_t size;
    bool truncated;
  } cases[] = {
      {std::string(kMaxText, 'a'), kMaxText, false},
      {std::string(kMaxText + 1, 'a'), kMaxText, true},
      {std::string(kMaxText - 1, 'a') + "\xc3\xa9", kMaxText - 1, true},
  };
  for (const auto& c : cases) {
    auto [text, truncated] = cap_text(c.text);
    EXPECT_EQ(text.size(), c.size);
    EXPECT_EQ(truncated, c.truncated);
  }
  EXPECT_TRUE(usable_revision("HEAD~1"));
  EXPECT_FALSE(usable_revision(""));
  // Git would read a revision with a leading dash as an option.
  EXPECT_FALSE(usable_revision("--all"));
}

}  // namespace
}  // namespace plaxon::git

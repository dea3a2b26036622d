// The git resource's status: porcelain v2 records, truncation, numstat and
// untracked line counts, and the differences that become events.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "git/status.hpp"

namespace plaxon::git {
namespace {

using namespace std::string_literals;
using protocol::GitChange;
using protocol::GitUnmergedSide;

// A private directory, removed at the end of the test.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plaxon-git-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
    // canonical() then resolves any symbolic links in the temporary directory's path.
    root_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor. Links in the
    // tree are removed themselves, not what they point to.
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  void write(const std::string& rel, std::string_view text) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
};

protocol::GitStatusEntry make(std::string path, protocol::GitFileStatus status) {
  protocol::GitStatusEntry e;
  e.path = std::move(path);
  e.status = std::move(status);
  return e;
}

// A missing path fails the test but returns an empty entry, so the end iterator is never read and
// the later checks still run.
protocol::GitStatusEntry entry_of(const StatusSnapshot& s, const std::string& path) {
  auto it = s.entries.find(path);
  EXPECT_NE(it, s.entries.end()) << path;
  return it == s.entries.end() ? protocol::GitStatusEntry{} : it->second;
}

TEST(GitStatus, ReadsHeadersAndEveryRecordKind) {
  // Each record has its own literal because "\0" followed by a digit would be read as a longer
  // octal escape. Paths run to the end of their record, spaces included, and a rename's old path
  // is the NUL-ended field after it.
  const std::string out =
      "# branch.oid 0123456789abcdef0123456789abcdef01234567\0"
      "# branch.head feature/x\0"
      "# branch.upstream origin/feature/x\0"
      "# branch.ab +3 -0\0"
      "1 .M N... 100644 100644 100644 aaa bbb a file.txt\0"
      "2 R. N... 100644 100644 100644 aaa aaa R100 new name.txt\0old name.txt\0"
      "u UU N... 100644 100644 100644 100644 a b c conflict.txt\0"
      "? fresh.txt\0"
      "! build/out.o\0"
      "1 XY N... 100644 100644 100644 aaa bbb bad-letter.txt\0"
      "1 .M N... short\0"
      "u AX N... 1 2 3 4 a b c bad-side.txt\0"
      "1 MM N... 100644 100644 100644 aaa bbb a file.txt\0"
      "z unknown\0"
      "\0"s;
  const StatusSnapshot s = parse_status(out);
  EXPECT_EQ(s.head, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(s.branch, "feature/x");
  EXPECT_EQ(s.ahead_behind, (std::array<std::uint32_t, 2>{3, 0}));
  // The unknown letters XY, the short record, the side X, the kind z and the empty record are
  // dropped without stopping the reader. Six records remain, two of them for "a file.txt", which
  // leaves five entries.
  ASSERT_EQ(s.entries.size(), 5u);
  // A later record for a path replaces the earlier one.
  EXPECT_EQ(entry_of(s, "a file.txt").status,
            protocol::GitFileStatus(protocol::GitTracked{GitChange::modified, GitChange::modified}));
  auto renamed = entry_of(s, "new name.txt");
  EXPECT_EQ(renamed.original_path, "old name.txt");
  // A dot in the two-letter state means unmodified on that side.
  EXPECT_EQ(renamed.status, protocol::GitFileStatus(protocol::GitTracked{GitChange::renamed, GitChange::unmodified}));
  EXPECT_EQ(entry_of(s, "conflict.txt").status,
            protocol::GitFileStatus(protocol::GitUnmerged{GitUnmergedSide::updated, GitUnmergedSide::updated}));
  EXPECT_EQ(entry_of(s, "fresh.txt").status, protocol::GitFileStatus(protocol::GitUntracked{}));
  EXPECT_EQ(entry_of(s, "build/out.o").status, protocol::GitFileStatus(protocol::GitIgnored{}));
}

TEST(GitStatus, HeadersOfUnbornDetachedAndOddBranches) {
  // In order: an unborn branch has a name but no head; a detached head has no branch; a malformed
  // count leaves the earlier {1, 2} in place; 4294967296 is one more than 32 bits hold and gives
  // nothing; counts without signs are accepted.
  struct Case {
    std::string out;
    std::optional<std::string> branch, head;
    std::optional<std::array<std::uint32_t, 2>> ab;
  } cases[] = {
      {"# branch.oid (initial)\0# branch.head main\0"s, "main", {}, {}},
      {"# branch.oid abc\0# branch.head (detached)\0"s, {}, "abc", {}},
      {"# branch.ab +1 -2\0# branch.ab +x -2\0"s, {}, {}, std::array<std::uint32_t, 2>{1, 2}},
      {"# branch.ab +4294967296 -0\0"s, {}, {}, {}},
      {"# branch.ab 5 7\0"s, {}, {}, std::array<std::uint32_t, 2>{5, 7}},
  };
  for (const auto& c : cases) {
    const StatusSnapshot s = parse_status(c.out);
    EXPECT_EQ(s.branch, c.branch) << c.out;
    EXPECT_EQ(s.head, c.head) << c.out;
    EXPECT_EQ(s.ahead_behind, c.ab) << c.out;
  }
}

TEST(GitStatus, TruncationKeepsConflictsThenTrackedThenTheRestByPath) {
  StatusSnapshot s;
  auto add = [&](std::string path, protocol::GitFileStatus status) { s.entries[path] = make(path, status); };
  for (int i = 0; i < 4990; ++i)
    add(fmt::format("m{:05}", i), protocol::GitTracked{GitChange::modified, GitChange::unmodified});
  for (int i = 0; i < 20; ++i) add(fmt::format("u{:05}", i), protocol::GitUntracked{});
  // By path alone this entry would come last and be cut, so it survives only if conflicts rank
  // first.
  add("zz-conflict", protocol::GitUnmerged{});
  truncate_status(s);
  EXPECT_EQ(s.total, 5011u);
  EXPECT_EQ(s.entries.size(), 5000u);
  EXPECT_TRUE(s.entries.contains("zz-conflict"));
  EXPECT_TRUE(s.entries.contains("m04989"));
  // Of 5011 entries 5000 stay: 1 conflict, 4990 tracked files and the first 9 untracked ones,
  // u00000 to u00008.
  EXPECT_TRUE(s.entries.contains("u00008"));
  EXPECT_FALSE(s.entries.contains("u00009"));

  // The byte budget counts escaped path text and stops at the first entry
  // that would pass it.
  StatusSnapshot big;
  const std::string quotes(200'000, '"');  // 400,000 escaped bytes
  for (std::string p : {"a", "b", "c"}) big.entries[p + quotes] = make(p + quotes, protocol::GitUntracked{});
  big.entries["d"] = make("d", protocol::GitUntracked{});
  truncate_status(big);
  EXPECT_EQ(big.total, 4u);
  EXPECT_EQ(big.entries.size(), 2u);
  // "d" is one byte long, but it comes after the "c" entry that ended the walk, so it is not
  // fitted in behind it.
  EXPECT_FALSE(big.entries.contains("d"));

  StatusSnapshot small;
  small.entries["x"] = make("x", protocol::GitUntracked{});
  truncate_status(small);
  // The total is set only when entries were cut.
  EXPECT_FALSE(small.total);
}

TEST(GitStatus, NumstatSumsStagedAndUnstagedAndMarksBinaries) {
  StatusSnapshot s = parse_status(
      "1 MM N... 1 1 1 a b both.txt\0"
      "1 .M N... 1 1 1 a b pic.png\0"
      "? new.txt\0"s);
  Numstat n;
  add_numstat("2\t1\tboth.txt\n-\t-\tpic.png\nnew.txt\nx\ty\tnew.txt\n", n);
  // The second call adds to the same Numstat: both.txt gets 2 + 3 additions and 1 + 4 deletions.
  // The lines for new.txt above, one without counts and one with letters for them, are passed
  // over.
  add_numstat("3\t4\tboth.txt\n", n);
  apply_numstat(s, n);
  EXPECT_EQ(entry_of(s, "both.txt").additions, 5u);
  EXPECT_EQ(entry_of(s, "both.txt").deletions, 5u);
  EXPECT_TRUE(entry_of(s, "pic.png").binary);
  EXPECT_EQ(entry_of(s, "new.txt").additions, 0u);  // untracked files are counted on their own
}

TEST(GitStatus, UntrackedCountsReadOnlyRegularFilesWithoutWaiting) {
  TempTree tree;
  tree.write("three.txt", "a\nb\nc");
  tree.write("two.txt", "a\nb\n");
  tree.write("empty.txt", "");
  tree.write("bin.dat", "ab\0cd\n"s);
  tree.write("huge.txt", std::string(4'000'001, 'x'));
  tree.write("dir/inner.txt", "1\n");
  // Opening a FIFO to read normally waits for a writer, and none ever comes here, so a count that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo((tree.root() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(tree.root() / "fifo", tree.root() / "fifo-link");
  // The target is a regular file inside the tree that has a count under its own name; through the
  // link it must have none. The same goes for a file reached through a linked directory.
  std::filesystem::create_symlink(tree.root() / "two.txt", tree.root() / "file-link");
  std::filesystem::create_directory_symlink(tree.root() / "dir", tree.root() / "dir-link");

  // A last line without a newline still counts, so "a\nb\nc" has 3. An empty file has no count
  // rather than 0, a NUL byte makes a file binary, and 4,000,001 bytes are too many to count.
  struct Case {
    std::string path;
    std::optional<std::uint64_t> lines;
    bool binary;
  } cases[] = {{"three.txt", 3, false},   {"two.txt", 2, false},
               {"empty.txt", {}, false},  {"bin.dat", {}, true},
               {"huge.txt", {}, false},   {"dir/inner.txt", 1, false},
               {"fifo", {}, false},       {"fifo-link", {}, false},
               {"file-link", {}, false},  {"dir-link/inner.txt", {}, false},
               {"../outside", {}, false}, {"missing", {}, false}};
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  const auto counts = count_untracked_lines(tree.root(), paths);
  // Results are matched to paths by position, so a path that cannot be read must still take its
  // place in the list.
  ASSERT_EQ(counts.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(counts[i].lines, cases[i].lines) << paths[i];
    EXPECT_EQ(counts[i].binary, cases[i].binary) << paths[i];
  }

  StatusSnapshot many;
  // The bound is inclusive and makes 501 files of one line each. That is too many, and then none
  // is counted: had the first 500 been, their additions would be 1.
  for (int i = 0; i <= 500; ++i) {
    const std::string p = fmt::format("f{}", i);
    tree.write(p, "x\n");
    many.entries[p] = make(p, protocol::GitUntracked{});
  }
  apply_untracked_counts(many, tree.root());
  for (const auto& [path, e] : many.entries) EXPECT_EQ(e.additions, 0u) << path;
}

TEST(GitStatus, ChangesListUpdatesAndRemovalsSortedAndNothingWhenEqual) {
  StatusSnapshot empty;
  StatusSnapshot clean;
  clean.branch = "main";
  clean.head = "abc";
  auto first = status_changes(empty, clean);
  // No file differs here, yet the new branch and head alone are a change. Equal snapshots give no
  // value at all.
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->updated_statuses.empty());
  EXPECT_TRUE(first->removed_paths.empty());
  EXPECT_EQ(first->branch, "main");
  EXPECT_FALSE(status_changes(clean, clean));

  StatusSnapshot dirty = clean;
  for (std::string p : {"b", "a", "c"})
    dirty.entries[p] = make(p, protocol::GitTracked{GitChange::modified, GitChange::unmodified});
  dirty.entries["c"].status = protocol::GitUnmerged{};
  auto second = status_changes(clean, dirty);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->updated_statuses.size(), 3u);
  EXPECT_EQ(second->updated_statuses[0].path, "a");
  EXPECT_EQ(second->updated_statuses[2].path, "c");
  // A conflicted path is listed twice, among the updates and among the conflicts.
  EXPECT_EQ(second->conflicts, std::vector<std::string>{"c"});

  StatusSnapshot later = dirty;
  later.entries.erase("c");
  later.entries.erase("a");
  // Only the line count of "b" differs, which is enough to report it as updated.
  later.entries["b"].additions = 4;
  auto third = status_changes(dirty, later);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->updated_statuses.size(), 1u);
  EXPECT_EQ(third->updated_statuses[0].additions, 4u);
  // Removed paths come out sorted, though "c" was erased before "a".
  EXPECT_EQ(third->removed_paths, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(third->conflicts.empty());

  // A whole status reports every entry as an update and has nothing to compare with, so it removes
  // no path.
  auto whole = whole_status(dirty);
  EXPECT_EQ(whole.updated_statuses.size(), 3u);
  EXPECT_TRUE(whole.removed_paths.empty());
}

}  // namespace
}  // namespace plaxon::git

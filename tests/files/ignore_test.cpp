/*
 * Covers ignore handling from single pattern lines up to a directory listing that combines several
 * sources. Patterns go into a rule set line by line, and a path is then matched against the whole
 * set, with later lines overriding earlier ones. Further tests read a setting out of git config
 * text and check which files the reader accepts. The listing test joins these parts on a real
 * tree, and it sets environment variables for the whole process while it runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "files/ignore_rules.hpp"
#include "files/ignore_set.hpp"
#include "files/listing.hpp"
#include "temp_tree.hpp"

namespace plaxon::files {
namespace {

using test::TempTree;

TEST(IgnoreRules, FollowGitPatternSemantics) {
  struct Case {
    std::vector<std::string> lines;
    std::string path;
    bool is_dir;
    IgnoreAnswer want;
  };
  const std::vector<Case> cases = {
      {{"build/"}, "build", true, IgnoreAnswer::ignored},
      {{"build/"}, "build", false, IgnoreAnswer::none},
      {{"build/"}, "build.txt", false, IgnoreAnswer::none},
      {{"*.log"}, "a/b/c.log", false, IgnoreAnswer::ignored},
      {{"/top.txt"}, "top.txt", false, IgnoreAnswer::ignored},
      {{"/top.txt"}, "sub/top.txt", false, IgnoreAnswer::none},
      {{"doc/*.md"}, "doc/a.md", false, IgnoreAnswer::ignored},
      {{"doc/*.md"}, "doc/x/a.md", false, IgnoreAnswer::none},
      {{"doc/*.md"}, "x/doc/a.md", false, IgnoreAnswer::none},
      {{"**/cache"}, "a/b/cache", true, IgnoreAnswer::ignored},
      {{"**/cache"}, "cache", true, IgnoreAnswer::ignored},
      {{"logs/**"}, "logs/a/b", false, IgnoreAnswer::ignored},
      {{"logs/**"}, "logs", true, IgnoreAnswer::none},
      {{"a/**/z"}, "a/z", false, IgnoreAnswer::ignored},
      {{"a/**/z"}, "a/b/c/z", false, IgnoreAnswer::ignored},
      {{"*.log", "!keep.log"}, "keep.log", false, IgnoreAnswer::whitelisted},
      {{"!keep.log", "*.log"}, "keep.log", false, IgnoreAnswer::ignored},
      {{"*.{c,h}"}, "x.c", false, IgnoreAnswer::none},
      {{"*.{c,h}"}, "x.{c,h}", false, IgnoreAnswer::ignored},
      {{"file[0-9].txt"}, "file7.txt", false, IgnoreAnswer::ignored},
      {{"file[!0-9].txt"}, "file7.txt", false, IgnoreAnswer::none},
      {{"?.md"}, "a.md", false, IgnoreAnswer::ignored},
      {{"a?b"}, "a/b", false, IgnoreAnswer::none},
      {{"# comment", "", "\\#hash"}, "#hash", false, IgnoreAnswer::ignored},
      {{"\\!bang"}, "!bang", false, IgnoreAnswer::ignored},
      {{"trailing   "}, "trailing", false, IgnoreAnswer::ignored},
      {{"space\\ "}, "space ", false, IgnoreAnswer::ignored},
      {{"a/**b"}, "a/xb", false, IgnoreAnswer::ignored},
      {{"a/**b"}, "a/x/b", false, IgnoreAnswer::none},
      {{"a***/b"}, "ax/b", false, IgnoreAnswer::ignored},
      {{"a/***/b"}, "a/x/y/b", false, IgnoreAnswer::none},
      {{"a/**/b/**/c"}, "a/x/b/y/z/c", false, IgnoreAnswer::ignored},
      {{"a/**/b/**/c"}, "a/xb/c", false, IgnoreAnswer::none},
      {{"**"}, "deep/er/name", false, IgnoreAnswer::ignored},
      {{"x/[a-c]?[!d]"}, "x/b/e", false, IgnoreAnswer::none},
      {{"x/[a-c]?[!d]"}, "x/bze", false, IgnoreAnswer::ignored},
  };
  for (const auto& c : cases) {
    // A new rule set per row, since lines add up and the last matching one decides.
    IgnoreRules rules("/repo", false);
    for (const auto& line : c.lines) ASSERT_TRUE(rules.add_line(line));
    EXPECT_EQ(rules.match(std::filesystem::path("/repo") / c.path, c.is_dir), c.want)
        << c.lines.front() << " vs " << c.path;
  }
  IgnoreRules ci("/repo", true);
  ASSERT_TRUE(ci.add_line("*.LOG"));
  EXPECT_EQ(ci.match("/repo/a.log", false), IgnoreAnswer::ignored);
  IgnoreRules broken("/repo", false);
  // An unclosed bracket is reported by add_line itself, so a bad line is known before any path is
  // matched.
  EXPECT_FALSE(broken.add_line("[abc"));
  // A path outside the root gets no answer, whatever the rules are.
  EXPECT_EQ(IgnoreRules("/repo", false).match("/elsewhere/a", false), IgnoreAnswer::none);
}

// Lines that make a backtracking matcher try every way to share a name out
// among their stars: with 30 of them against 60 characters that is more
// ways than a machine can count through, so each row answers only when
// matching is linear.
TEST(IgnoreRules, AnswerHostileLinesAtOnce) {
  auto repeat = [](std::string_view part, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += part;
    return s;
  };
  // Sixty letters and no b: every pattern below that ends in b must fail on this name, and failure
  // is what forces a backtracking matcher through all its choices.
  const std::string as(60, 'a');
  std::string levels;  // a/a/.../a, 40 levels
  for (int i = 0; i < 40; ++i) levels += i ? "/a" : "a";
  struct Case {
    std::string line;
    std::string path;
    bool case_insensitive;
    IgnoreAnswer want;
  };
  const std::vector<Case> cases = {
      {repeat("*a", 30) + "b", as, false, IgnoreAnswer::none},
      {repeat("*a", 30) + "b", as + "b", false, IgnoreAnswer::ignored},
      {repeat("*A", 30) + "b", as, true, IgnoreAnswer::none},
      {repeat("*[a]", 30) + "b", as, false, IgnoreAnswer::none},
      {repeat("*?", 30) + "b", as, false, IgnoreAnswer::none},
      {repeat("**a", 30) + "b", as, false, IgnoreAnswer::none},
      {"d/" + repeat("*a", 30) + "b", "d/" + as, false, IgnoreAnswer::none},
      {repeat("**/a/", 20) + "b", levels, false, IgnoreAnswer::none},
      {repeat("**/a/", 20) + "a", levels, false, IgnoreAnswer::ignored},
      {"a/" + repeat("**/a*/", 20) + "b", levels, false, IgnoreAnswer::none},
  };
  for (const auto& c : cases) {
    IgnoreRules rules("/repo", c.case_insensitive);
    ASSERT_TRUE(rules.add_line(c.line));
    EXPECT_EQ(rules.match_relative(c.path, false), c.want) << c.line;
  }
  // The bare glob function is held to the same bound as the rule set.
  EXPECT_FALSE(glob_match(repeat("*a", 30) + "b", as, false));
}

TEST(IgnoreConfig, ReadsIgnoreCaseFromTheCoreSection) {
  struct Case {
    std::string config;
    bool want;
  };
  // Section and key names ignore case, but a section with a subsection name is a different one. A
  // backslash at the end of a line joins the next line to the value, so the third row from the end
  // sets only x. When a key is repeated, the last value counts.
  const std::vector<Case> cases = {
      {"[core]\n\tignorecase = true\n", true},
      {"[core]\nignoreCase=yes\n", true},
      {"[CORE]\nignorecase = on # note\n", true},
      {"[core]\nignorecase = 1\n", true},
      {"[core]\nignorecase\n", true},
      {"[core]\nignorecase = 0\n", false},
      {"[core]\nignorecase = false\n", false},
      {"[core]\nignorecase = \"true\"\n", false},
      {"[core \"x\"]\nignorecase = true\n", false},
      {"[user]\nignorecase = true\n", false},
      {"[core]\nx = a \\\nignorecase = true\n", false},
      {"[core]\nignorecase = true\nignorecase = false\n", false},
  };
  for (const auto& c : cases) {
    auto value = core_config_value(c.config, "ignorecase");
    bool got = false;
    if (value) {
      const auto& v = *value;
      // There are two levels of optional. The outer one is empty when the key is absent, the inner
      // one when the key stands without an equals sign, which git reads as true.
      got = !v || *v == "true" || *v == "yes" || *v == "on" || *v == "1";
    }
    EXPECT_EQ(got, c.want) << c.config;
  }
}

// Returns a pointer into the listing, valid as long as the listing lives, or null when the name is
// not there. The callers dereference it directly, so each name they ask for must have been
// created.
const protocol::DirEntry* find(const protocol::PathListing& l, std::string_view name) {
  for (const auto& e : l.entries)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(ListingIgnore, CombinesNestedFilesExcludeAndConfig) {
  TempTree t;
  ::setenv("XDG_CONFIG_HOME", (t.root() / "xdg").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (t.root() / "none").c_str(), 1);
  // Each source contributes a pattern the others lack, so a missing source shows up as one
  // particular failed check.
  t.write("repo/.git/config", "[core]\n\tignorecase = true\n");
  t.write("repo/.git/info/exclude", "*.tmp\n");
  t.write("xdg/git/ignore", "*.global\n");
  // The byte order mark must be dropped or the first pattern would not match, and the carriage
  // returns must go or build/ would lose its trailing slash.
  t.write("repo/.gitignore", "\xEF\xBB\xBF*.log\r\nbuild/\r\n");
  t.write("repo/sub/.gitignore", "!keep.log\n");
  for (const char* f : {"repo/sub/keep.log", "repo/sub/drop.log", "repo/sub/A.LOG", "repo/x.tmp", "repo/y.global",
                        "repo/build/out.o", "repo/plain.txt"})
    t.write(f, "");
  // A FIFO in place of a .gitignore must not stall the listing of build.
  ASSERT_EQ(::mkfifo((t.root() / "repo/build/.gitignore").c_str(), 0600), 0);
  auto listed = list_paths((t.root() / "repo").string(), {"", "sub", "build"}, std::nullopt);
  ASSERT_TRUE(listed);
  const auto& top = (*listed)[0];
  EXPECT_FALSE(find(top, ".git")->ignored);
  EXPECT_TRUE(find(top, "build")->ignored);
  EXPECT_TRUE(find(top, "x.tmp")->ignored);
  EXPECT_TRUE(find(top, "y.global")->ignored);
  EXPECT_FALSE(find(top, "plain.txt")->ignored);
  const auto& sub = (*listed)[1];
  // The nested file overrides the *.log rule of its parent directory for this one name.
  EXPECT_FALSE(find(sub, "keep.log")->ignored);
  EXPECT_TRUE(find(sub, "drop.log")->ignored);
  EXPECT_TRUE(find(sub, "A.LOG")->ignored);  // core.ignorecase
  // Nothing names out.o itself; it is ignored because its directory is.
  for (const auto& e : (*listed)[2].entries) EXPECT_TRUE(e.ignored) << e.name;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("GIT_CONFIG_GLOBAL");
}

TEST(ReadGitFile, RefusesLinksFifosAndOversizedFiles) {
  TempTree t;
  std::vector<std::string> logged;
  // Collects the log lines so that the end of the test can tell which refusals were reported.
  LogLine log = [&](std::string_view line) { logged.emplace_back(line); };
  const auto plain = t.write("plain", "x\n");
  std::filesystem::create_symlink(plain, t.root() / "link");
  ASSERT_EQ(::mkfifo((t.root() / "fifo").c_str(), 0600), 0);
  // One byte over the limit, the smallest size that has to be refused.
  const auto big = t.write("big", std::string(kMaxGitFile + 1, 'a'));
  EXPECT_EQ(read_git_file(plain, false, log), "x\n");
  // The second argument decides whether a link is followed: the same link is refused here and read
  // in the next check.
  EXPECT_FALSE(read_git_file(t.root() / "link", false, log));
  EXPECT_EQ(read_git_file(t.root() / "link", true, log), "x\n");
  EXPECT_FALSE(read_git_file(t.root() / "fifo", true, log));  // returns at once
  EXPECT_FALSE(read_git_file(t.root() / "missing", true, log));
  EXPECT_FALSE(read_git_file(big, true, log));
  // Only the oversized file leaves a line. The refused link, the FIFO and the missing file are
  // passed over silently.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[git] " + big.string() + ": over 1048576 bytes, not read");
}

}  // namespace
}  // namespace plaxon::files

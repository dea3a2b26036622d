/*
 * Checks fuzzy matching at two levels: the score of one query against one name, and the ranked
 * list drawn from a whole index. Scores are compared only with each other, so the weights may
 * change as long as the order holds. The ranking tests build an index in memory, so no directory
 * is read from disk.
 */
#include <gtest/gtest.h>

#include "files/fuzzy.hpp"

namespace plaxon::files {
namespace {

// Builds an index rooted at /p whose keys are absolute directories and whose values are bare file
// names. The expected results are relative to that root, so /p/src with main.rs comes back as
// src/main.rs.
std::shared_ptr<FileIndex> index_of(std::vector<std::pair<std::string, std::vector<std::string>>> dirs,
                                    bool complete = true) {
  auto index = std::make_shared<FileIndex>("/p");
  for (auto& [dir, names] : dirs) index->dirs[dir] = names;
  index->complete = complete;
  return index;
}

TEST(FuzzyScore, RequiresEveryCharacterInOrderAndPrefersBoundaries) {
  // All four letters occur in main.rs, but no a follows the i, so order alone rules it out.
  EXPECT_FALSE(fuzzy_score("mian", "main.rs"));
  EXPECT_FALSE(fuzzy_score("xyz", "main.rs"));
  EXPECT_TRUE(fuzzy_score("MAIN", "main.rs"));
  struct Better {
    std::string query, better, worse;
  };
  const std::vector<Better> cases = {
      {"main", "main.rs", "domain.rs"},  // prefix beats a run inside a word
      {"fb", "foo_bar", "fooxbar"},      // after a delimiter
      {"fB", "fooBar", "foobar"},        // a capital after a lower-case letter
      {"Main", "Main.rs", "main.rs"},    // matching case
      {"abc", "abc", "abcd"},            // exact match
      {"ab", "ab_x", "a_______b"},       // short gaps
  };
  for (const auto& c : cases)
    EXPECT_GT(*fuzzy_score(c.query, c.better), *fuzzy_score(c.query, c.worse))
        << c.query << ": " << c.better << " vs " << c.worse;
}

TEST(MatchFiles, RanksNameMatchesFirstThenShorterPaths) {
  auto index = index_of({{"/p", {"util.rs", "zz"}},
                         {"/p/a/b/c", {"util.rs"}},
                         {"/p/docs/domain", {"index.md"}},
                         {"/p/src", {"main.rs"}}});
  EXPECT_EQ(match_files("main", 10, *index).paths, (std::vector<std::string>{"src/main.rs", "docs/domain/index.md"}));
  EXPECT_EQ(match_files("util", 10, *index).paths, (std::vector<std::string>{"util.rs", "a/b/c/util.rs"}));
  // An empty query matches everything, which leaves path length to decide: 2, 7 and 11 characters.
  // The limit of 3 cuts off the two longer paths.
  EXPECT_EQ(match_files("", 3, *index).paths, (std::vector<std::string>{"zz", "util.rs", "src/main.rs"}));
  EXPECT_TRUE(match_files("main", 0, *index).paths.empty());
  EXPECT_EQ(match_files("main", 1, *index).paths.size(), 1u);
  EXPECT_EQ(match_files("main", 10, *index).coverage, 1.0f);
}

TEST(MatchFiles, ReportsCoverageOfAnIndexStillBeingBuilt) {
  auto index = index_of({{"/p", {"a"}}}, false);
  index->done = 1;
  index->queued = 3;
  // Coverage is done / (done + queued), here 1 / (1 + 3).
  EXPECT_FLOAT_EQ(match_files("a", 5, *index).coverage, 0.25f);
  index->done = 0;
  index->queued = 0;
  // With nothing done and nothing queued the quotient would be 0 / 0, so an incomplete index has
  // to answer 0 here.
  EXPECT_EQ(match_files("a", 5, *index).coverage, 0.0f);
}

}  // namespace
}  // namespace plaxon::files

/*
 * Checks the map that holds the last state reported by each program in a session and boils them
 * down to one aggregate. merge() takes every kind of input: a state for an id, a clear, or a
 * prompt start, which has no id. take_change() then tells whether the aggregate differs from the
 * one it last gave out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "session/status/program_status.hpp"

namespace plaxon::session::status {
namespace {

// The numbers are not in order of urgency: blocked beats error, then come working, done and idle.
// Taking the largest value would let error (4) hide blocked (3).
constexpr std::uint8_t idle = 0, working = 1, done = 2, blocked = 3, error = 4;

ProgramReport report(std::string id, std::uint8_t state) { return {std::move(id), state}; }

TEST(ProgramStatusMap, TheMostUrgentStateWins) {
  struct Case {
    std::vector<std::uint8_t> states;
    std::uint8_t aggregate;
  };
  const Case cases[] = {
      {{}, 255},
      {{idle, done}, done},
      {{working, error}, error},
      {{idle, blocked, error}, blocked},
      {{done, working}, working},
      {{idle}, idle},
  };
  for (const auto& c : cases) {
    ProgramStatusMap map;
    for (std::size_t i = 0; i < c.states.size(); ++i) map.merge(report("p" + std::to_string(i), c.states[i]));
    EXPECT_EQ(map.aggregate(), c.aggregate) << ::testing::PrintToString(c.states);
  }
}

TEST(ProgramStatusMap, ClearsRemoveAnIdAndItsChildrenOrEverything) {
  ProgramStatusMap map;
  // "a/b" is a child of "a" because of the slash; "ab" merely starts with the same letter and has
  // to survive the clear of "a".
  for (const char* id : {"a", "a/b", "ab"}) map.merge(report(id, working));
  map.merge(report("a", kProgramClear));
  EXPECT_FALSE(map.contains("a"));
  EXPECT_FALSE(map.contains("a/b"));
  EXPECT_TRUE(map.contains("ab"));
  map.merge(report("", kProgramClear));
  EXPECT_EQ(map.size(), 0u);
}

TEST(ProgramStatusMap, APromptStartKeepsOnlyDoneAndError) {
  ProgramStatusMap map;
  map.merge(report("w", working));
  map.merge(report("b", blocked));
  map.merge(report("d", done));
  map.merge(report("e", error));
  // A report without an id marks a prompt start. It drops working and blocked, and of the two left
  // error outranks done.
  map.merge(ProgramReport{std::nullopt, 0});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.aggregate(), error);
}

TEST(ProgramStatusMap, AFullMapEvictsTheOldestInsertion) {
  ProgramStatusMap map;
  // The order of insertion sets the age, so p0 starts as the oldest entry.
  for (std::size_t i = 0; i < kMaxPrograms; ++i) map.merge(report("p" + std::to_string(i), idle));
  map.merge(report("p0", idle));     // renewed: p1 is now the oldest
  map.merge(report("p5", working));  // known id: nothing evicted
  EXPECT_EQ(map.size(), kMaxPrograms);
  map.merge(report("new", idle));
  EXPECT_EQ(map.size(), kMaxPrograms);
  EXPECT_TRUE(map.contains("p0"));
  EXPECT_FALSE(map.contains("p1"));
}

TEST(ProgramStatusMap, ReportsEachAggregateOnceIncludingTheEmptyMap) {
  ProgramStatusMap map;
  // A new map counts as already reported, so its 255 is not a change.
  EXPECT_EQ(map.take_change(), std::nullopt);
  map.merge(report("a", working));
  EXPECT_EQ(map.take_change(), working);
  // An idle program does not alter the aggregate, which stays working, so there is nothing to
  // report.
  map.merge(report("b", idle));
  EXPECT_EQ(map.take_change(), std::nullopt);
  map.merge(report("", kProgramClear));
  EXPECT_EQ(map.take_change(), 255);
  EXPECT_EQ(map.take_change(), std::nullopt);
}

}  // namespace
}  // namespace plaxon::session::status

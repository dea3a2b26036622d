/*
 * Tests a queue kept in a circular buffer, mainly where its contents wrap past the end of the
 * storage. One test replays push and pop patterns on the queue and on a std::deque and compares
 * the two after each step. The other covers copying, moving, popping from the back and reuse after
 * clear.
 */
#include "base/ring_queue.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plaxon {
namespace {

// Pushes and pops in patterns that wrap the buffer, grow it while wrapped,
// and empty it, checked against std::deque after every step.
TEST(RingQueue, KeepsOrderAcrossWrapsGrowthAndEmptying) {
  struct Case {
    const char* name;
    std::vector<int> steps;  // > 0: push that many, < 0: pop that many from the front
  };
  // Each pattern ends empty. In the second, 2 - 1 + 1 + 1 + 4 leaves 7 items, which the final -7
  // drains.
  const Case cases[] = {
      {"fill then drain", {5, -5, 3, -3}},
      {"wrap then grow while wrapped", {2, -1, 1, 1, 4, -7}},
      {"grow past the kept size, then empty", {300, -300, 2, -1, 1, -2}},
      {"a long steady state", {3, -1, 1, -1, 1, -1, 1, -1, 9, -5, 6, -12}},
  };
  for (const auto& c : cases) {
    // unique_ptr cannot be copied, so growing the buffer has to move the items.
    RingQueue<std::unique_ptr<std::string>> ring;
    std::deque<std::string> model;
    int next = 0;
    for (const int step : c.steps) {
      // Only one of these two loops runs for a step, as the sign of step makes the other's bound
      // negative.
      for (int i = 0; i < step; ++i) {
        ring.push_back(std::make_unique<std::string>(std::to_string(next)));
        model.push_back(std::to_string(next++));
      }
      for (int i = 0; i < -step; ++i) {
        ASSERT_EQ(*ring.front(), model.front()) << c.name;
        ring.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size()) << c.name;
      std::vector<std::string> seen;
      for (const auto& item : ring) seen.push_back(*item);
      EXPECT_EQ(seen, std::vector<std::string>(model.begin(), model.end())) << c.name;
      if (!model.empty()) {
        EXPECT_EQ(*ring.back(), model.back()) << c.name;
      }
    }
  }
}

TEST(RingQueue, CopiesMovesAndPopsFromTheBack) {
  RingQueue<std::string> a;
  for (const char* s : {"x", "y", "z"}) a.push_back(s);
  a.pop_front();
  a.push_back("w");  // wrapped: y z w
  // Copied before the move, so the pop from moved below must leave the copy's "w" in place.
  RingQueue<std::string> copy = a;
  RingQueue<std::string> moved = std::move(a);
  EXPECT_TRUE(a.empty());
  moved.pop_back();
  EXPECT_EQ(std::vector<std::string>(moved.begin(), moved.end()), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(std::vector<std::string>(copy.begin(), copy.end()), (std::vector<std::string>{"y", "z", "w"}));
  EXPECT_EQ(copy[2], "w");
  copy.clear();
  EXPECT_TRUE(copy.empty());
  copy.push_back("again");
  EXPECT_EQ(copy.front(), "again");
}

}  // namespace
}  // namespace plaxon

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "session/lasting.hpp"

namespace plaxon::session {
namespace {

TEST(MakeLasting, RunsOnItsOwnThreadBeforeReturningAndPassesOnWhatItThrows) {
  std::thread::id ran_on;
  int runs = 0;
  make_lasting([&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_THROW(make_lasting([] { throw std::runtime_error("no"); }), std::runtime_error);
  // The same thread serves the next caller after a throw.
  std::thread::id again;
  make_lasting([&] { again = std::this_thread::get_id(); });
  EXPECT_EQ(again, ran_on);
  // A job that asks again has the inner one run in place, not wait for itself.
  std::thread::id inner;
  make_lasting([&] { make_lasting([&] { inner = std::this_thread::get_id(); }); });
  EXPECT_EQ(inner, ran_on);
}

TEST(MakeLasting, CallersFromManyThreadsEachGetTheirOwnRunInTurn) {
  std::atomic<int> inside{0}, most{0}, runs{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        make_lasting([&] {
          most = std::max(most.load(), ++inside);
          ++runs;
          --inside;
        });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(runs.load(), 400);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace plaxon::session

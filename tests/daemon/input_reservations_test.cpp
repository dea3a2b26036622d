// The daemon-wide bound on input that sends have waiting for programs.
#include "daemon/input_reservations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace plaxon::daemon {
namespace {

// Sends on several threads reserve at once, each having read what waits
// before any of them takes its bytes (the order in which a check followed
// by an add lets them all in): only as many as fit are taken.
TEST(InputReservations, ConcurrentReserversNeverTakeThemPastTheBound) {
  constexpr int kThreads = 8;
  constexpr std::size_t kLimit = 100, kBytes = 40;
  std::barrier all_read(kThreads);
  InputReservations reservations(kLimit, [&] {
    thread_local bool arrived = false;
    if (!std::exchange(arrived, true)) all_read.arrive_and_wait();
    return std::size_t{0};
  });
  std::vector<std::optional<InputReservations::Reservation>> taken(kThreads);
  std::vector<std::thread> senders;
  for (int i = 0; i < kThreads; ++i)
    senders.emplace_back([&, i] {
      if (auto r = reservations.reserve(kBytes)) taken[static_cast<std::size_t>(i)].emplace(std::move(*r));
    });
  for (auto& t : senders) t.join();
  // The first is taken when nothing waits, the second fits beside it.
  EXPECT_EQ(std::count_if(taken.begin(), taken.end(), [](const auto& r) { return r.has_value(); }), 2);
  EXPECT_EQ(reservations.reserved(), 2 * kBytes);
  taken.clear();
  EXPECT_EQ(reservations.reserved(), 0u);
}

// What the writers have still to write counts with the reservations; bytes
// handed to a writer leave the reservation; a send when nothing waits is
// taken whatever its size.
TEST(InputReservations, WritersBacklogsCountAndHandedBytesLeave) {
  std::size_t backlog = 0;
  InputReservations reservations(100, [&] { return backlog; });
  {
    auto alone = reservations.reserve(500);
    ASSERT_TRUE(alone);
    EXPECT_EQ(reservations.reserved(), 500u);
  }
  backlog = 70;
  auto refused = reservations.reserve(31);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 70u);
  auto fits = reservations.reserve(30);
  ASSERT_TRUE(fits);
  fits->handed(20);  // now in the writer's backlog
  backlog += 20;
  EXPECT_EQ(reservations.reserved(), 10u);
  EXPECT_FALSE(reservations.reserve(1));
}

}  // namespace
}  // namespace plaxon::daemon

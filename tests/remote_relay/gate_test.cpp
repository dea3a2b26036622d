#include "remote_relay/gate.hpp"

#include <gtest/gtest.h>

namespace plaxon::remote_relay {
namespace {

TEST(ConnectionGate, TokenChangeClosesAdmittedRelaysAndTurnsAwayLateOnes) {
  ConnectionGate gate;
  int closed_a = 0, closed_b = 0;
  const auto seen = gate.generation();
  const auto a = gate.enter(seen, [&] { ++closed_a; });
  ASSERT_TRUE(a);
  const auto accepted_before_change = gate.generation();

  gate.advance();
  EXPECT_EQ(closed_a, 1);
  // Accepted before the change, relaying after it: closed at once.
  EXPECT_FALSE(gate.enter(accepted_before_change, [&] { ++closed_b; }));
  // Accepted after the change: admitted, and a second change closes it alone.
  const auto b = gate.enter(gate.generation(), [&] { ++closed_b; });
  ASSERT_TRUE(b);
  gate.advance();
  EXPECT_EQ(closed_a, 1);
  EXPECT_EQ(closed_b, 1);
}

TEST(ConnectionGate, ARelayThatLeftIsNotClosedAndShutdownAdmitsNoMore) {
  ConnectionGate gate;
  int left = 0, stayed = 0;
  const auto a = gate.enter(0, [&] { ++left; });
  ASSERT_TRUE(gate.enter(0, [&] { ++stayed; }));
  gate.leave(*a);
  gate.close();
  EXPECT_EQ(left, 0);
  EXPECT_EQ(stayed, 1);
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter(gate.generation(), [] {}));
}

}  // namespace
}  // namespace plaxon::remote_relay

// The daemon-wide cap on large requests being decoded.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/decode_gate.hpp"

namespace plaxon::daemon {
namespace {

namespace asio = boost::asio;

TEST(DecodeGate, LargeRequestsQueueInArrivalOrderUntilTheirBytesFit) {
  asio::io_context io;
  auto gate = std::make_shared<DecodeGate>(100);
  std::vector<std::string> order;
  std::vector<std::optional<DecodeGate::Permit>> held(4);
  auto take = [&](int slot, std::size_t bytes, std::string name) -> asio::awaitable<void> {
    held[slot].emplace(co_await gate->acquire(bytes));
    order.push_back(std::move(name));
  };
  asio::co_spawn(io, take(0, 60, "a"), asio::detached);
  asio::co_spawn(io, take(1, 60, "b"), asio::detached);   // waits for a
  asio::co_spawn(io, take(2, 10, "c"), asio::detached);   // fits, but waits behind b
  asio::co_spawn(io, take(3, 500, "d"), asio::detached);  // more than the cap: the whole cap
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(gate->in_use(), 60u);

  held[0].reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  // b and c are granted together; which of them notices first is not fixed.
  std::sort(order.begin() + 1, order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(gate->in_use(), 70u);
  held[1].reset();
  held[2].reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(gate->in_use(), 100u);
  held[3].reset();
  EXPECT_EQ(gate->in_use(), 0u);
}

}  // namespace
}  // namespace plaxon::daemon

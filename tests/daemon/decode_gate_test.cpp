// The daemon-wide cap on large requests being decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "daemon/decode_gate.hpp"
#include "daemon/gated_frame.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::daemon {
namespace {

namespace asio = boost::asio;

TEST(DecodeGate, DecodingFramesQueueInArrivalOrderUntilTheirBytesFit) {
  asio::io_context io;
  auto gate = std::make_shared<ByteQueue>(100);
  std::vector<std::string> order;
  std::vector<std::optional<ByteQueue::Permit>> held(4);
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

// Runs `io` until `done` holds (false after 5 s).
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A frame alone grows as far as the room goes; once another waits, neither
// grows past its share. When every frame waits and none fits, the first
// waiter goes on past the capacity, alone, until it ends.
TEST(DecodeGate, WhileOthersWaitNoFrameGrowsPastItsShareAndAStuckGateLetsOneFrameFinish) {
  constexpr std::size_t kStep = DecodeGate::kStep;
  asio::io_context io;
  auto gate = std::make_shared<ReadRoom>(4 * kStep, kStep);
  using Growth = ReadRoom::Growth;
  auto a = gate->hold(), b = gate->hold(), c = gate->hold();  // a share of 1 step each
  std::vector<std::pair<char, Growth>> seen;
  auto grow = [&](ReadRoom::Hold& hold, std::size_t bytes, char name) -> asio::awaitable<void> {
    seen.emplace_back(name, co_await gate->grow(hold, bytes));
  };
  asio::co_spawn(io, grow(*a, 3 * kStep, 'a'), asio::detached);  // nobody waits: past its share
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 1; }));
  asio::co_spawn(io, grow(*b, 2 * kStep, 'b'), asio::detached);  // past its share, and does not fit
  asio::co_spawn(io, grow(*c, kStep, 'c'), asio::detached);      // within its share: fits
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], std::make_pair('c', Growth::waited));
  EXPECT_EQ(gate->in_use(), 4 * kStep);
  EXPECT_TRUE(gate->waiting());  // b, while a and c read on
  asio::co_spawn(io, grow(*a, 4 * kStep, 'a'), asio::detached);
  asio::co_spawn(io, grow(*c, 2 * kStep, 'c'), asio::detached);
  // Every frame waits now and none fits: b, the first waiter, goes on.
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[2], std::make_pair('b', Growth::waited));
  EXPECT_EQ(gate->in_use(), 6 * kStep);
  b.reset();  // it ends: still nobody fits, so a, the first waiter now, goes on
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 4; }));
  EXPECT_EQ(seen[3], std::make_pair('a', Growth::waited));
  EXPECT_EQ(gate->in_use(), 5 * kStep);
  a.reset();
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 5; }));
  EXPECT_EQ(seen[4], std::make_pair('c', Growth::waited));
  EXPECT_EQ(gate->in_use(), 2 * kStep);
  c.reset();
  EXPECT_EQ(gate->in_use(), 0u);
  EXPECT_FALSE(gate->waiting());
}

// A peer that announces a large frame and sends nothing more holds nothing
// others need: with two such peers waiting, a third peer's 1 MiB frame is
// read at once.
TEST(DecodeGate, PeersThatAnnounceLargeFramesAndSendNothingHoldNoneOfTheGate) {
  asio::io_context io;
  auto gate = std::make_shared<DecodeGate>();
  std::vector<std::pair<Socket, Socket>> peers;
  for (int i = 0; i < 3; ++i) {
    Socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    peers.emplace_back(std::move(ours), std::move(theirs));
  }
  auto send = [&](Socket& to, std::size_t length, std::size_t sent) {
    auto header = protocol::encode_frame_header(protocol::FrameKind::Data, length);
    ASSERT_TRUE(header);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(header->begin(), header->end());
    bytes->resize(bytes->size() + sent, 'x');
    asio::async_write(to, asio::buffer(*bytes), [bytes](auto, std::size_t) {});
  };
  constexpr std::size_t kAnnounced = 16 * 1024 * 1024, kSmall = 1024 * 1024;
  send(peers[0].second, kAnnounced, 0);
  send(peers[1].second, kAnnounced, 0);
  int idle_reads_ended = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          (void)co_await read_gated_frame(peers[i].first, gate);
          ++idle_reads_ended;
        },
        asio::detached);
  std::optional<std::size_t> small_read;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto frame = co_await read_gated_frame(peers[2].first, gate);
        if (!frame) ADD_FAILURE() << frame.error().to_string();
        if (frame && *frame)
          if (auto* data = (*frame)->get<protocol::Data>()) small_read = data->bytes.size();
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(100));  // both idle peers' headers are in
  send(peers[2].second, kSmall, kSmall);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!small_read && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(small_read, kSmall);
  EXPECT_EQ(idle_reads_ended, 0);
  EXPECT_EQ(gate->in_use(), 0u);
}

// A given-up event is told by the "ev" that writers put first; any other
// order, or too little of it in, tells nothing.
TEST(DecodeGate, AGivenUpEventIsToldByTheTagItBeginsWith) {
  struct Row {
    std::string_view json;
    std::optional<std::string> tag;
  };
  const Row rows[] = {
      {R"({"ev":"paste","text":"abc)", "paste"},
      {" { \"ev\" :\t\"answers\",\"answers\":", "answers"},
      {R"({"ev":"key")", "key"},
      {R"({"text":"x","ev":"paste"})", std::nullopt},
      {R"({"ev":"pas)", std::nullopt},
      {R"({"ev":"p\u0061ste"})", std::nullopt},
      {R"({"ev":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(row.json.data()), row.json.size());
    EXPECT_EQ(leading_event_tag(bytes), row.tag) << row.json;
  }
}

}  // namespace
}  // namespace plaxon::daemon

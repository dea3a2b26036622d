/*
 * Feeds the status pump from a broadcast that is filled and closed before the pump starts, then
 * reads what reached the registry's "status:" resource. Status and stall events come out as
 * numbered StatusChanged events, which go to live subscribers and into the ring for replay. The
 * pump does not create the resource, so a test that wants its changes kept must install a
 * subscriber before calling run.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.hpp"
#include "subscriptions/status_pump.hpp"

namespace plaxon::subscriptions {
namespace {

namespace asio = boost::asio;
using protocol::Event;
using protocol::event::StatusChanged;

Event status(std::string session, std::string word, bool turn_ended = false) {
  protocol::event::Status e;
  e.session = std::move(session);
  e.status = std::move(word);
  e.turn_ended = turn_ended;
  e.source = "hook";
  e.title = "t";
  e.tool = "ignored";
  return e;
}

class Pump : public ::testing::Test {
 protected:
  // Publishes the events, then runs the pump until the broadcast closes.
  void run(std::size_t capacity, const std::vector<Event>& events) {
    auto broadcast = async::Broadcast<Event>::make(capacity);
    // Subscribing comes before publishing so that the receiver gets the events. Nothing reads
    // until io.run(), so more events than the capacity make the receiver lag.
    auto rx = broadcast->subscribe(io.get_executor());
    for (const auto& e : events) broadcast->publish(e);
    // Closing does not discard what is still queued; the pump handles that first and then ends,
    // which lets io.run() return.
    broadcast->close();
    bool done = false;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          LogSink log_sink = [this](std::string_view l) { log.emplace_back(l); };
          auto pump = pump_status_resource(std::move(rx), registry, log_sink);
          co_await std::move(pump);
          done = true;
        },
        asio::detached);
    io.run();
    // io.run() also returns when it runs out of work, so the flag is what proves that the pump
    // finished.
    ASSERT_TRUE(done);
  }
  // Install itself puts the replay into the channel, so it can be read without running io again.
  std::vector<StatusChanged> subscribe_and_drain(std::optional<std::uint64_t> since) {
    auto [tx, rx] = async::make_channel<Event>(io.get_executor());
    EXPECT_TRUE(registry->install("status:", since, "c_late", tx));
    std::vector<StatusChanged> out;
    while (auto e = rx.try_receive()) out.push_back(*e->get_if<StatusChanged>());
    return out;
  }
  asio::io_context io;
  std::shared_ptr<ResourceRegistry> registry = std::make_shared<ResourceRegistry>();
  std::vector<std::string> log;
};

TEST_F(Pump, StatusAndStallEventsBecomeNumberedStatusChanges) {
  auto [tx, rx] = async::make_channel<Event>(io.get_executor());
  ASSERT_TRUE(registry->install("status:", std::nullopt, "c_1", tx));
  protocol::event::Stalled stall{"s2", 1300, 7};
  // Ready is skipped and uses up no number, so the stall becomes seq 3. It is reported as
  // "working" with its two figures, and without source or title.
  run(16, {status("s1", "working"), protocol::event::Ready{"s1"}, status("s1", "idle", true), stall});
  std::vector<StatusChanged> got;
  while (auto e = rx.try_receive()) got.push_back(*e->get_if<StatusChanged>());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[0].status, "working");
  EXPECT_EQ(got[0].source, "hook");
  EXPECT_FALSE(got[0].turn_ended);
  EXPECT_EQ(got[1].seq, 2u);
  EXPECT_TRUE(got[1].turn_ended);
  EXPECT_EQ(got[2].seq, 3u);
  EXPECT_EQ(got[2].session, "s2");
  EXPECT_EQ(got[2].status, "working");
  EXPECT_FALSE(got[2].source);
  EXPECT_FALSE(got[2].title);
  EXPECT_EQ(got[2].stalled_working_seconds, 1300u);
  EXPECT_EQ(got[2].stalled_transcript_lines_grown, 7u);
  EXPECT_EQ(
      protocol::event_to_json(got[2]),
      R"({"ev":"status_changed","resource":"status:","seq":3,"session":"s2","status":"working","stalled_working_seconds":1300,"stalled_transcript_lines_grown":7})");
}

TEST_F(Pump, WithoutTheStatusEntryChangesAreDropped) {
  run(16, {status("s1", "working")});
  EXPECT_FALSE(registry->find("status:"));
  // This install creates the entry only now, at number 0, so nothing is replayed.
  EXPECT_TRUE(subscribe_and_drain(0).empty());
}

TEST_F(Pump, RingKeepsTheLast256Changes) {
  auto [tx, rx] = async::make_channel<Event>(io.get_executor());
  ASSERT_TRUE(registry->install("status:", std::nullopt, "c_1", tx));
  std::vector<Event> events;
  for (int i = 1; i <= 257; ++i) events.push_back(status("s" + std::to_string(i), "working"));
  // The capacity of 512 holds all 257 events, so only the ring loses one: it keeps 2 to 257.
  run(512, events);
  auto replay = subscribe_and_drain(0);
  ASSERT_EQ(replay.size(), 0u);  // since 0 is older than the ring: a gap
  replay = subscribe_and_drain(1);
  ASSERT_EQ(replay.size(), 256u);
  EXPECT_EQ(replay.front().seq, 2u);
  EXPECT_EQ(replay.back().seq, 257u);
}

TEST_F(Pump, ALaggingReceiverLogsTheLossAndGoesOn) {
  auto [tx, rx] = async::make_channel<Event>(io.get_executor());
  ASSERT_TRUE(registry->install("status:", std::nullopt, "c_1", tx));
  std::vector<Event> events;
  for (int i = 0; i < 14; ++i) events.push_back(status("s", "working"));
  // With capacity 4 and 14 events the oldest 10 are lost, reported in a single log line, and the
  // last 4 are still published.
  run(4, events);
  EXPECT_EQ(log, std::vector<std::string>{"plaxond: status resource pump missed 10 event(s)"});
  int received = 0;
  while (rx.try_receive()) ++received;
  EXPECT_EQ(received, 4);
}

}  // namespace
}  // namespace plaxon::subscriptions

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <thread>

#include "async/broadcast.hpp"
#include "async/channel.hpp"
#include "async/doorbell.hpp"
#include "async/group_commit.hpp"
#include "async/lanes.hpp"

namespace plaxon::async {
namespace {

namespace asio = boost::asio;

template <class F>
void run_coroutine(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(done);
}

TEST(Channel, DeliversInOrderAndEndsWhenSendersAreGone) {
  asio::io_context io;
  std::vector<int> got;
  {
    auto [tx, rx] = make_channel<int>(io.get_executor());
    std::thread producer([tx = tx] {
      for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    tx.reset();
    run_coroutine(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      while (auto v = co_await rx.receive()) got.push_back(*v);
    });
    producer.join();
  }
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor());
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.is_open());
}

TEST(Channel, ASenderClosingEndsTheReceiverWhileOtherSendersLive) {
  // The receiver waits before the close; what was queued still arrives.
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor());
  const Sender<int> other = tx;
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        ended = true;
      },
      asio::detached);
  io.poll();
  ASSERT_FALSE(ended);
  tx.send(7);
  tx.close();
  EXPECT_FALSE(other.send(8));
  EXPECT_FALSE(other.is_open());
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Channel, OneShotReportsADroppedSender) {
  asio::io_context io;
  std::optional<std::optional<int>> answer;
  {
    auto [tx, rx] = OneShot<int>::make(io.get_executor());
    asio::post(io, [tx = std::move(tx)]() mutable { tx.reset(); });
    run_coroutine(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> { answer = co_await rx.receive(); });
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST(Channel, ClosingReleasesReplySlotsOfQueuedValues) {
  // A request queued on a mailbox whose owner has finished must not keep
  // its requester waiting while other senders of the mailbox live on.
  asio::io_context io;
  auto [mail_tx, mail_rx] = make_channel<Sender<int>>(io.get_executor());
  auto [reply_tx, reply_rx] = OneShot<int>::make(io.get_executor());
  ASSERT_TRUE(mail_tx.send(std::move(reply_tx)));
  mail_rx.close();
  std::optional<std::optional<int>> answer;
  run_coroutine(io,
                [&, rx = std::move(reply_rx)]() mutable -> asio::awaitable<void> { answer = co_await rx.receive(); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST(Channel, CloseAndDrainHandsBackWhatWasQueuedAndRefusesMore) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor());
  tx.send(1);
  tx.send(2);
  const auto left = rx.close_and_drain();
  EXPECT_EQ(std::vector<int>(left.begin(), left.end()), (std::vector<int>{1, 2}));
  EXPECT_FALSE(tx.send(3));
  EXPECT_TRUE(rx.close_and_drain().empty());
}

// A waiter on another strand of the same one-thread loop runs inside
// ring_here, and only later after ring.
TEST(Doorbell, RingHereRunsAWaiterOfTheSameLoopBeforeReturning) {
  asio::io_context io(1);
  Doorbell bell(asio::make_strand(io));
  int woken = 0;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        co_await bell.wait();
        ++woken;
        co_await bell.wait();
        ++woken;
      },
      asio::detached);
  std::vector<int> seen;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        bell.ring();
        seen.push_back(woken);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        seen.push_back(woken);
        bell.ring_here();
        seen.push_back(woken);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(Broadcast, ReceiversSeeValuesPublishedAfterSubscribing) {
  asio::io_context io;
  auto b = Broadcast<int>::make(4);
  b->publish(0);  // nobody listens: dropped
  auto r1 = b->subscribe(io.get_executor());
  b->publish(1);
  auto r2 = b->subscribe(io.get_executor());
  b->publish(2);
  b->close();
  std::vector<int> seen1, seen2;
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await r1.receive();
      if (std::holds_alternative<Closed>(item)) break;
      seen1.push_back(std::get<int>(item));
    }
    for (;;) {
      auto item = co_await r2.receive();
      if (std::holds_alternative<Closed>(item)) break;
      seen2.push_back(std::get<int>(item));
    }
  });
  EXPECT_EQ(seen1, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen2, (std::vector<int>{2}));
}

TEST(Broadcast, ASlowReceiverIsToldHowManyItMissed) {
  asio::io_context io;
  auto b = Broadcast<int>::make(3);
  auto r = b->subscribe(io.get_executor());
  for (int i = 0; i < 10; ++i) b->publish(i);
  auto first = r.try_receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Lagged>(*first));
  EXPECT_EQ(std::get<Lagged>(*first).missed, 7u);
  for (int expected : {7, 8, 9}) {
    auto item = r.try_receive();
    ASSERT_TRUE(item && std::holds_alternative<int>(*item));
    EXPECT_EQ(std::get<int>(*item), expected);
  }
  EXPECT_FALSE(r.try_receive());
}

// A value is let go once every receiver took it; a receiver that went away
// holds nothing back.
TEST(Broadcast, LetsGoOfAValueOnceEveryLiveReceiverTookIt) {
  asio::io_context io;
  auto b = Broadcast<std::shared_ptr<int>>::make(16);
  auto r1 = b->subscribe(io.get_executor());
  auto r2 = b->subscribe(io.get_executor());
  std::optional<Broadcast<std::shared_ptr<int>>::Receiver> gone(b->subscribe(io.get_executor()));
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  b->publish(std::move(value));
  gone.reset();
  ASSERT_TRUE(r1.try_receive());
  EXPECT_FALSE(watch.expired());  // r2 has not taken it yet
  ASSERT_TRUE(r2.try_receive());
  EXPECT_TRUE(watch.expired());
  b->publish(std::make_shared<int>(2));  // still delivered in order after the drop
  auto next = r1.try_receive();
  ASSERT_TRUE(next && std::holds_alternative<std::shared_ptr<int>>(*next));
  EXPECT_EQ(*std::get<std::shared_ptr<int>>(*next), 2);
  EXPECT_FALSE(r1.try_receive());
}

// A receiver that goes leaves nothing behind in the broadcast, whether it
// is destroyed or replaced, and the others still receive; a value only the
// gone receiver had not taken is let go with it.
TEST(Broadcast, AReceiverThatGoesLeavesNothingBehind) {
  asio::io_context io;
  auto b = Broadcast<std::shared_ptr<int>>::make(16);
  std::vector<Broadcast<std::shared_ptr<int>>::Receiver> many;
  for (int i = 0; i < 1000; ++i) many.push_back(b->subscribe(io.get_executor()));
  auto kept = b->subscribe(io.get_executor());
  auto lagging = b->subscribe(io.get_executor());
  EXPECT_EQ(b->receiver_count(), 1002u);
  for (std::size_t i = 0; i < many.size(); i += 2) many[i] = b->subscribe(io.get_executor());  // replaced
  EXPECT_EQ(b->receiver_count(), 1002u);
  many.clear();
  EXPECT_EQ(b->receiver_count(), 2u);

  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  b->publish(std::move(value));
  ASSERT_TRUE(kept.try_receive());
  EXPECT_FALSE(watch.expired());
  lagging = Broadcast<std::shared_ptr<int>>::Receiver();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(b->receiver_count(), 1u);
  b->publish(std::make_shared<int>(8));
  auto next = kept.try_receive();
  ASSERT_TRUE(next && std::holds_alternative<std::shared_ptr<int>>(*next));
  EXPECT_EQ(*std::get<std::shared_ptr<int>>(*next), 8);
}

// A receiver that names what it wants is not woken for anything else, and
// values it never wanted neither lag it nor stay kept for it.
TEST(Broadcast, AChoosyReceiverWakesOnlyForWhatItWants) {
  asio::io_context io;
  auto b = Broadcast<int>::make(3);
  auto even = b->subscribe(io.get_executor(), [](const int& v) { return v % 2 == 0; });
  auto all = b->subscribe(io.get_executor());
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await even.receive();
          if (std::holds_alternative<Closed>(item)) break;
          if (auto* lag = std::get_if<Lagged>(&item)) ADD_FAILURE() << "lagged by " << lag->missed;
          if (auto* v = std::get_if<int>(&item)) seen.push_back(*v);
        }
      },
      asio::detached);
  io.poll();
  for (int v : {1, 3, 5, 7, 9}) {
    b->publish(v);
    EXPECT_EQ(io.poll(), 0u) << "woken for " << v;
    while (all.try_receive()) {}
  }
  b->publish(4);
  io.poll();
  // Behind the receiver that takes everything, the refused ones are skipped.
  for (int v : {5, 6, 8}) b->publish(v);
  b->close();
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{4, 6, 8}));
}

TEST(Broadcast, WakesAWaitingReceiverFromAnotherThread) {
  asio::io_context io;
  auto b = Broadcast<int>::make(16);
  auto r = b->subscribe(io.get_executor());
  std::thread publisher([&] {
    for (int i = 0; i < 5; ++i) b->publish(i);
    b->close();
  });
  int sum = 0;
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await r.receive();
      if (std::holds_alternative<Closed>(item)) break;
      if (auto* v = std::get_if<int>(&item)) sum += *v;
    }
  });
  publisher.join();
  EXPECT_EQ(sum, 10);
}

// Before lanes run, everything stays on the caller's executor; after, the
// picks go round the lanes, each run by a thread of its own.
TEST(Lanes, FallbackUntilStartedThenRoundRobinOverThreadsOfTheirOwn) {
  asio::io_context io;
  EXPECT_TRUE(pick_lane(io.get_executor()) == io.get_executor());
  start_lanes(2);
  start_lanes(5);  // once per process
  auto first = pick_lane(io.get_executor());
  auto second = pick_lane(io.get_executor());
  auto third = pick_lane(io.get_executor());
  EXPECT_FALSE(first == io.get_executor());
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(first == third);
  std::promise<std::thread::id> on_first, on_second;
  asio::post(first, [&] { on_first.set_value(std::this_thread::get_id()); });
  asio::post(second, [&] { on_second.set_value(std::this_thread::get_id()); });
  auto a = on_first.get_future(), b = on_second.get_future();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto ta = a.get(), tb = b.get();
  EXPECT_NE(ta, tb);
  EXPECT_NE(ta, std::this_thread::get_id());
  // From a lane's own thread, this_lane_or_next keeps to that lane.
  std::promise<bool> kept;
  asio::post(second, [&] { kept.set_value(this_lane_or_next(io.get_executor()) == second); });
  auto k = kept.get_future();
  ASSERT_EQ(k.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(k.get());
  EXPECT_FALSE(this_lane_or_next(io.get_executor()) == io.get_executor());

  // A socket name taken on a lane leads back to that lane, and only there.
  EXPECT_FALSE(lane_socket_name().has_value());
  std::promise<std::optional<std::string>> named;
  asio::post(second, [&] { named.set_value(lane_socket_name()); });
  auto n = named.get_future();
  ASSERT_EQ(n.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto name = n.get();
  ASSERT_TRUE(name.has_value());
  const auto lane = lane_of_socket_name(*name);
  ASSERT_TRUE(lane.has_value());
  EXPECT_TRUE(*lane == second);
  std::string other_process = *name;
  other_process.replace(other_process.find('/') + 1, 1, "x");
  for (const std::string& foreign : {std::string(), std::string("plaxond"), other_process, name->substr(1)})
    EXPECT_FALSE(lane_of_socket_name(foreign).has_value()) << foreign;
}

// A round covers the requests made before it began: a change made while a
// round runs waits for the next one, which takes every such change at once.
TEST(GroupCommit, WaitersAreReleasedOnlyByARoundThatCoversThem) {
  std::mutex mutex;
  std::condition_variable changed;
  int state = 0;
  bool entered = false, released = false;
  std::vector<int> written;
  GroupCommit commits([&] {
    std::unique_lock lock(mutex);
    const int seen = state;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    written.push_back(seen);
  });
  auto change = [&](int value) {
    std::lock_guard lock(mutex);
    state = value;
  };
  change(1);
  const auto first = commits.request();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  change(2);
  const auto second = commits.request();
  change(3);
  const auto third = commits.request();
  std::vector<std::pair<std::uint64_t, std::size_t>> released_after;  // ticket, rounds written by then
  for (auto ticket : {first, second, third})
    commits.when_done(ticket, [&, ticket] { released_after.emplace_back(ticket, written.size()); });
  EXPECT_TRUE(released_after.empty());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  commits.flush();
  EXPECT_EQ(written, (std::vector<int>{1, 3}));
  using Released = std::vector<std::pair<std::uint64_t, std::size_t>>;
  EXPECT_EQ(released_after, (Released{{first, 1}, {second, 2}, {third, 2}}));

  // Covered already: answered at once, and the awaitable form returns.
  bool now = false;
  commits.when_done(third, [&] { now = true; });
  EXPECT_TRUE(now);
  asio::io_context io;
  run_coroutine(io, [&]() -> asio::awaitable<void> { co_await commits.done(third); });
}

// The writer stays for the next round: a request made while it still calls
// the waiters of the last one, from another thread or from a waiter itself,
// is written without any further request.
TEST(GroupCommit, RoundsAskedWhileWaitersRunAreWritten) {
  std::atomic<int> state = 0;
  std::vector<int> written;  // touched by the writer only, read after flush()
  std::promise<void> waiting;
  std::shared_future<void> waiter_in = waiting.get_future().share();
  GroupCommit commits([&] {
    if (written.empty()) waiter_in.wait();  // else the waiter would run here, on the test's thread
    written.push_back(state.load());
  });
  std::promise<void> in_waiter, asked;
  std::promise<std::uint64_t> from_waiter;
  state = 1;
  const auto first = commits.request();
  commits.when_done(first, [&] {
    in_waiter.set_value();
    asked.get_future().wait();
  });
  waiting.set_value();
  ASSERT_EQ(in_waiter.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  state = 2;
  const auto second = commits.request();
  std::promise<void> second_done;
  commits.when_done(second, [&] {
    state = 3;
    const auto third = commits.request();
    commits.when_done(third, [&, third] { from_waiter.set_value(third); });
    second_done.set_value();
  });
  asked.set_value();
  auto third = from_waiter.get_future();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(third.get(), second + 1);
  commits.flush();
  EXPECT_EQ(written, (std::vector<int>{1, 2, 3}));
}

// What a round settles (the disk) comes after its waiters are told and
// before the next round is written; flush() waits for it too.
TEST(GroupCommit, SettlingFollowsTheWaitersAndPrecedesTheNextRound) {
  std::mutex mutex;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  };
  std::promise<void> waiting, told, settle_may_end;
  std::shared_future<void> waiter_in = waiting.get_future().share();
  std::shared_future<void> may_end = settle_may_end.get_future().share();
  int written = 0, settled = 0;
  GroupCommit commits(
      [&] {
        if (written++ == 0) waiter_in.wait();  // the first round's waiter is in before it ends
        note("write");
      },
      [&] {
        note("settle");
        if (settled++ == 0) may_end.wait();
      });
  commits.when_done(commits.request(), [&] {
    note("told");
    told.set_value();
  });
  waiting.set_value();
  // Settling the first round waits here: the waiter was told before it.
  ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  commits.when_done(commits.request(), [&] { note("told again"); });
  settle_may_end.set_value();
  commits.flush();
  EXPECT_EQ(log, (std::vector<std::string>{"write", "told", "settle", "write", "told again", "settle"}));
}

// flush() and the destructor return only once every round asked for is
// written and its waiters called, while other threads keep asking; a request
// after a flush is served; rounds never overlap.
TEST(GroupCommit, FlushAndDestructionWaitForEveryRoundWhileOthersAsk) {
  constexpr int kThreads = 4, kRequests = 300;
  std::atomic<int> writing = 0, overlaps = 0, rounds = 0, released = 0, early = 0;
  auto commits = std::make_unique<GroupCommit>([&] {
    if (writing.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    writing.fetch_sub(1);
    rounds.fetch_add(1);
  });
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t)
    askers.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        const int before = rounds.load();
        const auto ticket = commits->request();
        commits->when_done(ticket, [&, before] {
          if (rounds.load() <= before) early.fetch_add(1);
          released.fetch_add(1);
        });
      }
    });
  std::thread flusher([&] {
    for (int i = 0; i < 50; ++i) {
      const auto asked = commits->last_ticket();
      commits->flush();
      bool covered = false;
      commits->when_done(asked, [&] { covered = true; });
      EXPECT_TRUE(covered);
    }
  });
  for (auto& asker : askers) asker.join();
  flusher.join();
  commits->flush();
  EXPECT_EQ(released.load(), kThreads * kRequests);

  // Destroyed with a round asked: written and released before it is gone.
  const int written_before = rounds.load();
  bool last_released = false;
  commits->when_done(commits->request(), [&] { last_released = true; });
  commits.reset();
  EXPECT_TRUE(last_released);
  EXPECT_EQ(rounds.load(), written_before + 1);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(early.load(), 0);
}

}  // namespace
}  // namespace plaxon::async

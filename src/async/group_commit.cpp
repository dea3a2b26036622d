#include "async/group_commit.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.hpp"

namespace plaxon::async {

namespace asio = boost::asio;

GroupCommit::GroupCommit(std::function<void()> write) : write_(std::move(write)) {}

GroupCommit::~GroupCommit() { flush(); }

std::uint64_t GroupCommit::request() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = ++asked_;
  if (running_) return ticket;
  running_ = true;
  // The previous writer has already left its loop; joining it is quick.
  if (writer_.joinable()) writer_.join();
  writer_ = std::thread([this] { run(); });
  return ticket;
}

std::uint64_t GroupCommit::last_ticket() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void GroupCommit::when_done(std::uint64_t ticket, std::move_only_function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (ticket > finished_) {
      waiters_.push_back(Waiter{ticket, std::move(done)});
      return;
    }
  }
  done();
}

asio::awaitable<void> GroupCommit::done(std::uint64_t ticket) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = OneShot<bool>::make(executor);
  when_done(ticket, [tx = std::move(tx)]() mutable { tx.send(true); });
  co_await rx.receive();
}

// The writer thread: a round covers the tickets handed out before the state
// is read, so a change whose ticket it covers is in what it writes.
void GroupCommit::run() {
  for (;;) {
    std::uint64_t covers = 0;
    {
      std::lock_guard lock(mutex_);
      if (finished_ == asked_) {
        running_ = false;
        idle_.notify_all();
        return;
      }
      covers = asked_;
    }
    write_();
    std::vector<Waiter> due;
    {
      std::lock_guard lock(mutex_);
      finished_ = covers;
      auto later =
          std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket <= covers; });
      due.assign(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(later));
      waiters_.erase(waiters_.begin(), later);
    }
    for (auto& waiter : due) waiter.done();
  }
}

void GroupCommit::flush() {
  std::thread finished;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !running_; });
    finished = std::move(writer_);
  }
  if (finished.joinable()) finished.join();
}

}  // namespace plaxon::async

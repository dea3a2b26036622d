#include "async/group_commit.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.hpp"
#include "base/thread_start.hpp"

namespace plaxon::async {

namespace asio = boost::asio;

GroupCommit::GroupCommit(std::function<void()> write, std::function<void()> settle)
    : write_(std::move(write)), settle_(std::move(settle)) {}

GroupCommit::~GroupCommit() { flush(); }

std::uint64_t GroupCommit::request() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = ++asked_;
  if (alive_) {
    wake_.notify_one();
    return ticket;
  }
  // A writer that was stopped has already left its loop; joining it is quick.
  if (writer_.joinable()) writer_.join();
  auto writer = start_thread([this] { run(); });
  if (!writer) {
    // No writer to cover the ticket: it was never given, and no wait for
    // the last ticket waits for it (the next request's round writes it).
    --asked_;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            writer.error().to_string());
  }
  writer_ = std::move(*writer);
  alive_ = true;  // the writer waits for the lock before it looks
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
// is read, so a change whose ticket it covers is in what it writes. It waits
// for the next request between rounds and leaves only when nothing is asked
// and a flush waits for it.
void GroupCommit::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return finished_ != asked_ || flushing_ > 0; });
    if (finished_ == asked_) {
      alive_ = false;
      idle_.notify_all();
      return;
    }
    const std::uint64_t covers = asked_;
    lock.unlock();
    write_();
    lock.lock();
    finished_ = covers;
    auto later =
        std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket <= covers; });
    std::vector<Waiter> due(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(later));
    waiters_.erase(waiters_.begin(), later);
    lock.unlock();
    for (auto& waiter : due) waiter.done();
    due.clear();  // what the waiters hold goes before the next wait
    if (settle_) settle_();
    lock.lock();
  }
}

void GroupCommit::flush() {
  std::thread left;
  {
    std::unique_lock lock(mutex_);
    ++flushing_;
    wake_.notify_one();
    idle_.wait(lock, [&] { return !alive_; });
    --flushing_;
    left = std::move(writer_);
  }
  if (left.joinable()) left.join();
}

}  // namespace plaxon::async

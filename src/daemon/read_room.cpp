#include "daemon/read_room.hpp"

#include <algorithm>

#include "daemon/memory_return.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

ReadRoom::Hold::~Hold() { room_->drop(*this); }

std::size_t ReadRoom::Hold::bytes() const {
  std::lock_guard lock(room_->mutex_);
  return bytes_;
}

std::unique_ptr<ReadRoom::Hold> ReadRoom::hold() {
  std::unique_ptr<Hold> hold(new Hold(shared_from_this()));
  std::lock_guard lock(mutex_);
  ++frames_;
  return hold;
}

asio::awaitable<ReadRoom::Growth> ReadRoom::grow(Hold& hold, std::size_t bytes) {
  const auto executor = co_await asio::this_coro::executor;
  Waiters::Entry waiter;
  {
    std::lock_guard lock(mutex_);
    if (bytes <= hold.bytes_) co_return Growth::at_once;
    if (&hold == rescue_ || (waiters_.empty() && used_ + (bytes - hold.bytes_) <= capacity_)) {
      used_ += bytes - hold.bytes_;
      hold.bytes_ = bytes;
      co_return Growth::at_once;
    }
    waiter = waiters_.push(Want{&hold, bytes}, executor);
    grant_locked();
  }
  co_await Waiters::granted(waiter, mutex_);
  co_return Growth::waited;
}

std::size_t ReadRoom::share_locked() const {
  const std::size_t share = capacity_ / std::max<std::size_t>(frames_, 1) / step_ * step_;
  return std::max(share, step_);
}

void ReadRoom::give_locked(Waiters::Waiter& waiter) {
  used_ += waiter.want.bytes - waiter.want.hold->bytes_;
  waiter.want.hold->bytes_ = waiter.want.bytes;
  Waiters::grant(waiter);
}

// In order, each waiter within its share that fits; when none within a
// share is left waiting, also those past it that fit. When every frame
// waits and none fits, none could ever go on: the first waiter finishes
// past the capacity.
void ReadRoom::grant_locked() {
  auto& waiting = waiters_.entries();
  const std::size_t share = share_locked();
  bool granted = false;
  for (const bool past_share : {false, true}) {
    bool within_waits = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      Waiters::Waiter& w = **it;
      const bool within = w.want.bytes <= share || waiting.size() == 1;
      if ((within || past_share) && used_ + (w.want.bytes - w.want.hold->bytes_) <= capacity_) {
        give_locked(w);
        granted = true;
        it = waiting.erase(it);
        continue;
      }
      within_waits = within_waits || within;
      ++it;
    }
    if (within_waits) break;
  }
  if (!granted && !rescue_ && !waiting.empty() && waiting.size() == frames_) {
    rescue_ = waiting.front()->want.hold;
    give_locked(*waiting.front());
    waiting.pop_front();
  }
}

void ReadRoom::drop(Hold& hold) {
  std::lock_guard lock(mutex_);
  // A reader ended while it waited (its frame was given up, its connection went).
  std::erase_if(waiters_.entries(), [&](const Waiters::Entry& w) { return w->want.hold == &hold; });
  note_freed(hold.bytes_);
  used_ -= std::min(hold.bytes_, used_);
  hold.bytes_ = 0;
  if (rescue_ == &hold) rescue_ = nullptr;
  --frames_;
  grant_locked();
}

std::size_t ReadRoom::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool ReadRoom::waiting() const {
  std::lock_guard lock(mutex_);
  return !waiters_.empty();
}

}  // namespace plaxon::daemon

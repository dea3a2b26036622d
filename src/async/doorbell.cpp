#include "async/doorbell.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plaxon::async {

namespace asio = boost::asio;
// The handler of a coroutine waiting with use_awaitable.
using Waiter = asio::detail::awaitable_handler<asio::any_io_executor, boost::system::error_code>;

std::optional<Waiter> take(std::optional<Waiter>& from) {
  std::optional<Waiter> out;
  if (from) {
    out.emplace(std::move(*from));
    from.reset();
  }
  return out;
}

// A flag and at most one parked waiter, under a mutex: no buffer is kept,
// so a bell costs a few words until someone waits on it.
struct Doorbell::Impl {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex) {}

  /// Completes a waiter taken from `waiter`, never inside the caller: posted
  /// to the doorbell's executor (kept busy by `work` while it waited), then
  /// run on the waiter's own.
  static void complete(Waiter h, asio::any_io_executor work, boost::system::error_code ec) {
    auto to = work;
    asio::post(to, [h = std::move(h), work = std::move(work), ec]() mutable { resume(std::move(h), work, ec); });
  }

  /// Runs a taken waiter on its own executor: in place when the calling
  /// thread is running that executor, else queued there.
  static void resume(Waiter h, const asio::any_io_executor& work, boost::system::error_code ec) {
    auto ex = asio::get_associated_executor(h, work);
    asio::dispatch(ex, [h = std::move(h), work, ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();  // on the waiter's own thread
      std::move(h)(ec);
    });
  }

  /// The parked waiter and the work that kept its executor busy, taken;
  /// none (the ring is kept for the next wait) when nobody waits.
  std::optional<std::pair<Waiter, asio::any_io_executor>> take_rung() {
    std::lock_guard lock(mutex);
    if (!waiter) {
      rung = true;
      return std::nullopt;
    }
    Waiter h = std::move(*take(waiter));
    return std::pair(std::move(h), std::move(work));
  }

  asio::any_io_executor executor;
  std::mutex mutex;
  bool rung = false;
  std::optional<Waiter> waiter;
  asio::any_io_executor work;  // tracked while a waiter is parked
};

Doorbell::Doorbell(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

Doorbell::~Doorbell() {
  std::unique_lock lock(impl_->mutex);
  std::optional<Waiter> h = take(impl_->waiter);
  asio::any_io_executor work = std::move(impl_->work);
  lock.unlock();
  if (!h) return;
  Impl::complete(std::move(*h), std::move(work), asio::error::operation_aborted);
}

void Doorbell::ring() {
  if (auto rung = impl_->take_rung()) Impl::complete(std::move(rung->first), std::move(rung->second), {});
}

void Doorbell::ring_here() {
  if (auto rung = impl_->take_rung()) Impl::resume(std::move(rung->first), rung->second, {});
}

asio::awaitable<void> Doorbell::wait() {
  Impl* impl = impl_.get();
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [impl](Waiter h) {
        auto work = asio::prefer(impl->executor, asio::execution::outstanding_work.tracked);
        std::unique_lock lock(impl->mutex);
        if (impl->rung) {  // a ring came first
          impl->rung = false;
          lock.unlock();
          Impl::complete(std::move(h), std::move(work), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected())
          slot.assign([impl](asio::cancellation_type) {
            std::unique_lock guard(impl->mutex);
            std::optional<Waiter> parked = take(impl->waiter);
            asio::any_io_executor held = std::move(impl->work);
            guard.unlock();
            if (parked) Impl::complete(std::move(*parked), std::move(held), asio::error::operation_aborted);
          });
        impl->waiter.emplace(std::move(h));
        impl->work = std::move(work);
      },
      asio::use_awaitable);
}

const asio::any_io_executor& Doorbell::executor() const { return impl_->executor; }

}  // namespace plaxon::async

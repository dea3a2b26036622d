#include "async/doorbell.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plaxon::async {

struct Doorbell::Impl {
  explicit Impl(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Doorbell::Doorbell(const boost::asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() { impl_->channel.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> Doorbell::wait() { co_await impl_->channel.async_receive(boost::asio::use_awaitable); }

const boost::asio::any_io_executor& Doorbell::executor() const { return impl_->channel.get_executor(); }

}  // namespace plaxon::async

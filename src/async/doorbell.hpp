// A wake-up signal for one waiting coroutine that any thread may ring. A ring
// while nobody waits is remembered (once), so a waiter that checks its
// condition, then waits, never misses a ring made in between.
//
// The channel behind it lives in doorbell.cpp, so the many sources that
// include channel.hpp do not compile Asio's experimental channels.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace plaxon::async {

class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& executor);
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring();
  /// As ring(), but a waiter whose executor may run it on the calling
  /// thread right now (the same single-threaded loop) runs before this
  /// returns. The caller must hold no lock the waiter may take.
  void ring_here();

  boost::asio::awaitable<void> wait();

  const boost::asio::any_io_executor& executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plaxon::async

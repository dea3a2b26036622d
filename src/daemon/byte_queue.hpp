// Bytes taken first come, first served: a request waits until it fits behind
// every earlier one. The daemon takes the value bytes of large requests
// being decoded from one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "daemon/wait_queue.hpp"

namespace plaxon::daemon {

class ByteQueue : public std::enable_shared_from_this<ByteQueue> {
 public:
  explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}

  /// Held bytes; released when destroyed.
  class Permit {
   public:
    Permit(std::shared_ptr<ByteQueue> queue, std::size_t bytes) : queue_(std::move(queue)), bytes_(bytes) {}
    Permit(Permit&& other) noexcept : queue_(std::move(other.queue_)), bytes_(other.bytes_) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (queue_) queue_->release(bytes_);
    }

   private:
    std::shared_ptr<ByteQueue> queue_;
    std::size_t bytes_;
  };

  /// Takes `bytes` (at most the capacity) once they fit behind every earlier
  /// waiter.
  boost::asio::awaitable<Permit> acquire(std::size_t bytes);
  std::size_t in_use() const;

 private:
  void release(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  WaitQueue<std::size_t> waiters_;  // the bytes each wants
};

}  // namespace plaxon::daemon

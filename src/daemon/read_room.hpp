// The room that large frames being read hold together, daemon-wide. A frame
// holds what has arrived of its payload and a step ahead, so a peer that
// announces a frame and sends little holds little. While others wait for
// room, no frame grows past its fair share (the capacity over the frames
// being read), and the room goes first to those within their share. When
// every frame being read waits and none fits, the first of them finishes
// past the capacity (one such frame at a time), so reading never stops.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "daemon/wait_queue.hpp"

namespace plaxon::daemon {

class ReadRoom : public std::enable_shared_from_this<ReadRoom> {
 public:
  /// `step`: the unit of the fair share, which is never less than one step.
  ReadRoom(std::size_t capacity, std::size_t step) : capacity_(capacity), step_(step) {}

  /// One frame's room: it grows as the payload arrives; all of it is given
  /// back when the hold is destroyed.
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    std::size_t bytes() const;

   private:
    friend class ReadRoom;
    explicit Hold(std::shared_ptr<ReadRoom> room) : room_(std::move(room)) {}
    std::shared_ptr<ReadRoom> room_;
    std::size_t bytes_ = 0;  // under the room's mutex
  };

  /// A frame starts to arrive: a hold of nothing, counted among the frames
  /// that share the room.
  std::unique_ptr<Hold> hold();
  enum class Growth { at_once, waited };
  /// Grows `hold` to `bytes`: at once when nobody waits and it fits,
  /// otherwise in turn.
  boost::asio::awaitable<Growth> grow(Hold& hold, std::size_t bytes);

  std::size_t in_use() const;
  /// Whether a frame waits for room.
  bool waiting() const;

 private:
  struct Want {
    Hold* hold;
    std::size_t bytes;
  };
  using Waiters = WaitQueue<Want>;
  void grant_locked();
  void give_locked(Waiters::Waiter& waiter);
  std::size_t share_locked() const;
  void drop(Hold& hold);

  const std::size_t capacity_, step_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t frames_ = 0;  // holds alive
  Hold* rescue_ = nullptr;  // the one frame let past the capacity
  Waiters waiters_;
};

}  // namespace plaxon::daemon

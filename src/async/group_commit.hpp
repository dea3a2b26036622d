// Coalesced writes of a piece of state, with group commit. Whoever changes
// the state asks for a write and gets a ticket; a writer thread, started on
// the first request and kept until flush() or destruction, writes the state
// as it then is once per round, so changes made while a round runs share the
// next one. A round covers every ticket asked for before it began; whoever
// must not acknowledge a change before it is written waits for its ticket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace plaxon::async {

class GroupCommit {
 public:
  /// `write` writes the state as it is when called (and reports its own
  /// failures); it runs on the writer thread, one round at a time. `settle`,
  /// when given, runs after the round's waiters are told and before the
  /// next round: for what the waiters need not wait for, such as the disk.
  explicit GroupCommit(std::function<void()> write, std::function<void()> settle = {});
  /// Waits for the rounds asked for and stops the writer thread.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  /// Asks for a round (call it after changing the state); returns its ticket.
  /// A writer thread that cannot start throws its std::system_error.
  std::uint64_t request();
  /// The last ticket handed out (0 before any).
  std::uint64_t last_ticket() const;
  /// Calls `done` once a round covering `ticket` has finished: at once, on
  /// this thread, when one has; else on the writer thread after that round.
  void when_done(std::uint64_t ticket, std::move_only_function<void()> done);
  /// Returns once a round covering `ticket` has finished.
  boost::asio::awaitable<void> done(std::uint64_t ticket);
  /// Blocks until every round asked for has finished, then stops the writer
  /// thread; a later request starts another. Not called from a waiter.
  void flush();

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::move_only_function<void()> done;
  };
  void run();

  std::function<void()> write_;
  std::function<void()> settle_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // to the writer: a round is asked, or a flush waits
  std::condition_variable idle_;  // to flush(): the writer has left
  std::uint64_t asked_ = 0;       // last ticket handed out
  std::uint64_t finished_ = 0;    // every ticket up to this one is written
  bool alive_ = false;            // the writer is in its loop
  int flushing_ = 0;              // flush() calls waiting: the writer leaves once idle
  std::vector<Waiter> waiters_;
  // A writer that has left its loop is joined by whoever starts the next
  // one or by flush(), so no thread touches the object after it is gone.
  std::thread writer_;
};

}  // namespace plaxon::async

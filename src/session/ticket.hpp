// A command whose asker may stop waiting for its answer: the session carries
// it out only while the asker still waits, and the asker stops waiting only
// while the session has not taken it, so a command answered too late is
// never carried out for someone who was told it failed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/race.hpp"

namespace plaxon::session {

class Ticket {
 public:
  /// The session's side: true when the asker still waits (the command is
  /// then carried out), false when it gave up (the command is dropped).
  bool take() { return settle(kTaken); }
  /// The asker's side: true when the session had not taken the command,
  /// which it now never carries out.
  bool give_up() { return settle(kGivenUp); }

 private:
  static constexpr int kWaiting = 0, kTaken = 1, kGivenUp = 2;
  bool settle(int to) {
    int waiting = kWaiting;
    return state_.compare_exchange_strong(waiting, to, std::memory_order_acq_rel);
  }
  std::atomic<int> state_{kWaiting};
};

/// True when a command with `ticket` (none: it always runs) is to be carried out.
inline bool taken(const std::shared_ptr<Ticket>& ticket) { return !ticket || ticket->take(); }

/// The answer to a command sent with a ticket: `value` when it came, none
/// when the command was dropped unanswered (`late` false) or when the
/// limit passed before the session took it (`late`).
template <class T>
struct TicketAnswer {
  std::optional<T> value;
  bool late = false;
};

/// Waits at most `limit` for the session to take the command; once taken,
/// its answer follows at once.
template <class T>
boost::asio::awaitable<TicketAnswer<T>> answer_within(async::Receiver<T>& answer, Ticket& ticket,
                                                      std::chrono::milliseconds limit) {
  if (!answer.ready_now() && !co_await async::race(limit, answer.ready()) && ticket.give_up())
    co_return TicketAnswer<T>{std::nullopt, true};
  auto value = co_await answer.receive();
  co_return TicketAnswer<T>{std::move(value), false};
}

}  // namespace plaxon::session

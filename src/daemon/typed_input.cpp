/*
 * Hands an attached client's input to its session and tells the client what could not be
 * delivered. pass() tries the live path first and offers refused bytes to the handoff. follow()
 * reads the output bound for the client to keep the writer flags that pass() consults. pass() also
 * counts bytes taken while the backlog is full; held_back() and room_to_read() use that count to
 * decide when the source must wait.
 */
#include "daemon/typed_input.hpp"

#include <sys/epoll.h>

#include <atomic>
#include <optional>

#include <chrono>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "async/doorbell.hpp"
#include "async/race.hpp"
#include "proc/fd.hpp"
#include "pty/writer.hpp"
#include "session/carry.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

TypedInput::TypedInput(asio::any_io_executor executor, session::SessionHandle session, std::string client_id,
                       std::shared_ptr<pty::InputRoom> room, OutboundSender errors, bool writer)
    : executor_(std::move(executor)),
      session_(std::move(session)),
      me_(std::move(client_id)),
      room_(std::move(room)),
      errors_(std::move(errors)),
      writer_(writer) {}

void TypedInput::pass(std::vector<std::uint8_t> bytes, bool claim) {
  if (bytes.empty()) return;
  // claim_pending_ keeps a run of keys from sending one claim each; follow() clears it once the
  // outcome is seen.
  if (claim && !writer_ && !claim_pending_) {
    claim_pending_ = true;
    // The writer event tells how it went.
    auto [reply, ignored] = async::OneShot<bool>::make(executor_);
    session::apply_session_command(session_, session::command::ClaimWriter{me_, std::move(reply)});
  }
  // One pass below the hold starts the count afresh. With an `ahead` of 4096, a 3000-byte pass at
  // the hold still leaves reading allowed; a second makes 6000 and held_back() turns true.
  if (room_ && room_->full())
    past_hold_ += bytes.size();
  else
    past_hold_ = 0;
  // Taken before this chunk is added: with 100 bytes passed earlier and 20 refused now, the
  // message names 20 bytes after the first 100. Refused bytes stay counted in passed_.
  const std::uint64_t after = passed_;
  passed_ += bytes.size();
  // Refused, the bytes come back: the session is being carried, and the
  // handoff takes them by the same rule as live input.
  session::command::Input input{me_, std::move(bytes)};
  if (session::apply_session_input(session_, input)) return;
  switch (session::carry_input(session_, me_, input.bytes)) {
    case session::CarriedInput::Taken::taken:
      return;
    case session::CarriedInput::Taken::not_writer:
      errors_.send(protocol::make_error_reply(std::nullopt, protocol::ErrorCode::not_writer,
                                              std::string(session::kNotWriter), false));
      return;
    case session::CarriedInput::Taken::refused:
      errors_.send(protocol::make_error_reply(std::nullopt, protocol::ErrorCode::busy,
                                              refused_input_message(after, input.bytes.size()), true));
      return;
  }
}

bool TypedInput::carried_away() const {
  if (!session_.end) return false;
  std::lock_guard lock(session_.end->mutex);
  return session_.end->handed_off;
}

std::string refused_input_message(std::uint64_t after, std::uint64_t count) {
  return fmt::format(
      "this session is being handed to a new daemon: {} bytes of this attachment's input, after its "
      "first {}, were not delivered — reattach and send them again",
      count, after);
}

std::string refused_event_message(std::uint64_t n) {
  return fmt::format(
      "this session is being handed to a new daemon: input event {} of this attachment (counting "
      "from 1) was not delivered — reattach and send it again",
      n);
}

std::string given_up_event_message(std::uint64_t n, std::string_view stalled, std::uint64_t length) {
  return fmt::format(
      "input event {} of this attachment (counting from 1) {}; {} of {} bytes were not delivered — send it again", n,
      stalled, length, length);
}

void TypedInput::follow(const session::SessionOutput& item) {
  if (auto* event = std::get_if<session::output::Event>(&item)) {
    if (auto* changed = event->event.get_if<protocol::event::WriterChanged>()) {
      writer_ = changed->writer && *changed->writer == me_;
      claim_pending_ = false;
    }
  } else if (auto* message = std::get_if<session::output::Message>(&item)) {
    // Any error ends the pending claim, so a refused one does not block the next.
    if (message->message.is<protocol::control::Error>()) claim_pending_ = false;
  }
}

bool TypedInput::held_back(std::size_t ahead) const { return room_ && room_->full() && past_hold_ >= ahead; }

asio::awaitable<void> TypedInput::room_to_read(std::size_t ahead, std::function<bool()> gone, int hang_up) {
  if (!held_back(ahead)) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<async::Doorbell>(executor);
  // The flag tells room apart from the hang-up, which rings the same bell. Both are shared because
  // the callbacks may outlive this coroutine.
  auto room = std::make_shared<std::atomic<bool>>(false);
  room_->when_room([bell, room] {
    room->store(true);
    bell->ring();
  });
  // The peer's hang-up rings too: an epoll set that holds only it.
  std::optional<asio::posix::stream_descriptor> hung_up;
  if (hang_up >= 0) {
    proc::UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event event{};
    // Unread input on the socket does not wake this set.
    event.events = EPOLLRDHUP;
    if (watch && ::epoll_ctl(watch.get(), EPOLL_CTL_ADD, hang_up, &event) == 0) {
      // The descriptor takes over the epoll fd and closes it when the coroutine ends. Without it,
      // the 250 ms look at gone() still ends the wait.
      hung_up.emplace(executor, watch.release());
      hung_up->async_wait(asio::posix::descriptor_base::wait_read, [bell](boost::system::error_code ec) {
        if (!ec) bell->ring();
      });
    }
  }
  while (!gone() && !room->load()) co_await async::race(std::chrono::milliseconds(250), bell->wait());
  // Grants a further `ahead` bytes before the next wait, even if the backlog fills again at once.
  past_hold_ = 0;
}

}  // namespace plaxon::daemon

// The connection task: the hello (written straight to the socket), then
// control mode (reader, event pump and writer tasks around one inbox), then
// the clean-up. The attachment is attachment.cpp; the dispatcher
// dispatcher.cpp.
#include "daemon/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/broadcast.hpp"
#include "async/lanes.hpp"
#include "async/race.hpp"
#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "base/shortage.hpp"
#include "daemon/attachment.hpp"
#include "daemon/connection_state.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/express.hpp"
#include "daemon/gated_frame.hpp"
#include "daemon/handoff_out.hpp"
#include "daemon/memory_return.hpp"
#include "daemon/tty.hpp"
#include "daemon/typed_input.hpp"
#include "daemon/version.hpp"
#include "daemon/workspace_requests.hpp"
#include "log/log.hpp"
#include "protocol/frame_io.hpp"
#include "pty/writer.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
using protocol::Control;
using protocol::ErrorCode;

HelloDecision negotiate_hello(const protocol::control::Hello& hello) {
  if (hello.proto < 1 || hello.min_proto > 1) return {};
  // Only what this daemon serves is granted; the rules between capabilities
  // then apply to that.
  std::vector<std::string> served;
  for (const auto& cap : hello.caps)
    if (std::find(kServedCapabilities.begin(), kServedCapabilities.end(), cap) != kServedCapabilities.end())
      served.push_back(cap);
  return {true, protocol::grant_capabilities(std::span<const std::string>(served))};
}

std::optional<std::string_view> host_only_frame_message(const protocol::Frame& frame) {
  if (frame.is<protocol::Snapshot>()) return "snapshot frames are host-to-client only";
  if (frame.is<protocol::History>()) return "history frames are host-to-client only";
  if (frame.is<protocol::GridDiff>()) return "grid-diff frames are host-to-client only";
  if (frame.is<protocol::FileChunk>()) return "file frames are host-to-client only";
  return std::nullopt;
}

std::string unknown_op_message(const protocol::UnknownOp& unknown) {
  if (unknown.too_large) return fmt::format("{} request {}", unknown.tagged.op, *unknown.too_large);
  return fmt::format("unknown op: {}", unknown.tagged.op);
}

asio::awaitable<std::optional<InboxItem>> Connection::next() { co_return co_await inbox.receive(); }

namespace {

// The client hung up: what it wrote before is all in the socket's buffer,
// so reading it to the end is bounded.
bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Polls while paused: the writer gives bytes back from another task, and a
// paused connection is rare enough that a short timer costs nothing. A
// client that hung up is read on at once: the end of what it sent ends
// the attachment, which lets go of its terminal without showing the rest.
asio::awaitable<void> wait_for_room(std::shared_ptr<session::OutboundBudget> budget, async::Sender<InboxItem> inbox,
                                    int fd) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kStalledClientLimit;
  async::ShortageWait shortage("a connection's wait for room");
  for (;;) {
    try {
      while (budget->full() && !peer_hung_up(fd)) {
        if (!inbox.is_open()) co_return;
        if (std::chrono::steady_clock::now() >= deadline) {
          inbox.send(ClientStalled{});
          co_return;
        }
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      inbox.send(ReadingResumed{});
      co_return;
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

}  // namespace

void Connection::read_next_frame() {
  if (!budget->full()) {
    read_next->ring();
    return;
  }
  asio::co_spawn(socket->get_executor(), wait_for_room(budget, inbox_sender, socket->native_handle()),
                 async::LogShortage{"a connection's wait for room"});
}

void Connection::drop_stalled() {
  log::print("plaxond: dropping client {}: more than {} MiB unread for {} s\n", client.client_id,
             session::OutboundBudget::kLimitMiB, kStalledClientLimit.count());
  budget->dropped.store(true);
}

void Connection::queue_error(std::optional<std::uint64_t> re, ErrorCode code, std::string message, bool retryable) {
  queue.send(protocol::make_error_reply(re, code, std::move(message), retryable));
}

void Connection::end_with_error(std::string message, ErrorCode code) {
  queue_error(std::nullopt, code, std::move(message));
  queue.queue().close();
  ending->fire();
}

std::uint64_t EndSignal::watch(std::function<void()> on_end) {
  std::unique_lock lock(mutex_);
  if (fired_) {
    lock.unlock();
    on_end();
    return 0;
  }
  watchers_.emplace(++next_, std::move(on_end));
  return next_;
}

void EndSignal::forget(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  watchers_.erase(number);
}

void EndSignal::fire() {
  std::map<std::uint64_t, std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    watchers.swap(watchers_);
  }
  for (auto& [number, on_end] : watchers) on_end();
}

namespace {

std::string home_text() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool subscribed(const std::set<std::string, std::less<>>& filter, const protocol::Event& event) {
  if (event.is<protocol::event::Status>() || event.is<protocol::event::Stalled>()) return filter.contains("status");
  if (event.is<protocol::event::WriterChanged>() || event.is<protocol::event::SessionExited>() ||
      event.is<protocol::event::Roster>())
    return filter.contains("roster");
  return false;
}

bool forwarded(const Connection& c, const protocol::Event& event) {
  return c.client.granted("events") && subscribed(*c.event_filter, event);
}

// Reads one frame at a time; the next only after the connection has handled
// the last one.
asio::awaitable<void> frame_reader(std::shared_ptr<Socket> socket, async::Sender<InboxItem> inbox,
                                   std::shared_ptr<async::Doorbell> read_next, std::shared_ptr<DecodeGate> gate,
                                   std::shared_ptr<ReadStash> stash, std::shared_ptr<InputFastPath> fast,
                                   std::shared_ptr<session::OutboundBudget> budget) {
  bool told_hung_up = false;
  async::ShortageWait shortage("a connection's reader");
  for (;;) {
    try {
      for (;;) {
        // The program's input backlog is full: nothing more is read from the
        // client until it is down to the resume mark (the client stops reading
        // its terminal meanwhile), or until the client hangs up.
        if (auto input = fast->input()) {
          co_await input->room_to_read(
              0,
              [&] {
                if (!inbox.is_open()) return true;
                if (!peer_hung_up(socket->native_handle())) return false;
                if (!told_hung_up) told_hung_up = inbox.send(ClientHungUp{});
                return true;
              },
              socket->native_handle());
          if (!inbox.is_open()) co_return;
        }
        // A frame there is no memory (or decoding thread) for ends the
        // connection with words that say so: where its bytes end is lost.
        Result<std::optional<protocol::Frame>> frame = std::optional<protocol::Frame>();
        std::exception_ptr fault;
        try {
          frame = co_await read_gated_frame(*socket, gate, stash.get());
        } catch (...) {
          fault = std::current_exception();
        }
        if (fault) {
          std::optional<std::string> text = shortage_text(fault);
          if (!text) std::rethrow_exception(fault);
          frame = fail("the request could not be read: {}", *text);
        }
        if (frame && *frame && (!budget->full() || peer_hung_up(socket->native_handle())))
          if (auto* data = (*frame)->get<protocol::Data>(); data && fast->take(*data)) continue;
        // A frame given up for load is answered; the connection reads on.
        const bool last = frame ? !*frame : !given_up_for_load(frame.error());
        if (!inbox.send(FrameArrived{std::move(frame)}) || last) co_return;
        co_await read_next->wait();
        if (!inbox.is_open()) co_return;  // the connection ended with the frame unread
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

// Only what the client subscribed to goes on (each roster event carries a
// session's whole record; an attached client subscribes to none).
asio::awaitable<void> event_pump(session::EventBroadcast::Receiver events, async::Sender<InboxItem> inbox,
                                 std::shared_ptr<const std::set<std::string, std::less<>>> filter) {
  async::ShortageWait shortage("a connection's event pump");
  for (;;) {
    try {
      for (;;) {
        // Woken by an event, or by the connection's end (it rings the bell), so
        // a closed connection does not keep its pump until the next event.
        auto ready = events.try_receive();
        if (!ready) {
          if (!inbox.is_open()) co_return;
          co_await events.bell()->wait();
          continue;
        }
        auto item = std::move(*ready);
        if (std::holds_alternative<async::Closed>(item)) {
          inbox.send(EventsClosed{});
          co_return;
        }
        auto* event = std::get_if<protocol::Event>(&item);
        if (!event) {
          if (!inbox.is_open()) co_return;
          continue;
        }
        if (!subscribed(*filter, *event)) {
          if (!inbox.is_open()) co_return;
          continue;
        }
        if (!inbox.send(DaemonEvent{std::move(*event)})) co_return;
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

// Passes the events of the client's resource subscriptions to the inbox
// until every sender is gone.
asio::awaitable<void> resource_pump(async::Receiver<protocol::Event> events, async::Sender<InboxItem> inbox) {
  async::ShortageWait shortage("a connection's resource pump");
  for (;;) {
    try {
      for (;;) {
        auto event = co_await events.receive();
        if (!event) co_return;
        if (!inbox.send(ResourceEvent{std::move(*event)})) co_return;
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

asio::awaitable<void> run_writer(std::shared_ptr<Socket> socket, OutboundReceiver queue,
                                 std::shared_ptr<session::OutboundBudget> budget,
                                 std::shared_ptr<SocketExpress> express, std::shared_ptr<TtyLink> tty,
                                 async::Sender<bool> done) {
  auto writing =
      connection_writer(std::move(socket), std::move(queue), std::move(budget), std::move(express), std::move(tty));
  co_await std::move(writing);
  done.reset();
}

// Handles one frame in control mode; false ends the connection.
asio::awaitable<std::optional<DispatchOutcome>> control_frame(Connection& c,
                                                              Result<std::optional<protocol::Frame>> read) {
  using Outcome = std::optional<DispatchOutcome>;
  if (!read && given_up_for_load(read.error())) {
    c.queue_error(std::nullopt, ErrorCode::busy, read.error().message(), true);
    co_return DispatchOutcome{};
  }
  if (!read) {
    c.end_with_error(read.error().to_string());
    co_return Outcome{};
  }
  if (!*read) co_return Outcome{};
  protocol::Frame& frame = **read;
  if (auto* control = frame.get<Control>()) {
    Control request = std::move(*control);
    auto dispatched = dispatch_control(std::move(request), c);
    co_return co_await std::move(dispatched);
  }
  if (auto* unknown = frame.get<protocol::UnknownOp>()) {
    c.queue_error(unknown->tagged.seq, ErrorCode::proto_error, unknown_op_message(*unknown));
    co_return DispatchOutcome{};
  }
  if (frame.is<protocol::Data>() || frame.is<protocol::Viewport>()) {
    c.end_with_error("terminal frame received before attach");
    co_return Outcome{};
  }
  if (frame.is<protocol::Event>()) co_return DispatchOutcome{};
  if (auto message = host_only_frame_message(frame)) {
    c.end_with_error(std::string(*message));
    co_return Outcome{};
  }
  if (auto* chunk = frame.get<protocol::UploadChunk>()) {
    auto handled = handle_upload_chunk(*chunk, c);
    if (!co_await std::move(handled)) co_return Outcome{};
    co_return DispatchOutcome{};
  }
  co_return Outcome{};
}

asio::awaitable<Status> control_mode(Connection& c, std::optional<Control> first) {
  if (first) {
    auto dispatched = dispatch_control(std::move(*first), c);
    auto outcome = co_await std::move(dispatched);
    if (outcome.kind == DispatchOutcome::Kind::Close) co_return Status();
    if (outcome.kind == DispatchOutcome::Kind::Attach) {
      auto attached = run_attachment(c, std::move(*outcome.plan));
      co_return co_await std::move(attached);
    }
  }
  for (;;) {
    auto item = co_await c.next();
    if (!item) co_return Status();
    if (std::holds_alternative<EventsClosed>(*item)) co_return Status();
    if (std::holds_alternative<ReadingResumed>(*item)) {
      c.read_next_frame();
      continue;
    }
    if (std::holds_alternative<ClientStalled>(*item)) {
      c.drop_stalled();
      co_return Status();
    }
    if (auto* event = std::get_if<DaemonEvent>(&*item)) {
      // A client that does not read loses events, as a lagging receiver does.
      if (forwarded(c, event->event) && !c.budget->full()) c.queue.send(std::move(event->event));
      continue;
    }
    if (auto* event = std::get_if<ResourceEvent>(&*item)) {
      c.queue.send(std::move(event->event));
      continue;
    }
    if (auto* done = std::get_if<InputDone>(&*item)) {
      send_input_reply(c, std::move(*done));
      continue;
    }
    auto* arrived = std::get_if<FrameArrived>(&*item);
    if (!arrived) continue;
    auto handled = control_frame(c, std::move(arrived->frame));
    auto outcome = co_await std::move(handled);
    if (!outcome || outcome->kind == DispatchOutcome::Kind::Close) co_return Status();
    if (outcome->kind == DispatchOutcome::Kind::Attach) {
      auto attached = run_attachment(c, std::move(*outcome->plan));
      co_return co_await std::move(attached);
    }
    c.read_next_frame();
  }
}

// The hello step; none when the connection ends here.
asio::awaitable<Result<std::optional<std::optional<Control>>>> opening(Connection& c) {
  using R = Result<std::optional<std::optional<Control>>>;
  auto read = co_await read_gated_frame(*c.socket, c.daemon.decode_gate, c.stash.get());
  // A first frame given up for load is answered; the next one is the first.
  while (!read && given_up_for_load(read.error())) {
    auto reply = protocol::make_error_reply(std::nullopt, ErrorCode::busy, read.error().message(), true);
    auto written = co_await protocol::write_control_frame(*c.socket, reply);
    if (!written) co_return R(std::unexpected(std::move(written.error())));
    read = co_await read_gated_frame(*c.socket, c.daemon.decode_gate, c.stash.get());
  }
  if (!read) {
    auto reply = protocol::make_error_reply(std::nullopt, ErrorCode::proto_error, read.error().to_string(), false);
    auto written = co_await protocol::write_control_frame(*c.socket, reply);
    if (!written) co_return R(std::unexpected(std::move(written.error())));
    co_return R(std::nullopt);
  }
  if (!*read) co_return R(std::nullopt);
  auto* control = (*read)->get<Control>();
  if (!control) {
    auto reply =
        protocol::make_error_reply(std::nullopt, ErrorCode::proto_error, "expected a control frame first", false);
    auto written = co_await protocol::write_control_frame(*c.socket, reply);
    if (!written) co_return R(std::unexpected(std::move(written.error())));
    co_return R(std::nullopt);
  }
  auto* hello = control->get_if<protocol::control::Hello>();
  if (!hello) co_return R(std::optional<Control>(std::move(*control)));

  const HelloDecision decision = negotiate_hello(*hello);
  if (!decision.accepted) {
    protocol::control::HelloErr refusal;
    refusal.code = ErrorCode::incompatible;
    refusal.supported = {1};
    auto written = co_await protocol::write_control_frame(*c.socket, Control(refusal));
    if (!written) co_return R(std::unexpected(std::move(written.error())));
    co_return R(std::nullopt);
  }
  protocol::control::HelloOk ok;
  ok.proto = 1;
  ok.caps = decision.caps;
  ok.host_id = c.daemon.host_id;
  ok.host = host_description();
  ok.client_id = c.client.client_id;
  ok.version = std::string(kProductVersion);
  ok.home = home_text();
  ok.handoff_failed = handoff_failure();
  auto written = co_await protocol::write_control_frame(*c.socket, Control(ok));
  if (!written) co_return R(std::unexpected(std::move(written.error())));
  c.client.caps.insert(decision.caps.begin(), decision.caps.end());
  c.client.hello_seen = true;
  co_return R(std::optional<Control>());
}

namespace {

// The connection's end for want of memory, told to the client when there is
// room for that.
Status end_for_shortage(Connection& c, const std::exception_ptr& fault) {
  async::log_ended("a connection", fault);
  try {
    const std::string text = shortage_text(fault).value_or("out of memory");
    c.end_with_error(fmt::format("the connection ended: {}", text), ErrorCode::internal);
    return fail("the connection ended: {}", text);
  } catch (const std::bad_alloc&) {
    c.queue.queue().close();
    c.ending->fire();
    return Status();
  }
}

}  // namespace

asio::awaitable<Status> handle_connection(std::shared_ptr<Socket> socket, DaemonContext daemon) {
  auto executor = co_await asio::this_coro::executor;
  Connection c;
  c.socket = socket;
  c.daemon = std::move(daemon);
  c.client.client_id = fmt::format("c_{}", c.daemon.client_counter->fetch_add(1));
  // An in-process relay hands its client's bytes over without the socket.
  auto relay = remote_relay::direct_stream_of_peer(socket->native_handle());
  if (relay) c.stash->take_input(relay->input(), executor);
  struct InputEnd {
    ReadStash& stash;
    ~InputEnd() { stash.end_input(); }
  } input_end{*c.stash};

  auto opened = co_await opening(c);
  if (!opened) co_return Status(std::unexpected(std::move(opened.error())));
  if (!*opened) co_return Status();
  std::optional<Control> first = std::move(**opened);

  // Control mode: the writer, the reader and the event pump.
  auto [queue_tx, queue_rx] = async::make_channel<OutboundItem>(executor);
  c.budget = std::make_shared<session::OutboundBudget>();
  c.express = std::make_shared<SocketExpress>(socket->native_handle(), relay);
  c.queue = OutboundSender(std::move(queue_tx), c.budget, c.express);
  // On a lane (one thread) the terminal's reads and writes skip the strand.
  c.tty = std::make_shared<TtyLink>(async::lanes_running() ? socket->get_executor() : executor);
  auto [writer_done_tx, writer_done] = async::OneShot<bool>::make(executor);
  asio::co_spawn(executor,
                 run_writer(socket, std::move(queue_rx), c.budget, c.express, c.tty, std::move(writer_done_tx)),
                 async::LogShortage{"a connection's writer"});

  auto [inbox_tx, inbox_rx] = async::make_channel<InboxItem>(executor);
  c.inbox = std::move(inbox_rx);
  c.read_next = std::make_shared<async::Doorbell>(executor);
  auto events = c.daemon.services.events->subscribe(executor);
  const std::shared_ptr<async::Doorbell> events_bell = events.bell();
  asio::co_spawn(executor, event_pump(std::move(events), inbox_tx, c.event_filter),
                 async::LogShortage{"a connection's event pump"});
  asio::co_spawn(executor,
                 frame_reader(socket, inbox_tx, c.read_next, c.daemon.decode_gate, c.stash, c.fast_input, c.budget),
                 async::LogShortage{"a connection's reader"});
  auto [resource_tx, resource_rx] = async::make_channel<protocol::Event>(executor);
  c.resource_events = std::move(resource_tx);
  asio::co_spawn(executor, resource_pump(std::move(resource_rx), inbox_tx),
                 async::LogShortage{"a connection's resource pump"});
  c.inbox_sender = std::move(inbox_tx);

  // A shortage the requests' own refusals did not meet ends the connection
  // in words.
  Status result;
  std::exception_ptr fault;
  try {
    auto controlled = control_mode(c, std::move(first));
    result = co_await std::move(controlled);
  } catch (...) {
    fault = std::current_exception();
    if (!is_shortage(fault)) throw;
  }
  if (fault) result = end_for_shortage(c, fault);

  // Clean-up: let go of our queue; the writer drains what is queued unless
  // the client was dropped as too slow.
  if (c.daemon.resources) c.daemon.resources->remove_client(c.client.client_id);
  c.resource_events.reset();
  c.inbox_sender.reset();
  c.inbox.close();
  events_bell->ring();
  c.read_next->ring();   // a reader parked after a frame nobody took ends
  c.stash->end_input();  // as does one waiting for the relay's bytes
  c.stash->fds.clear();  // descriptors that came with requests left unread
  c.queue.reset();
  if (c.budget->dropped.load()) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  co_await writer_done.receive();
  boost::system::error_code ignored;
  socket->close(ignored);
  const std::size_t cached = c.cache.bytes();
  c.cache = ReplyCache();
  note_freed(cached);
  co_return result;
}

}  // namespace

asio::awaitable<void> connection_task(std::shared_ptr<Socket> socket, DaemonContext daemon) {
  const auto executor = socket->get_executor();
  connection_opened();
  auto handled = handle_connection(std::move(socket), std::move(daemon));
  auto result = co_await std::move(handled);
  connection_closed(executor);
  if (!result) log::print("plaxond: connection error: {}\n", result.error().to_string());
}

}  // namespace plaxon::daemon

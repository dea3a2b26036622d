#include "daemon/writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <new>
#include <span>
#include <system_error>

#include "async/task_end.hpp"
#include "base/shortage.hpp"
#include "daemon/express.hpp"
#include "daemon/tty.hpp"
#include "protocol/control.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::daemon {

namespace {

using protocol::FrameKind;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What a non-blocking send left of the two parts goes out the waiting way.
boost::asio::awaitable<Status> write_parts(Socket& socket, std::span<const std::uint8_t> first,
                                           std::span<const std::uint8_t> second) {
  const long n = send_now(socket.native_handle(), first, second);
  if (n < 0) co_return Status(std::unexpected(Error::io(std::error_code(errno, std::system_category()))));
  auto taken = static_cast<std::size_t>(n);
  const std::size_t from_first = std::min(taken, first.size());
  first = first.subspan(from_first);
  second = second.subspan(std::min(taken - from_first, second.size()));
  if (first.empty() && second.empty()) co_return Status();
  const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(first.data(), first.size()),
                                                         boost::asio::buffer(second.data(), second.size())};
  auto [ec, written] =
      co_await boost::asio::async_write(socket, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Status(std::unexpected(Error::io(ec)));
  if (written != first.size() + second.size())
    co_return Status(std::unexpected(Error::io(make_error_code(protocol::FrameErrc::WriteZero))));
  co_return Status();
}

boost::asio::awaitable<Status> write_bytes(Socket& socket, FrameKind kind, std::span<const std::uint8_t> payload) {
  auto header = protocol::encode_frame_header(kind, payload.size());
  if (!header) co_return Status(std::unexpected(std::move(header.error())));
  co_return co_await write_parts(socket, *header, payload);
}

boost::asio::awaitable<Status> write_data(Socket& socket, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return co_await write_bytes(socket, FrameKind::Data, {});
  for (std::size_t at = 0; at < bytes.size(); at += protocol::kMaxDataFrame) {
    const std::size_t n = std::min(protocol::kMaxDataFrame, bytes.size() - at);
    auto written = co_await write_bytes(socket, FrameKind::Data, bytes.subspan(at, n));
    if (!written) co_return written;
  }
  co_return Status();
}

boost::asio::awaitable<Status> write_stream(Socket& socket, const session::Chunk& chunk) {
  co_return co_await write_data(socket,
                                chunk ? std::span<const std::uint8_t>(*chunk) : std::span<const std::uint8_t>());
}

boost::asio::awaitable<Status> write_item(Socket& socket, OutboundItem& item) {
  if (auto* control = std::get_if<protocol::Control>(&item))
    co_return co_await protocol::write_control_frame(socket, *control);
  if (auto* event = std::get_if<protocol::Event>(&item)) {
    const std::string json = protocol::event_to_json(*event);
    co_return co_await write_bytes(socket, FrameKind::Event,
                                   std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  }
  if (auto* stream = std::get_if<session::output::StreamBytes>(&item))
    co_return co_await write_stream(socket, stream->bytes);
  if (auto* snapshot = std::get_if<session::output::Snapshot>(&item)) {
    auto payload = protocol::encode_snapshot_payload(snapshot->snapshot);
    if (!payload) co_return Status(std::unexpected(std::move(payload.error())));
    co_return co_await write_bytes(socket, FrameKind::Snapshot, *payload);
  }
  if (auto* history = std::get_if<session::output::History>(&item)) {
    if (!history->payload) co_return Status();
    if (history->payload->size() > protocol::kMaxDataFrame)
      co_return Status(fail("history payload too large: {} > {}", history->payload->size(), protocol::kMaxDataFrame));
    co_return co_await write_bytes(socket, FrameKind::History, *history->payload);
  }
  if (auto* diff = std::get_if<session::output::GridDiff>(&item)) {
    if (!diff->payload) co_return Status();
    co_return co_await write_bytes(socket, FrameKind::GridDiff, *diff->payload);
  }
  if (auto* chunk = std::get_if<protocol::FileChunk>(&item)) {
    const auto payload = protocol::encode_file_chunk(chunk->seq, chunk->offset, chunk->last, chunk->data);
    co_return co_await write_bytes(socket, FrameKind::FileChunk, payload);
  }
  if (auto* encoded = std::get_if<EncodedFrame>(&item))
    co_return co_await write_bytes(
        socket, encoded->event ? FrameKind::Event : FrameKind::Control,
        std::span(reinterpret_cast<const std::uint8_t*>(encoded->json.data()), encoded->json.size()));
  if (auto* raw = std::get_if<RawBytes>(&item)) co_return co_await write_parts(socket, raw->bytes, {});
  if (auto* flush = std::get_if<FlushMarker>(&item)) flush->done.send(true);
  co_return Status();
}

// Where an item for the user's terminal goes while the client hands its
// terminal over: none when it goes to the socket as usual.
std::optional<std::span<const std::uint8_t>> tty_bytes(const OutboundItem& item) {
  static const std::vector<std::uint8_t> empty;
  if (auto* stream = std::get_if<session::output::StreamBytes>(&item))
    return stream->bytes ? std::span(*stream->bytes) : std::span(empty);
  if (auto* snapshot = std::get_if<session::output::Snapshot>(&item))
    if (snapshot->snapshot.vt) return std::span(*snapshot->snapshot.vt);
  if (auto* raw = std::get_if<RawBytes>(&item); raw && raw->tty) return std::span(raw->bytes);
  return std::nullopt;
}

// Terminal output relayed to the client in data frames, and a drain notice
// when none is out.
boost::asio::awaitable<Status> relay(Socket& socket, TtyLink& tty, SocketExpress& express,
                                     std::span<const std::uint8_t> bytes) {
  tty.track(bytes);
  auto written = co_await write_data(socket, bytes);
  if (!written) co_return written;
  if (const auto mark = express.ask_drain())
    co_return co_await protocol::write_control_frame(socket, drain_notice(*mark));
  co_return Status();
}

// Terminal output while the terminal is expected, open or let go of; false
// when the item still goes to the socket. What a direct write left goes to
// the terminal (nothing is relayed before it is written).
boost::asio::awaitable<bool> to_tty(Socket& socket, TtyLink& tty, SocketExpress* express, const OutboundItem& item,
                                    Status& written) {
  if (tty.state() == TtyLink::State::unused) co_return false;
  const auto bytes = tty_bytes(item);
  if (!bytes) co_return false;
  co_await tty.settled();
  switch (tty.state()) {
    case TtyLink::State::open:
      // Program output may start relaying; a screen follows relayed output
      // the same way, so as not to overtake it.
      if (express && !bytes->empty() &&
          express->relay(bytes->size(), std::holds_alternative<session::output::StreamBytes>(item))) {
        written = co_await relay(socket, tty, *express, *bytes);
        co_return true;
      }
      co_await tty.write_all(*bytes);  // a failed terminal is closed; the attachment ends by its input
      co_return true;
    case TtyLink::State::closed:
      co_return true;  // nobody shows it any more
    default:
      co_return false;
  }
}

// The words a connection ends in when its writer met a shortage, if there is
// room for them (a frame it was writing may have been cut short).
boost::asio::awaitable<void> tell_writer_shortage(Socket& socket, const std::exception_ptr& fault) {
  async::log_ended("a connection's writer", fault);
  try {
    const std::string text = "the connection ended: " + shortage_text(fault).value_or("out of memory");
    auto writing = protocol::write_control_frame(
        socket, protocol::make_error_reply(std::nullopt, protocol::ErrorCode::internal, text, false));
    co_await std::move(writing);
  } catch (const std::bad_alloc&) {}
}

}  // namespace

boost::asio::awaitable<void> connection_writer(std::shared_ptr<Socket> socket, OutboundReceiver queue,
                                               std::shared_ptr<session::OutboundBudget> budget,
                                               std::shared_ptr<SocketExpress> express, std::shared_ptr<TtyLink> tty) {
  for (;;) {
    auto item = co_await queue.receive();
    if (!item) break;
    // Every queued item was held by its sender.
    struct Done {
      SocketExpress* express;
      ~Done() {
        if (express) express->done();
      }
    } done{express.get()};
    const Charge charge = charge_of(*item);
    const bool charged_kind = std::holds_alternative<session::output::StreamBytes>(*item) ||
                              std::holds_alternative<session::output::History>(*item) ||
                              std::holds_alternative<session::output::GridDiff>(*item);
    if (charged_kind && charge.generation != budget->generation.load()) {
      budget->release(charge.bytes, charge.generation);  // skipped: counts as taken
      continue;
    }
    // An item there is no memory for ends the connection in words: the
    // client would miss it.
    Status written;
    std::exception_ptr fault;
    try {
      if (auto* close = std::get_if<TtyClose>(&*item)) {
        // Relayed output may still be on its way through the client: the
        // alternate screen is left the same way, behind it.
        const bool behind =
            tty && close->restore && express && tty->state() != TtyLink::State::unused && express->relaying();
        const std::string leave = behind ? tty->leave_sequence() : std::string();
        if (!leave.empty())
          written = co_await write_data(*socket,
                                        std::span(reinterpret_cast<const std::uint8_t*>(leave.data()), leave.size()));
        if (tty) co_await tty->close(close->restore && !behind);
        if (tty && close->report_titles && written) {
          protocol::control::TtyClosed closed;
          const TitlePushes titles = tty->titles();
          std::copy(titles.begin(), titles.end(), closed.titles.begin());
          written = co_await protocol::write_control_frame(*socket, protocol::Control(closed));
        }
      } else if (!tty || !co_await to_tty(*socket, *tty, express.get(), *item, written)) {
        written = co_await write_item(*socket, *item);
      }
    } catch (...) {
      fault = std::current_exception();
      if (!is_shortage(fault)) throw;
    }
    if (charge.bytes != 0) budget->release(charge.bytes, charge.generation);
    if (auto* encoded = std::get_if<EncodedFrame>(&*item)) {
      budget->release_control(encoded->json.size());
      std::string().swap(encoded->json);
    }
    if (fault) {
      auto telling = tell_writer_shortage(*socket, fault);
      co_await std::move(telling);
      break;
    }
    if (!written) break;
  }
  if (express) express->close();
  if (tty) co_await tty->close(false);
  queue.close();
  boost::system::error_code ignored;
  socket->shutdown(Socket::shutdown_send, ignored);
}

}  // namespace plaxon::daemon

#include "client/attach_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fd_io.hpp"
#include "client/attach_keys.hpp"
#include "client/screen.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

// What one frame does to the reader: go on, or end with a status.
struct Go {};
struct End {
  std::optional<std::int32_t> status;
};
using Step = std::variant<Go, End>;

class Reader {
 public:
  Reader(AttachShared& shared, LoopChannel& events) : shared_(shared), events_(events) {}

  Step on_frame(protocol::Frame& frame) {
    if (auto* data = frame.get<protocol::Data>()) return stage(data->bytes.data(), data->bytes.size());
    if (!flush()) return End{};
    if (auto* snap = frame.get<protocol::Snapshot>()) return on_snapshot(*snap);
    if (auto* diff = frame.get<protocol::GridDiff>()) return on_diff(*diff);
    if (auto* history = frame.get<protocol::History>()) {
      shared_.staged_history += history->rows;
      return Go{};
    }
    if (auto* event = frame.get<protocol::Event>()) {
      if (auto* changed = event->get_if<protocol::event::WriterChanged>()) {
        shared_.is_writer = changed->writer && shared_.client_id && *changed->writer == *shared_.client_id;
        shared_.claim_pending = false;
      }
      return Go{};
    }
    if (auto* control = frame.get<protocol::Control>()) return on_control(*control);
    return Go{};
  }

  /// Writes the output staged from the frames of one read at once.
  bool flush() {
    if (staged_.empty()) return true;
    const bool ok = static_cast<bool>(write_all(shared_.out_fd, staged_.data(), staged_.size()));
    staged_.clear();
    return ok;
  }

 private:
  Step on_snapshot(const protocol::Snapshot& snap) {
    if (shared_.grid_mode) {
      grid_ = grid_from_snapshot(snap);
      return render_grid(*grid_, shared_.out_fd) ? Step(Go{}) : Step(End{});
    }
    if (snap.vt) return write_terminal(snap.vt->data(), snap.vt->size());
    return render_grid(grid_from_snapshot(snap), shared_.out_fd) ? Step(Go{}) : Step(End{});
  }

  static constexpr std::size_t kStageLimit = 256 * 1024;

  // Session output goes out in one write per read of the socket, however
  // many frames it held.
  Step stage(const void* bytes, std::size_t size) {
    alt_.scan({static_cast<const char*>(bytes), size});
    shared_.alt_screen = alt_.mode();
    const auto* from = static_cast<const char*>(bytes);
    staged_.insert(staged_.end(), from, from + size);
    return staged_.size() < kStageLimit || flush() ? Step(Go{}) : Step(End{});
  }

  // Session output as it is, following the alternate screen for the reset
  // at the end of the attachment.
  Step write_terminal(const void* bytes, std::size_t size) {
    alt_.scan({static_cast<const char*>(bytes), size});
    shared_.alt_screen = alt_.mode();
    return write_all(shared_.out_fd, bytes, size) ? Step(Go{}) : Step(End{});
  }

  Step on_diff(const protocol::GridDiff& diff) {
    if (!shared_.grid_mode || !grid_) return Go{};
    if (!apply_grid_diff(*grid_, diff)) return End{};
    return render_grid(*grid_, shared_.out_fd) ? Step(Go{}) : Step(End{});
  }

  Step on_control(const protocol::Control& control) {
    if (const auto* exited = control.get_if<ctl::Exited>()) return End{exited->status};
    if (const auto* claim = control.get_if<ctl::ResizeClaim>()) {
      if (claim->writer && shared_.client_id && *claim->writer == *shared_.client_id)
        events_.try_send(boost::system::error_code{}, loop_event::SendSize{});
      return Go{};
    }
    if (control.is<ctl::Error>()) shared_.claim_pending = false;
    return Go{};
  }

  AttachShared& shared_;
  LoopChannel& events_;
  std::optional<ClientGrid> grid_;
  AltScreenTracker alt_;
  std::vector<char> staged_;
};

}  // namespace

asio::awaitable<void> attach_reader(DaemonStream& stream, AttachShared& shared, LoopChannel& events) {
  Reader reader(shared, events);
  std::optional<std::int32_t> status;
  // One read takes whatever has arrived, often several frames; a short
  // read leaves the socket drained, so the next waits without a read.
  constexpr std::size_t kReadSize = 64 * 1024;
  std::vector<std::uint8_t> buffer(kReadSize);
  protocol::FrameReader frames;
  bool done = false;
  while (!done) {
    // The rest of a large payload goes straight into the frame.
    auto into = frames.buffer();
    const bool straight = frames.payload_length() && into.size() >= kReadSize / 2;
    if (!straight) into = std::span(buffer.data(), buffer.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    std::span<const std::uint8_t> got;
    if (straight) {
      if (n != 0 && !frames.commit(n)) break;
    } else {
      got = std::span<const std::uint8_t>(buffer.data(), n);
    }
    for (;;) {
      if (!got.empty()) {
        auto took = frames.feed(got);
        if (!took) {
          done = true;
          break;
        }
        got = got.subspan(*took);
      }
      if (!frames.complete()) break;
      auto frame = protocol::decode_frame(frames.take());
      if (!frame) {
        done = true;
        break;
      }
      const Step step = reader.on_frame(*frame);
      if (const auto* end = std::get_if<End>(&step)) {
        status = end->status;
        done = true;
        break;
      }
    }
    if (!reader.flush()) break;
    if (ec) break;  // the end of the stream, or an error
  }
  LoopEvent ended = loop_event::ReaderEnded{status};
  auto send = events.async_send(boost::system::error_code{}, std::move(ended), asio::as_tuple(asio::use_awaitable));
  co_await std::move(send);
}

}  // namespace plaxon::client

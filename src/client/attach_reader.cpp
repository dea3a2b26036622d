#include "client/attach_reader.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/fd_io.hpp"
#include "base/terminal_keys.hpp"
#include "client/screen.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::client {
namespace ctl = protocol::control;
namespace {

// What one frame does to the reader: go on, or end with a status.
struct Go {};
struct End {
  std::optional<std::int32_t> status;
  std::optional<Error> refused = std::nullopt;
};
using Step = std::variant<Go, End>;

class Reader {
 public:
  Reader(AttachShared& shared, std::function<void()> send_size, std::function<void(std::uint64_t)> drained)
      : shared_(shared), send_size_(std::move(send_size)), drained_(std::move(drained)) {}

  Step on_frame(protocol::Frame& frame) {
    if (auto* data = frame.get<protocol::Data>()) return write_terminal(data->bytes.data(), data->bytes.size());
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

  // Session output as it is, following the alternate screen for the reset
  // at the end of the attachment.
  Step write_terminal(const void* bytes, std::size_t size) {
    track(bytes, size);
    return write_all(shared_.out_fd, bytes, size) ? Step(Go{}) : Step(End{});
  }
  // Output that is written later, gathered with the rest of a read.
  void track(const void* bytes, std::size_t size) {
    const TitlePushes before = alt_.titles();
    alt_.scan({static_cast<const char*>(bytes), size});
    shared_.alt_screen = alt_.mode();
    shared_.origin_mode = alt_.origin();
    for (std::size_t i = 0; i < before.size(); ++i) shared_.title_pushes[i] += alt_.titles()[i] - before[i];
  }
  bool write_gathered(std::vector<iovec>& pieces) {
    const bool ok = pieces.empty() || static_cast<bool>(writev_all(shared_.out_fd, pieces.data(), pieces.size()));
    pieces.clear();
    return ok;
  }

 private:
  Step on_snapshot(const protocol::Snapshot& snap) {
    if (!shared_.grid_mode && snap.vt) return write_terminal(snap.vt->data(), snap.vt->size());
    auto grid = grid_from_snapshot(snap);
    if (!grid) return End{std::nullopt, std::move(grid.error())};
    if (shared_.grid_mode) grid_ = std::move(*grid);
    return render_grid(shared_.grid_mode ? *grid_ : *grid, shared_.out_fd) ? Step(Go{}) : Step(End{});
  }

  Step on_diff(const protocol::GridDiff& diff) {
    if (!shared_.grid_mode || !grid_) return Go{};
    if (auto applied = apply_grid_diff(*grid_, diff); !applied) return End{std::nullopt, std::move(applied.error())};
    return render_grid(*grid_, shared_.out_fd) ? Step(Go{}) : Step(End{});
  }

  Step on_control(const protocol::Control& control) {
    if (const auto* exited = control.get_if<ctl::Exited>()) return End{exited->status};
    if (const auto* closed = control.get_if<ctl::TtyClosed>()) {
      // Handed on: the old image let go of the terminal and counts what it
      // wrote there, what passed through here included. The connection
      // ends when it does.
      if (shared_.handed_off) {
        for (std::size_t i = 0; i < shared_.carried_titles.size(); ++i) shared_.carried_titles[i] += closed->titles[i];
        shared_.title_pushes = {};
        return Go{};
      }
      shared_.tty_end = !closed->detached ? AttachShared::tty_input_ended
                        : closed->alone   ? AttachShared::tty_detached_alone
                                          : AttachShared::tty_detached;
      return End{};
    }
    if (const auto* keys = control.get_if<ctl::TtyKeys>()) {
      shared_.tty_keys = keys->paste ? AttachShared::keys_back_paste : AttachShared::keys_back;
      return Go{};
    }
    // Everything before the notice is on the terminal: written in order.
    if (const auto* drain = control.get_if<ctl::TtyDrain>()) {
      if (drained_) drained_(drain->mark);
      return Go{};
    }
    if (const auto* claim = control.get_if<ctl::ResizeClaim>()) {
      if (claim->writer && shared_.client_id && *claim->writer == *shared_.client_id) send_size_();
      return Go{};
    }
    if (const auto* error = control.get_if<ctl::Error>()) {
      shared_.claim_pending = false;
      // Unasked for and worth retrying: the session is being carried to a
      // new daemon image, and this connection ends with the old one.
      if (!error->re && error->code == protocol::ErrorCode::busy && error->retryable) shared_.handed_off = true;
      // The terminal was not taken: the keys are read here again.
      if (shared_.tty_seq != 0 && error->re == shared_.tty_seq) shared_.tty_handed = false;
    }
    return Go{};
  }

  AttachShared& shared_;
  std::function<void()> send_size_;
  std::function<void(std::uint64_t)> drained_;
  std::optional<ClientGrid> grid_;
  AltScreenTracker alt_;
};

}  // namespace

// One read takes whatever has arrived, often several frames; a short read
// leaves the socket drained, so the next waits without a read.
constexpr std::size_t kReadSize = 64 * 1024;

// The payload length of a data frame whose header lies whole at the start
// of `bytes`.
std::optional<std::size_t> data_frame_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < protocol::kFrameHeaderBytes || bytes[0] != static_cast<std::uint8_t>(protocol::FrameKind::Data))
    return std::nullopt;
  return protocol::wire::load_u32(bytes.data() + 1);
}

struct AttachDecoder::Impl {
  Impl(AttachShared& shared, std::function<void()> send_size, std::function<void(std::uint64_t)> drained)
      : reader(shared, std::move(send_size), std::move(drained)) {}
  Reader reader;
  // Not zero-filled: only the pages a read fills are touched.
  std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
  protocol::FrameReader frames;
  bool straight = false;
  std::size_t data_left = 0;    // of the data frame being written through
  std::vector<iovec> gathered;  // output of this read not written yet
  std::optional<std::int32_t> status;
  std::optional<Error> refused;

  bool refuse(Error why) {
    refused = std::move(why);
    return false;
  }
};

AttachDecoder::AttachDecoder(AttachShared& shared, std::function<void()> send_size,
                             std::function<void(std::uint64_t)> drained)
    : impl_(std::make_unique<Impl>(shared, std::move(send_size), std::move(drained))) {}

AttachDecoder::~AttachDecoder() = default;

std::span<std::uint8_t> AttachDecoder::read_buffer() {
  auto into = impl_->frames.buffer();
  impl_->straight = impl_->frames.payload_length() && into.size() >= kReadSize / 2;
  return impl_->straight ? into : std::span(impl_->buffer.get(), kReadSize);
}

bool AttachDecoder::commit(std::size_t n) {
  auto& frames = impl_->frames;
  auto& reader = impl_->reader;
  std::span<const std::uint8_t> got;
  if (impl_->straight) {
    if (auto st = n != 0 ? frames.commit(n) : Status(); !st) return impl_->refuse(std::move(st.error()));
  } else {
    got = std::span<const std::uint8_t>(impl_->buffer.get(), n);
  }
  for (;;) {
    // Data frames go to the terminal from the read buffer itself, a frame
    // cut by the read in pieces as they arrive, in one write for the read;
    // anything else goes through the frame reader.
    while (frames.at_frame_start()) {
      if (impl_->data_left == 0) {
        const auto length = data_frame_header(got);
        if (!length) break;
        if (*length > protocol::kMaxFramePayload) {
          (void)reader.write_gathered(impl_->gathered);  // what came before it is shown
          return impl_->refuse(
              Error(fmt::format("frame length {} exceeds maximum {}", *length, protocol::kMaxFramePayload)));
        }
        impl_->data_left = *length;
        got = got.subspan(protocol::kFrameHeaderBytes);
      }
      const std::size_t piece = std::min(impl_->data_left, got.size());
      if (piece == 0) {
        if (impl_->data_left != 0) break;
        continue;  // an empty frame
      }
      reader.track(got.data(), piece);
      impl_->gathered.push_back({const_cast<std::uint8_t*>(got.data()), piece});
      impl_->data_left -= piece;
      got = got.subspan(piece);
    }
    if (!reader.write_gathered(impl_->gathered)) return false;
    if (!got.empty()) {
      auto took = frames.feed(got);
      if (!took) return impl_->refuse(std::move(took.error()));
      got = got.subspan(*took);
    }
    if (!frames.complete()) return true;
    auto frame = protocol::decode_frame(frames.take());
    if (!frame) return impl_->refuse(std::move(frame.error()));
    Step step = reader.on_frame(*frame);
    if (auto* end = std::get_if<End>(&step)) {
      impl_->status = end->status;
      impl_->refused = std::move(end->refused);
      return false;
    }
  }
}

std::optional<std::int32_t> AttachDecoder::status() const { return impl_->status; }

const std::optional<Error>& AttachDecoder::refused() const { return impl_->refused; }

}  // namespace plaxon::client

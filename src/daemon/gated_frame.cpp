#include "daemon/gated_frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.hpp"
#include "async/lanes.hpp"
#include "daemon/stall_watch.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

namespace {

using R = Result<std::optional<protocol::Frame>>;
using Clock = std::chrono::steady_clock;

// Bytes read in a row before the reader lets other work run.
constexpr std::size_t kYieldEvery = 256 * 1024;

class GivenUpCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "plaxond.gate"; }
  std::string message(int) const override { return "the request was given up for load"; }
};

const GivenUpCategory& given_up_category() {
  static const GivenUpCategory category;
  return category;
}

// Large frames are decoded here; the gate bounds how many wait.
asio::io_context& decode_pool() {
  static async::ThreadPool pool(2);
  return pool.context();
}

// Decodes a completed frame: a large one on the decode threads, within its
// value bytes.
asio::awaitable<R> decode_raw(protocol::RawFrame raw) {
  const protocol::DecodeLimits limits{DecodeGate::value_bytes(raw.payload.size())};
  if (raw.payload.size() <= DecodeGate::kUngatedFrame) {
    auto frame = protocol::decode_frame(std::move(raw), limits);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    co_return R(std::move(*frame));
  }
  auto [tx, rx] = async::OneShot<Result<protocol::Frame>>::make(co_await asio::this_coro::executor);
  asio::post(decode_pool(), [tx = std::move(tx), raw = std::move(raw), limits]() mutable {
    tx.send(protocol::decode_frame(std::move(raw), limits));
  });
  auto frame = co_await rx.receive();
  if (!frame) co_return R(std::unexpected(Error("decoding the frame was cancelled")));
  if (!*frame) co_return R(std::unexpected(std::move(frame->error())));
  co_return R(std::move(**frame));
}

// Lets the other connections on this thread run every kYieldEvery bytes.
asio::awaitable<void> yield_every(std::size_t& unyielded, std::size_t n) {
  if ((unyielded += n) < kYieldEvery) co_return;
  unyielded = 0;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Reads and drops what is left of a frame that was given up; none when
// that is done, else how the stream ended meanwhile (none: at its end).
asio::awaitable<std::optional<R>> drop_given_up(Socket& socket, ReadStash& stash) {
  std::size_t unyielded = 0;
  while (stash.drop != 0) {
    if (stash.begin < stash.end) {
      const std::size_t n = std::min(stash.drop, stash.end - stash.begin);
      stash.begin += n;
      stash.drop -= n;
      continue;
    }
    stash.ensure_buffer();
    stash.begin = stash.end = 0;
    auto [ec, n] = co_await receive_some(socket, std::span(stash.bytes.get(), ReadStash::kSize), stash);
    stash.end = n;
    if (n != 0) {
      co_await yield_every(unyielded, n);
      continue;
    }
    if (ec == asio::error::eof) co_return R(std::nullopt);  // the frame was answered already
    co_return R(std::unexpected(Error::io(ec)));
  }
  co_return std::nullopt;
}

// The next piece of a data frame above kUngatedFrame, as it arrives: at
// least a byte, at most kUngatedFrame. Keys need no decoding, so none of
// them waits for the gate, and a sender that stalls in the middle of the
// frame holds none of its room: what came is delivered, the rest follows.
asio::awaitable<R> read_data_piece(Socket& socket, ReadStash& stash) {
  protocol::Bytes piece;
  if (stash.begin < stash.end) {
    const std::size_t n = std::min({stash.data_left, stash.end - stash.begin, DecodeGate::kUngatedFrame});
    piece.assign(stash.bytes.get() + stash.begin, stash.bytes.get() + stash.begin + n);
    stash.begin += n;
  } else {
    piece.resize(std::min(stash.data_left, DecodeGate::kUngatedFrame));
    auto [ec, n] = co_await receive_some(socket, piece, stash);
    if (n == 0) {
      if (ec && ec != asio::error::eof) co_return R(std::unexpected(Error::io(ec)));
      co_return R(std::unexpected(Error::io(protocol::make_error_code(protocol::FrameErrc::UnexpectedEof))));
    }
    piece.resize(n);
  }
  stash.data_left -= piece.size();
  co_return R(protocol::Frame{protocol::Data{std::move(piece)}});
}

// The payload of a frame above kUngatedFrame, read into a buffer that grows
// with its hold of the room, a step ahead of what has arrived.
asio::awaitable<R> read_gated_payload(Socket& socket, const DecodeGate& gate, ReadStash& stash, bool stashed,
                                      protocol::FrameKind kind, std::size_t length) {
  ReadRoom& room = *gate.reading;
  std::unique_ptr<ReadRoom::Hold> hold;  // from the first payload byte on
  protocol::Bytes payload;
  // Address space only: pages are touched as the payload grows into them.
  try {
    payload.reserve(length);
  } catch (const std::bad_alloc&) {}
  stash.ensure_buffer();
  std::size_t filled = 0, unyielded = 0;
  StallWatch watch(gate.settings.give_up, DecodeGate::kMinProgress, Clock::now());
  while (filled < length) {
    if (stash.begin < stash.end) {
      if (filled == payload.size()) {
        if (!hold) hold = room.hold();
        const std::size_t next = std::min(length, filled + DecodeGate::kStep);
        // Waiting for room is not stalling.
        if (co_await room.grow(*hold, next) == ReadRoom::Growth::waited) watch.restart(Clock::now());
        payload.resize(next);
      }
      const std::size_t n = std::min(stash.end - stash.begin, payload.size() - filled);
      std::memcpy(payload.data() + filled, stash.bytes.get() + stash.begin, n);
      stash.begin += n;
      filled += n;
      watch.brought(n, Clock::now());
      continue;
    }
    // With no room left, the next bytes go to the stash first: the frame
    // grows only by what has arrived. Near its end, what follows it is read
    // into the stash too.
    std::span<std::uint8_t> into(payload.data() + filled, payload.size() - filled);
    const bool stashing = filled == payload.size() || (stashed && length - filled < ReadStash::kSize);
    if (stashing) {
      stash.begin = stash.end = 0;
      into = std::span(stash.bytes.get(), stashed ? ReadStash::kSize : std::min(ReadStash::kSize, length - filled));
    }
    auto [ec, n] = co_await receive_some(socket, into, stash, watch.deadline());
    if (n != 0) {
      if (stashing) {
        stash.end = n;
      } else {
        filled += n;
        watch.brought(n, Clock::now());
      }
      co_await yield_every(unyielded, n);
      if (stashing) continue;  // counted as they go into the payload
    }
    const auto now = Clock::now();
    if (watch.stalled(now)) {
      if (hold && room.waiting()) {
        std::string stalled = fmt::format(
            "stalled while others waited to be read: {} bytes came in {} ms, under the {} KiB that each {} ms must "
            "bring, with {} of its {} bytes in",
            watch.brought(), watch.elapsed(now).count(), DecodeGate::kMinProgress / 1024, gate.settings.give_up.count(),
            filled, length);
        std::string why = fmt::format("the request {}; it was dropped — send it again", stalled);
        if (!stashed) co_return R(fail(std::move(why)));
        stash.drop = length - filled;
        std::optional<std::string> tag;
        if (kind == protocol::FrameKind::Event) tag = leading_event_tag(std::span(payload.data(), filled));
        stash.given_up = GivenUp{kind, length, std::move(stalled), std::move(tag)};
        co_return R(std::unexpected(Error::io(std::error_code(1, given_up_category())).context(std::move(why))));
      }
      watch.restart(now);  // nobody waits: a new period
    }
    if (n != 0 || ec == asio::error::timed_out) continue;
    if (ec == asio::error::eof)
      co_return R(std::unexpected(Error::io(protocol::make_error_code(protocol::FrameErrc::UnexpectedEof))));
    if (ec) co_return R(std::unexpected(Error::io(ec)));
  }
  auto permit = co_await gate.decoding->acquire(DecodeGate::value_bytes(length));
  auto decoded = decode_raw(protocol::RawFrame{kind, std::move(payload)});
  co_return co_await std::move(decoded);
}

}  // namespace

std::optional<std::string> leading_event_tag(std::span<const std::uint8_t> json) {
  std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  auto skip = [&text] {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r'))
      text.remove_prefix(1);
  };
  auto take = [&](std::string_view word) {
    skip();
    if (!text.starts_with(word)) return false;
    text.remove_prefix(word.size());
    return true;
  };
  if (!take("{") || !take("\"ev\"") || !take(":") || !take("\"")) return std::nullopt;
  const std::size_t end = text.find_first_of("\"\\");
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return std::string(text.substr(0, end));
}

bool given_up_for_load(const Error& error) { return &error.code().category() == &given_up_category(); }

asio::awaitable<R> read_gated_frame(Socket& socket, const std::shared_ptr<DecodeGate>& gate, ReadStash* stash) {
  if (stash && stash->drop != 0)
    if (auto ended = co_await drop_given_up(socket, *stash)) co_return std::move(*ended);
  if (stash && stash->data_left != 0) co_return co_await read_data_piece(socket, *stash);
  protocol::FrameReader reader;
  // Without a stash, reads reach no further than the frame.
  ReadStash own;
  ReadStash& kept_bytes = stash ? *stash : own;
  std::array<std::uint8_t, protocol::kFrameHeaderBytes> header{};
  std::size_t header_filled = 0;
  auto note_header = [&](std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), header.size() - header_filled);
    std::memcpy(header.data() + header_filled, bytes.data(), n);
    header_filled += n;
  };
  std::size_t unyielded = 0;
  for (;;) {
    if (reader.complete()) break;
    if (auto length = reader.payload_length(); length && gate && *length > DecodeGate::kUngatedFrame) {
      const auto kind = protocol::frame_kind_from_byte(header[0]);
      if (!kind) co_return R(fail("unknown frame kind {:#x}", header[0]));
      if (*kind == protocol::FrameKind::Data && stash) {
        stash->data_left = *length;
        co_return co_await read_data_piece(socket, *stash);
      }
      auto payload = read_gated_payload(socket, *gate, kept_bytes, stash != nullptr, *kind, *length);
      co_return co_await std::move(payload);
    }
    if (kept_bytes.begin < kept_bytes.end) {
      std::span<const std::uint8_t> kept(kept_bytes.bytes.get() + kept_bytes.begin, kept_bytes.end - kept_bytes.begin);
      // The header alone first, so a large frame is known before its payload is taken.
      if (!reader.payload_length()) {
        kept = kept.first(std::min(kept.size(), protocol::kFrameHeaderBytes - header_filled));
        note_header(kept);
      }
      auto took = reader.feed(kept);
      if (!took) co_return R(std::unexpected(std::move(took.error())));
      kept_bytes.begin += *took;
      continue;
    }
    auto into = reader.buffer();
    const bool stashing = stash && into.size() < ReadStash::kSize;
    if (stashing) {
      stash->ensure_buffer();
      stash->begin = stash->end = 0;
      into = std::span(stash->bytes.get(), ReadStash::kSize);
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (stash)
      std::tie(ec, n) = co_await receive_some(socket, into, *stash);
    else
      std::tie(ec, n) =
          co_await socket.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
    if (n != 0) {
      if (stashing) {
        stash->end = n;
      } else {
        if (!reader.payload_length()) note_header(into.first(n));
        if (auto st = reader.commit(n); !st) co_return R(std::unexpected(std::move(st.error())));
      }
      co_await yield_every(unyielded, n);
    }
    if (n != 0 && stashing) continue;  // fed above; an error or the end comes with the next read
    if (ec == asio::error::eof) {
      if (auto error = reader.end_of_stream()) co_return R(std::unexpected(std::move(*error)));
      co_return R(std::nullopt);
    }
    if (ec) co_return R(std::unexpected(Error::io(ec)));
  }
  auto decoded = decode_raw(reader.take());
  co_return co_await std::move(decoded);
}

}  // namespace plaxon::daemon

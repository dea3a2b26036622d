// Frames over Asio byte streams (Unix-socket halves, pipes), as coroutines.
//
// A stream has one reader and one writer at a time: a frame is written as
// one gathered write of header and payload, but two tasks writing one stream
// could still interleave partial writes. Reads never go past the frame being
// read. Blocking descriptor versions are frame_fd.hpp.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::protocol {

template <class S>
concept AsyncByteReadStream = requires(S& s, boost::asio::mutable_buffer b) {
  s.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
};
template <class S>
concept AsyncByteWriteStream = requires(S& s, boost::asio::const_buffer b) {
  s.async_write_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
};

/// The next frame with its header checked and its payload undecoded; none
/// when the stream ended at a frame boundary or inside a header.
template <AsyncByteReadStream Stream>
boost::asio::awaitable<Result<std::optional<RawFrame>>> read_raw_frame(Stream& stream) {
  using R = Result<std::optional<RawFrame>>;
  FrameReader reader;
  while (!reader.complete()) {
    const auto into = reader.buffer();
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n != 0) {
      if (auto st = reader.commit(n); !st) co_return R(std::unexpected(std::move(st.error())));
    }
    if (ec == boost::asio::error::eof) {
      if (auto error = reader.end_of_stream()) co_return R(std::unexpected(std::move(*error)));
      co_return R(std::nullopt);
    }
    if (ec) co_return R(std::unexpected(Error::io(ec)));
  }
  co_return R(reader.take());
}

/// The next decoded frame; none when the stream ended at a frame boundary
/// or inside a header. Any error leaves the stream out of sync.
template <AsyncByteReadStream Stream>
boost::asio::awaitable<Result<std::optional<Frame>>> read_frame(Stream& stream) {
  using R = Result<std::optional<Frame>>;
  auto raw = co_await read_raw_frame(stream);
  if (!raw) co_return R(std::unexpected(std::move(raw.error())));
  if (!*raw) co_return R(std::nullopt);
  auto frame = decode_frame(std::move(**raw));
  if (!frame) co_return R(std::unexpected(std::move(frame.error())));
  co_return R(std::move(*frame));
}

/// Writes one frame; fails with "frame payload too large: {} > {}" above
/// kMaxFramePayload and then writes nothing.
template <AsyncByteWriteStream Stream>
boost::asio::awaitable<Status> write_frame(Stream& stream, FrameKind kind, std::span<const std::uint8_t> payload) {
  auto header = encode_frame_header(kind, payload.size());
  if (!header) co_return Status(std::unexpected(std::move(header.error())));
  const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(*header),
                                                         boost::asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await boost::asio::async_write(stream, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Status(std::unexpected(Error::io(ec)));
  // A write that takes no bytes ends the loop early without an error.
  if (n != header->size() + payload.size())
    co_return Status(std::unexpected(Error::io(make_error_code(FrameErrc::WriteZero))));
  co_return Status();
}

/// Writes `message` as a "C" frame of compact JSON.
template <AsyncByteWriteStream Stream>
boost::asio::awaitable<Status> write_control_frame(Stream& stream, const Control& message) {
  const std::string json = control_to_json(message);
  co_return co_await write_frame(stream, FrameKind::Control,
                                 std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

/// Writes `messages` as "C" frames in one write, so that a reader waiting
/// on the other end is woken once for all of them.
template <AsyncByteWriteStream Stream>
boost::asio::awaitable<Status> write_control_frames(Stream& stream, std::span<const Control> messages) {
  std::string bytes;
  for (const Control& message : messages) {
    const std::string json = control_to_json(message);
    auto header = encode_frame_header(FrameKind::Control, json.size());
    if (!header) co_return Status(std::unexpected(std::move(header.error())));
    bytes.append(reinterpret_cast<const char*>(header->data()), header->size());
    bytes += json;
  }
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Status(std::unexpected(Error::io(ec)));
  if (n != bytes.size()) co_return Status(std::unexpected(Error::io(make_error_code(FrameErrc::WriteZero))));
  co_return Status();
}

}  // namespace plaxon::protocol

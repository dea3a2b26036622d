// Frame header and viewport codec, and the incremental reader that splits a
// byte stream into raw frames.
//
// Every frame is a kind letter, a 4-byte big-endian payload length (at most
// kMaxFramePayload) and the payload. FrameReader never reads past the frame
// it is assembling and keeps nothing between frames, so a stream can change
// hands at any frame boundary. It grows its payload buffer as bytes arrive,
// so a bare header cannot make it allocate the declared length up front.
//
// Decoding a raw frame into a `Frame` is frame.hpp; reading frames from
// streams is frame_io.hpp (Asio) and frame_fd.hpp (blocking descriptors).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "base/error.hpp"
#include "protocol/payload.hpp"

namespace plaxon::protocol {

enum class FrameKind : std::uint8_t {
  Control = 'C',
  Data = 'D',
  Event = 'E',
  FileChunk = 'F',
  GridDiff = 'G',
  History = 'H',
  Viewport = 'R',
  Snapshot = 'S',
  UploadChunk = 'U',
};

inline constexpr std::size_t kFrameHeaderBytes = 5;
/// Senders cut terminal bytes into "D" frames of at most this many bytes.
inline constexpr std::size_t kMaxDataFrame = 65536;

/// The kind named by a header byte; none for any other byte.
std::optional<FrameKind> frame_kind_from_byte(std::uint8_t byte);

/// The 5-byte header of a frame with `payload_size` bytes; fails with
/// "frame payload too large: {} > {}" above kMaxFramePayload.
Result<std::array<std::uint8_t, kFrameHeaderBytes>> encode_frame_header(FrameKind kind, std::size_t payload_size);

/// The "R" payload. `claim` defaults to true when the byte is absent.
struct Viewport {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool claim = true;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

/// 4 bytes when `claim` is true, else 5 with a last byte of 0.
Bytes encode_viewport(const Viewport& viewport);
/// Fails with "malformed viewport frame" unless the payload has 4 or 5 bytes.
Result<Viewport> decode_viewport(std::span<const std::uint8_t> payload);

/// Errors of the frame streams that are not the operating system's.
enum class FrameErrc {
  UnexpectedEof = 1,  ///< the stream ended inside a payload
  WriteZero = 2,      ///< a write took no bytes
};
const std::error_category& frame_category();
std::error_code make_error_code(FrameErrc e);

/// A frame whose header has been checked and whose payload is not decoded.
struct RawFrame {
  FrameKind kind = FrameKind::Data;
  Bytes payload;
};

/// Assembles one frame at a time from a byte stream. Callers either read
/// into buffer() and commit() what they read, or feed() bytes they already
/// hold. After an error the stream position is lost; discard the reader.
class FrameReader {
 public:
  /// Where the stream's next bytes go: the rest of the header, then a piece
  /// of the payload. Never reaches past the current frame; empty once the
  /// frame is complete or the reader has failed.
  std::span<std::uint8_t> buffer();

  /// Records `n` bytes written at the start of buffer(). Once the header is
  /// complete, refuses a length above kMaxFramePayload ("frame length {}
  /// exceeds maximum {}"), then an unknown kind ("unknown frame kind 0x..").
  Status commit(std::size_t n);

  /// Copies bytes of `input` until the frame is complete; returns how many
  /// it took.
  Result<std::size_t> feed(std::span<const std::uint8_t> input);

  bool complete() const { return state_ == State::Complete; }
  /// Nothing of a frame taken yet: the next byte starts a header.
  bool at_frame_start() const { return state_ == State::Header && header_filled_ == 0; }

  /// The announced payload length once the header has been read.
  std::optional<std::size_t> payload_length() const {
    if (state_ == State::Payload || state_ == State::Complete) return length_;
    return std::nullopt;
  }

  /// What the end of the stream means now: none ("no frame") before the
  /// header is complete, the unexpected-end-of-file error inside a payload.
  std::optional<Error> end_of_stream() const;

  /// The completed frame; the reader starts over for the next one.
  RawFrame take();

 private:
  enum class State { Header, Payload, Complete, Failed };

  State state_ = State::Header;
  std::array<std::uint8_t, kFrameHeaderBytes> header_{};
  std::size_t header_filled_ = 0;
  FrameKind kind_ = FrameKind::Data;
  std::size_t length_ = 0;
  Bytes payload_;  // grown as bytes arrive; its size is what buffer() may fill
  std::size_t filled_ = 0;
};

}  // namespace plaxon::protocol

template <>
struct std::is_error_code_enum<plaxon::protocol::FrameErrc> : std::true_type {};

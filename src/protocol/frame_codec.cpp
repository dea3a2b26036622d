// Frame header, viewport payload and the incremental frame reader.
#include "protocol/frame_codec.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

namespace {

// The payload buffer starts at this size and at most doubles what has
// arrived, so memory follows the bytes received, not the length declared.
constexpr std::size_t kFirstPayloadStep = 64 * 1024;

class FrameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "plaxon.frame"; }
  std::string message(int value) const override {
    switch (static_cast<FrameErrc>(value)) {
      case FrameErrc::UnexpectedEof:
        return "unexpected end of file";
      case FrameErrc::WriteZero:
        return "failed to write whole frame";
    }
    // An error_code can carry any int with this category, so values outside the enum still need a
    // text.
    return "unknown frame error";
  }
};

}  // namespace

// Error codes compare categories by address, so there must be a single instance. A local static is
// also initialized safely under concurrent first calls.
const std::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

// Found by argument-dependent lookup when a FrameErrc converts to std::error_code.
std::error_code make_error_code(FrameErrc e) { return {static_cast<int>(e), frame_category()}; }

std::optional<FrameKind> frame_kind_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 'C':
    case 'D':
    case 'E':
    case 'F':
    case 'G':
    case 'H':
    case 'R':
    case 'S':
    case 'U':
      // The cast is valid because each enumerator's value is its letter. A new FrameKind needs a
      // case above.
      return static_cast<FrameKind>(byte);
    default:
      return std::nullopt;
  }
}

Result<std::array<std::uint8_t, kFrameHeaderBytes>> encode_frame_header(FrameKind kind, std::size_t payload_size) {
  // Checked before the size is narrowed to 32 bits. A "D" frame of 300 bytes then gets the header
  // 'D', 0, 0, 1, 44.
  if (payload_size > kMaxFramePayload) return fail("frame payload too large: {} > {}", payload_size, kMaxFramePayload);
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  wire::Writer w(header.data());
  w.u8(static_cast<std::uint8_t>(kind));
  w.u32(static_cast<std::uint32_t>(payload_size));
  return header;
}

Bytes encode_viewport(const Viewport& v) {
  Bytes out(v.claim ? 4 : 5);
  wire::Writer w(out.data());
  w.u16(v.rows);
  w.u16(v.cols);
  if (!v.claim) w.u8(0);
  return out;
}

Result<Viewport> decode_viewport(std::span<const std::uint8_t> p) {
  if (p.size() != 4 && p.size() != 5) return fail("malformed viewport frame");
  // The size check above keeps both loads in range, and p[4] is read only when there are 5 bytes.
  // Only its lowest bit counts: 3 claims, 2 does not.
  return Viewport{wire::load_u16(p.data()), wire::load_u16(p.data() + 2), p.size() == 4 || (p[4] & 1) != 0};
}

std::span<std::uint8_t> FrameReader::buffer() {
  switch (state_) {
    case State::Header:
      return std::span(header_).subspan(header_filled_);
    case State::Payload:
      // Grows only when full. A 200000-byte payload gets 65536, then 131072, then 200000 bytes.
      // Resizing can move the storage, so spans from earlier calls become invalid.
      if (filled_ == payload_.size()) {
        const std::size_t want = std::max(kFirstPayloadStep, 2 * filled_);
        payload_.resize(std::min(length_, want));
      }
      return std::span(payload_).subspan(filled_);
    case State::Complete:
    case State::Failed:
      break;
  }
  return {};
}

// `n` must not exceed the size of the last buffer(), since completion is detected by exact
// equality.
Status FrameReader::commit(std::size_t n) {
  if (state_ == State::Payload) {
    filled_ += n;
    if (filled_ == length_) state_ = State::Complete;
    return {};
  }
  if (state_ != State::Header) return {};
  header_filled_ += n;
  if (header_filled_ < kFrameHeaderBytes) return {};

  // Skips the kind byte; the length follows it.
  length_ = wire::load_u32(header_.data() + 1);
  if (length_ > kMaxFramePayload) {
    state_ = State::Failed;
    return fail("frame length {} exceeds maximum {}", length_, kMaxFramePayload);
  }
  const auto kind = frame_kind_from_byte(header_[0]);
  if (!kind) {
    state_ = State::Failed;
    return fail("unknown frame kind {:#x}", header_[0]);
  }
  kind_ = *kind;
  // An empty payload completes at once, because no further commit() would arrive to do it.
  state_ = length_ == 0 ? State::Complete : State::Payload;
  return {};
}

Result<std::size_t> FrameReader::feed(std::span<const std::uint8_t> input) {
  std::size_t taken = 0;
  while (taken < input.size() && !complete()) {
    const auto into = buffer();
    // A failed reader offers no space, so this ends the loop.
    if (into.empty()) break;
    const std::size_t n = std::min(into.size(), input.size() - taken);
    std::memcpy(into.data(), input.data() + taken, n);
    taken += n;
    PLAXON_TRY(commit(n));
  }
  // Less than the input size when the frame ended early; the rest belongs to the next frame.
  return taken;
}

std::optional<Error> FrameReader::end_of_stream() const {
  if (state_ == State::Header) return std::nullopt;
  return Error::io(make_error_code(FrameErrc::UnexpectedEof));
}

// Call only when complete(). The reset clears the header count and state, so the next byte starts
// a header.
RawFrame FrameReader::take() {
  RawFrame frame{kind_, std::move(payload_)};
  *this = FrameReader();
  return frame;
}

}  // namespace plaxon::protocol

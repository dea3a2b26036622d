// Decoding a raw frame into a `Frame` by its kind.
#include "protocol/frame.hpp"

#include <string_view>

#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

namespace {

Result<Frame> decode_control_frame(std::string_view json) {
  auto control = decode_control_json(json);
  if (control) return Frame{std::move(*control)};
  // Well-formed JSON that names its op but is not a valid message.
  if (auto tagged = peek_control_op(json)) return Frame{UnknownOp{std::move(*tagged)}};
  return fail("invalid control JSON: {}", control.error().to_string());
}

template <class T>
Result<Frame> as_frame(Result<T> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return Frame{std::move(*decoded)};
}

}  // namespace

Result<Frame> decode_frame(RawFrame raw) {
  const std::span<const std::uint8_t> p = raw.payload;
  switch (raw.kind) {
    case FrameKind::Control:
      return decode_control_frame(wire::as_text(p));
    case FrameKind::Event: {
      auto event = decode_event_json(wire::as_text(p));
      if (!event) return fail("invalid event JSON: {}", event.error().to_string());
      return Frame{std::move(*event)};
    }
    case FrameKind::Data:
      return Frame{Data{std::move(raw.payload)}};
    case FrameKind::Viewport:
      return as_frame(decode_viewport(p));
    case FrameKind::Snapshot:
      return as_frame(decode_snapshot_payload(p));
    case FrameKind::History:
      return as_frame(decode_history_payload(p));
    case FrameKind::GridDiff:
      return as_frame(decode_grid_diff_payload(p));
    case FrameKind::FileChunk:
      return as_frame(decode_file_chunk(p));
    case FrameKind::UploadChunk:
      return as_frame(decode_upload_chunk(p));
  }
  return fail("unknown frame kind {:#x}", static_cast<std::uint8_t>(raw.kind));
}

}  // namespace plaxon::protocol

// Decoding a raw frame into a `Frame` by its kind.
#include "protocol/frame.hpp"

#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

// Defined here and not in the header because `new T` needs the complete type, which the header
// only declares.
template <class T>
Boxed<T>::Boxed(T&& value) : value_(new T(std::move(value))) {}

// A moved-from box holds null, so copying one gives another empty box.
template <class T>
Boxed<T>::Boxed(const Boxed& other) : value_(other.value_ ? new T(*other.value_) : nullptr) {}

template <class T>
Boxed<T>& Boxed<T>::operator=(const Boxed& other) {
  // The copy is made before anything is released: if it throws, the old value is still in place.
  if (this != &other) *this = Boxed(other);
  return *this;
}

template <class T>
Boxed<T>& Boxed<T>::operator=(Boxed&& other) noexcept {
  // Without this check a self-move would delete the value and keep the dangling pointer.
  if (this != &other) {
    delete value_;
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

template <class T>
Boxed<T>::~Boxed() {
  delete value_;
}

// These instantiations emit the members for other source files. A third boxed type needs its own
// line here.
template class Boxed<Control>;
template class Boxed<Event>;

namespace {

Result<Frame> decode_control_frame(std::string_view json, const DecodeLimits& limits) {
  auto control = decode_control_json(json, limits);
  if (control) return Frame{Boxed<Control>(std::move(*control))};
  // Well-formed JSON that names its op but is not a valid message.
  if (auto tagged = peek_control_op(json, limits)) {
    // A second look at the same text, made only after full decoding failed. It lets the receiver
    // answer by op instead of dropping the frame.
    UnknownOp unknown{std::move(*tagged), std::nullopt};
    if (json::is_too_large(control.error())) unknown.too_large = control.error().to_string();
    return Frame{std::move(unknown)};
  }
  // Reports the first decoding error, not the one from the peek.
  return fail("invalid control JSON: {}", control.error().to_string());
}

template <class T>
Result<Frame> as_frame(Result<T> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return Frame{std::move(*decoded)};
}

}  // namespace

Result<Frame> decode_frame(RawFrame raw, const DecodeLimits& limits) {
  const std::span<const std::uint8_t> p = raw.payload;
  switch (raw.kind) {
    case FrameKind::Control:
      return decode_control_frame(wire::as_text(p), limits);
    case FrameKind::Event: {
      auto event = decode_event_json(wire::as_text(p), limits);
      if (!event) return fail("invalid event JSON: {}", event.error().to_string());
      return Frame{Boxed<Event>(std::move(*event))};
    }
    case FrameKind::Data:
      // `p` views raw.payload, so it must not be used after this move.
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
  // Reached only when `kind` holds a value outside the enumerators, which FrameReader never
  // produces.
  return fail("unknown frame kind {:#x}", static_cast<std::uint8_t>(raw.kind));
}

}  // namespace plaxon::protocol

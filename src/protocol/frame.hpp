// One decoded frame of the session protocol, and the decoding of a raw frame
// by its kind.
//
// The codec is the same for both directions and every peer: it decodes all
// nine kinds from any stream. Which kinds a receiver accepts in which state
// is the receiver's rule. The header and the incremental reader are
// frame_codec.hpp; stream reading and writing are frame_io.hpp and
// frame_fd.hpp.
//
// `Control` and `Event` are boxed so that this header only declares them:
// include control.hpp or event.hpp where a frame's message is read.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/error.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/messages_fwd.hpp"
#include "protocol/payload.hpp"

namespace plaxon::protocol {

/// Owns one heap-allocated `T` (`Control` or `Event`); copies are deep.
/// Empty only after being moved from.
template <class T>
class Boxed {
 public:
  explicit Boxed(T&& value);
  Boxed(const Boxed& other);
  Boxed(Boxed&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  Boxed& operator=(const Boxed& other);
  Boxed& operator=(Boxed&& other) noexcept;
  ~Boxed();

  T* get() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
};

/// A "C" payload that is not a valid `Control` message but still names its op.
struct UnknownOp {
  Tagged tagged;
  /// Set when the message was refused for the memory its values would
  /// take (DecodeLimits): the reason, to answer with.
  std::optional<std::string> too_large;
};

/// A "D" payload: raw terminal bytes.
struct Data {
  Bytes bytes;
};

using Snapshot = SnapshotPayload;
using History = HistoryPayload;
using GridDiff = GridDiffPayload;
using FileChunk = FileChunkPayload;
using UploadChunk = UploadChunkPayload;

/// One decoded frame; owns its contents.
struct Frame {
  std::variant<Boxed<Control>, UnknownOp, Data, Viewport, Boxed<Event>, Snapshot, History, GridDiff, FileChunk,
               UploadChunk>
      value;

  /// How a payload type is held in `value`.
  template <class T>
  using Held = std::conditional_t<std::is_same_v<T, Control> || std::is_same_v<T, Event>, Boxed<T>, T>;

  template <class T>
  bool is() const {
    return std::holds_alternative<Held<T>>(value);
  }
  template <class T>
  T* get() {
    return get_in<T>(value);
  }
  template <class T>
  const T* get() const {
    return get_in<T>(value);
  }

 private:
  template <class T, class V>
  static auto get_in(V& v) {
    auto* held = std::get_if<Held<T>>(&v);
    if constexpr (std::is_same_v<Held<T>, T>)
      return held;
    else
      return held ? static_cast<std::conditional_t<std::is_const_v<V>, const T*, T*>>(held->get()) : nullptr;
  }
};

/// Decodes a raw frame's payload by its kind. A "C" payload that is not a
/// `Control` message but names its op gives `UnknownOp`; otherwise the
/// errors are "invalid control JSON: {}", "invalid event JSON: {}",
/// "malformed viewport frame" and the binary payload decoders' own.
/// The "D" payload moves into the frame without a copy. JSON payloads are
/// read within `limits`.
Result<Frame> decode_frame(RawFrame raw, const DecodeLimits& limits = {});

}  // namespace plaxon::protocol

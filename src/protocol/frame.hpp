// One decoded frame of the session protocol, and the decoding of a raw frame
// by its kind.
//
// The codec is the same for both directions and every peer: it decodes all
// nine kinds from any stream. Which kinds a receiver accepts in which state
// is the receiver's rule. The header and the incremental reader are
// frame_codec.hpp; stream reading and writing are frame_io.hpp and
// frame_fd.hpp.
#pragma once

#include <variant>

#include "base/error.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payload.hpp"

namespace plaxon::protocol {

/// A "C" payload that is not a valid `Control` message but still names its op.
struct UnknownOp {
  Tagged tagged;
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
  std::variant<Control, UnknownOp, Data, Viewport, Event, Snapshot, History, GridDiff, FileChunk, UploadChunk> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

/// Decodes a raw frame's payload by its kind. A "C" payload that is not a
/// `Control` message but names its op gives `UnknownOp`; otherwise the
/// errors are "invalid control JSON: {}", "invalid event JSON: {}",
/// "malformed viewport frame" and the binary payload decoders' own.
/// The "D" payload moves into the frame without a copy.
Result<Frame> decode_frame(RawFrame raw);

}  // namespace plaxon::protocol

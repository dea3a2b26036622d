// A connection's outbound queue: every frame the daemon sends after the
// hello is one OutboundItem on it, and one writer task (connection_writer)
// drains it in order. Putting an item on the queue never waits. Stream
// bytes, history chunks and grid diffs carry the budget generation they
// were charged in; the writer discards those of an older generation and
// gives written bytes back to the connection's OutboundBudget. Replies and
// events are encoded when they are queued, so their size is charged to the
// budget until the writer has written them.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame.hpp"
#include "session/budget.hpp"
#include "session/mailbox.hpp"

namespace plaxon::daemon {

/// Writes nothing; its signal fires once everything queued before it was
/// written.
struct FlushMarker {
  async::Sender<bool> done;
};

/// A reply ("C") or an event ("E") as written, charged to the budget's
/// control bytes.
struct EncodedFrame {
  bool event = false;
  std::string json;
};

/// The rest of a frame the socket took only in part (or of stream bytes
/// the client's terminal took only in part), written as it is.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
  bool tty = false;
};

/// Lets go of the client's terminal after everything queued before it
/// (see tty.hpp); with `restore`, leaves the alternate screen first. With
/// `report_titles`, the client is then told the window titles the output
/// left pushed there ("tty_closed").
struct TtyClose {
  bool restore = false;
  bool report_titles = false;
};

using OutboundItem = std::variant<protocol::Control, protocol::Event, session::output::StreamBytes,
                                  session::output::Snapshot, session::output::History, session::output::GridDiff,
                                  FlushMarker, protocol::FileChunk, EncodedFrame, RawBytes, TtyClose>;

class SocketExpress;

using OutboundReceiver = async::Receiver<OutboundItem>;

/// The producers' side of the queue. Copies share the queue; it closes when
/// the last copy is gone. Never waits.
class OutboundSender {
 public:
  OutboundSender() = default;
  OutboundSender(async::Sender<OutboundItem> queue, std::shared_ptr<session::OutboundBudget> budget,
                 std::shared_ptr<SocketExpress> express = nullptr)
      : queue_(std::move(queue)), budget_(std::move(budget)), express_(std::move(express)) {}

  /// Queues an item; a reply or an event is encoded now and charged. False
  /// when the writer has gone (the item is dropped).
  bool send(OutboundItem item) const;
  /// Queues a reply already encoded as JSON.
  bool send_encoded(EncodedFrame frame) const;
  bool is_open() const { return queue_.is_open(); }
  /// The queue itself, for the express's frame remainders (already held).
  async::Sender<OutboundItem> queue() const { return queue_; }
  void reset() { queue_.reset(); }

 private:
  bool push(OutboundItem item) const;

  async::Sender<OutboundItem> queue_;
  std::shared_ptr<session::OutboundBudget> budget_;
  /// Held for every queued item until the writer is done with it.
  std::shared_ptr<SocketExpress> express_;
};

/// The bytes an item was charged for (0 for uncharged kinds) and its
/// generation.
struct Charge {
  std::uint64_t bytes = 0;
  std::uint64_t generation = 0;
};
Charge charge_of(const OutboundItem& item);
Charge charge_of(const session::SessionOutput& item);

}  // namespace plaxon::daemon

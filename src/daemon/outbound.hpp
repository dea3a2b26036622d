// A connection's outbound queue: every frame the daemon sends after the
// hello is one OutboundItem on it, and one writer task (connection_writer)
// drains it in order. Putting an item on the queue never waits. Stream
// bytes, history chunks and grid diffs carry the budget generation they
// were charged in; the writer discards those of an older generation and
// gives written bytes back to the connection's OutboundBudget.
#pragma once

#include <memory>
#include <variant>

#include "async/channel.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame.hpp"
#include "session/handle.hpp"

namespace plaxon::daemon {

/// Writes nothing; its signal fires once everything queued before it was
/// written.
struct FlushMarker {
  async::Sender<bool> done;
};

using OutboundItem =
    std::variant<protocol::Control, protocol::Event, session::output::StreamBytes,
                 session::output::Snapshot, session::output::History, session::output::GridDiff,
                 FlushMarker, protocol::FileChunk>;

using OutboundSender = async::Sender<OutboundItem>;
using OutboundReceiver = async::Receiver<OutboundItem>;

/// The bytes an item was charged for (0 for uncharged kinds) and its
/// generation.
struct Charge {
  std::uint64_t bytes = 0;
  std::uint64_t generation = 0;
};
Charge charge_of(const OutboundItem& item);
Charge charge_of(const session::SessionOutput& item);

}  // namespace plaxon::daemon

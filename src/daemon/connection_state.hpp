// What the connection task, the dispatcher and the attachment share while a
// connection is in control mode or attached. All of it lives on the
// connection's strand, so nothing here is locked.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/doorbell.hpp"
#include "base/terminal_keys.hpp"
#include "daemon/context.hpp"
#include "daemon/outbound.hpp"
#include "daemon/read_stash.hpp"
#include "daemon/reply_cache.hpp"
#include "daemon/writer.hpp"
#include "protocol/frame.hpp"
#include "session/budget.hpp"

namespace plaxon::files {
class OpenRoots;
}  // namespace plaxon::files
namespace plaxon::subscriptions {
class CancelRegistry;
}  // namespace plaxon::subscriptions

namespace plaxon::pty {
class InputRoom;
}

namespace plaxon::daemon {

class TtyLink;
class TypedInput;
class WaitingSends;

struct ClientState {
  std::string client_id;
  std::set<std::string, std::less<>> caps;
  bool hello_seen = false;

  bool granted(std::string_view cap) const { return caps.find(cap) != caps.end(); }
};

/// The capabilities whose requests this daemon serves; a hello is granted
/// no others.
inline constexpr std::array<std::string_view, 23> kServedCapabilities = {
    "events",        "send_wait", "view",      "view_import", "arrange",    "resources", "handoff",   "snapshot",
    "scrollback",    "grid_diff", "vt_stream", "vt_input",    "vt_answers", "viewport",  "vt_resume", "agents",
    "spawn_command", "fs_watch",  "files",     "upload",      "git",        "local_tty", "tty_keys"};

/// The hello's verdict: accepted with the granted capabilities in the
/// client's order, or refused as incompatible.
struct HelloDecision {
  bool accepted = false;
  std::vector<std::string> caps;
};
HelloDecision negotiate_hello(const protocol::control::Hello& hello);

// What wakes the connection: a client frame (or the end of the stream or a
// read error), a daemon event, the end of the event broadcast, the end of the
// attachment's forwarder.
struct FrameArrived {
  Result<std::optional<protocol::Frame>> frame;
};
struct DaemonEvent {
  protocol::Event event;
};
struct EventsClosed {};
struct ForwarderEnded {};
/// The daemon stopped reading the client's terminal: the detach key, or
/// the end of its input.
struct TtyEnded {
  bool detached = false;
  bool alone = false;  ///< the detach key came alone (TtyLink::detach_alone)
};
/// The daemon left the reading of the client's terminal to the client
/// (TtyLink::KeysEnd::client_reads).
struct TtyKeysBack {
  bool paste = false;  ///< the keys read opened a bracketed paste
};
/// The writer caught up after reading was paused: read the next frame.
struct ReadingResumed {};
/// The outbound budget stayed full past the limit: drop the client.
struct ClientStalled {};
/// The client hung up; what it sent before is still being read.
struct ClientHungUp {};
/// An event of a resource the client subscribed to.
struct ResourceEvent {
  protocol::Event event;
};
/// The answer to a send that waited for its program (send_input_reply).
struct InputDone {
  std::optional<std::uint64_t> seq;
  protocol::Control reply;
  bool cache = false;
  /// The first request and each retry of it with the same seq.
  std::size_t answers = 1;
};
using InboxItem = std::variant<FrameArrived, DaemonEvent, EventsClosed, ForwarderEnded, ResourceEvent, ReadingResumed,
                               ClientStalled, ClientHungUp, TtyEnded, TtyKeysBack, InputDone>;

/// While set, the reader hands each data frame to `on_data` at once and
/// reads on, instead of passing it through the inbox and waiting for the
/// connection to ask for the next frame; not while the outbound budget is
/// full (reading then pauses as for any frame). With a `room`, the reader
/// reads nothing while the program's input backlog is full.
class InputFastPath {
 public:
  void set(std::function<void(protocol::Data&)> handler, std::shared_ptr<TypedInput> input = nullptr) {
    std::lock_guard lock(mutex_);
    on_data_ = std::move(handler);
    input_ = std::move(input);
  }
  std::shared_ptr<TypedInput> input() {
    std::lock_guard lock(mutex_);
    return input_;
  }
  /// False (the frame untouched) when no handler is set.
  bool take(protocol::Data& data) {
    std::lock_guard lock(mutex_);
    if (!on_data_) return false;
    on_data_(data);
    return true;
  }

 private:
  std::mutex mutex_;
  std::function<void(protocol::Data&)> on_data_;
  std::shared_ptr<TypedInput> input_;
};

/// Fired when the connection ends on a fatal protocol error: what is still
/// pending on it (a "wait") stops at once instead of answering into it.
class EndSignal {
 public:
  /// Calls `on_end` once when the signal fires (at once if it has fired);
  /// the number lets the caller forget it.
  std::uint64_t watch(std::function<void()> on_end);
  void forget(std::uint64_t number);
  void fire();

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

/// How long a connection may keep its outbound budget full (its client not
/// reading) before it is dropped.
inline constexpr std::chrono::seconds kStalledClientLimit{30};

/// Counts a connection whose attachment takes part in a handoff (it asked
/// for "carry": told of the handoff, it closes its side, and what it sent
/// is carried) from its attach until it is gone (carrying_attachments).
struct CarryingAttachment {
  CarryingAttachment();
  ~CarryingAttachment();
  CarryingAttachment(const CarryingAttachment&) = delete;
  CarryingAttachment& operator=(const CarryingAttachment&) = delete;
};

struct Connection {
  std::shared_ptr<Socket> socket;
  DaemonContext daemon;
  ClientState client;
  OutboundSender queue;
  std::shared_ptr<session::OutboundBudget> budget;
  /// Stream bytes straight to the socket while nothing else is on the way.
  std::shared_ptr<SocketExpress> express;
  /// The client's terminal, when it hands it over while attached.
  std::shared_ptr<TtyLink> tty;
  /// The client asked to be told the titles left on its terminal when the
  /// session is carried to a new daemon image.
  bool tty_titles = false;
  async::Sender<InboxItem> inbox_sender;
  async::Receiver<InboxItem> inbox;
  /// Handed to the resource registry for the client's subscriptions.
  async::Sender<protocol::Event> resource_events;
  /// Rung once per handled frame: the reader may read the next one.
  std::shared_ptr<async::Doorbell> read_next;
  /// What the reader read past the frame it returned.
  std::shared_ptr<ReadStash> stash = std::make_shared<ReadStash>();
  /// While attached: typed input, handled by the reader itself.
  std::shared_ptr<InputFastPath> fast_input = std::make_shared<InputFastPath>();
  /// Follows the bracketed pastes in the data the attached client sent.
  std::shared_ptr<DetachScanner> paste_tracker = std::make_shared<DetachScanner>();
  /// Set once attached with "carry"; the connection is destroyed after its
  /// writer ended.
  std::optional<CarryingAttachment> carrying;
  /// The event families the client subscribed to; shared with the event
  /// pump, which passes on nothing else.
  std::shared_ptr<std::set<std::string, std::less<>>> event_filter =
      std::make_shared<std::set<std::string, std::less<>>>();
  ReplyCache cache;
  /// The sends that wait for their program, by session (made on first use).
  std::shared_ptr<WaitingSends> waiting_sends;
  /// The running searches of this connection, by request seq.
  std::shared_ptr<subscriptions::CancelRegistry> searches;
  /// The workspace roots this connection opened; reads stay inside them.
  std::shared_ptr<files::OpenRoots> open_roots;
  /// Fired by end_with_error.
  std::shared_ptr<EndSignal> ending = std::make_shared<EndSignal>();

  /// The next inbox item; none when every source is gone.
  boost::asio::awaitable<std::optional<InboxItem>> next();
  /// Lets the reader take the next frame, unless more than the budget waits
  /// to be written: then reading pauses until the writer catches up
  /// (ReadingResumed) or the limit passes (ClientStalled).
  void read_next_frame();
  /// Ends a stalled client: logged, and its queue is not drained.
  void drop_stalled();
  /// Queues an error reply directly (not cached).
  void queue_error(std::optional<std::uint64_t> re, protocol::ErrorCode code, std::string message,
                   bool retryable = false);
  /// A fatal protocol error: queues it as the last frame, so the connection
  /// ends once it is written, and cancels what is pending on it.
  void end_with_error(std::string message, protocol::ErrorCode code = protocol::ErrorCode::proto_error);
};

/// The proto_error message for a "tty" request outside an attachment that
/// announced its terminal.
inline constexpr std::string_view kTtyWithoutAttachment = "tty needs an attachment that asked for it on this channel";

/// The proto_error message for a frame kind the daemon never accepts from a
/// client ("snapshot frames are host-to-client only", …); none for the
/// other kinds.
std::optional<std::string_view> host_only_frame_message(const protocol::Frame& frame);

/// The message of the error that answers a request that did not decode:
/// "unknown op: {}", or why it was too large to decode.
std::string unknown_op_message(const protocol::UnknownOp& unknown);

}  // namespace plaxon::daemon

// The commands a session task accepts and what it sends to each attachment.
//
// The session task owns all session state; everything else talks to it by
// sending a SessionCommand on its unbounded command channel. Replies come
// back on one-shot channels carried inside the commands. Each attachment has
// an output channel of SessionOutput items that the connection's forwarder
// turns into frames. The handle itself is in handle.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "protocol/attach_flags.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/payload.hpp"
#include "protocol/session_records.hpp"
#include "session/answer_settings.hpp"
#include "session/budget.hpp"
#include "session/handle.hpp"
#include "session/ticket.hpp"

namespace plaxon::tombstone {
class TombstoneLog;
}

namespace plaxon::session {

class SessionRegistry;

// What a session puts on one attachment's output channel.
namespace output {
struct StreamBytes {
  Chunk bytes;
  std::uint64_t generation = 0;  ///< budget generation the bytes were charged in
};
struct Snapshot {
  protocol::SnapshotPayload snapshot;
};
struct History {
  std::shared_ptr<const protocol::Bytes> payload;  ///< encoded "H" payload
  std::uint64_t generation = 0;
};
struct GridDiff {
  std::shared_ptr<const protocol::Bytes> payload;  ///< encoded "G" payload
  std::uint64_t generation = 0;
};
struct Message {
  protocol::Control message;
};
struct Event {
  protocol::Event event;
};
struct Exit {
  std::int32_t status = -1;
};
}  // namespace output

using SessionOutput = std::variant<output::StreamBytes, output::Snapshot, output::History, output::GridDiff,
                                   output::Message, output::Event, output::Exit>;

/// The attached connection's socket, for stream bytes that may skip the
/// output channel: written at once, on the session's thread, when nothing
/// sent before them is still on the way.
class DirectOutput {
 public:
  virtual ~DirectOutput() = default;
  /// Writes `bytes` as data frames when `channel` is empty and the
  /// connection has nothing queued or being written; false when nothing was
  /// written (the caller sends them on `channel` as usual).
  virtual bool try_write(const Chunk& bytes, const async::Sender<SessionOutput>& channel) = 0;
};

/// Everything one live session carries across a handoff; defined with the
/// handoff code.
struct CarriedState;
class CarriedInput;

// The commands, in their fixed order.
namespace command {
struct Attach {
  std::string client_id;
  std::uint16_t rows = 0, cols = 0;
  protocol::AttachFlags flags;
  std::optional<AnswerSettings> answers;
  std::optional<protocol::ResumeSpec> resume_point;
  async::Sender<SessionOutput> output;
  std::shared_ptr<OutboundBudget> budget;
  /// Optional: the connection's socket for stream bytes (see DirectOutput).
  std::shared_ptr<DirectOutput> direct;
  /// The "attached" reply but its "re": the session, its size and whether
  /// this client holds the write token.
  async::Sender<protocol::control::Attached> reply;
  /// Optional: an attach its asker gave up on registers nothing.
  std::shared_ptr<Ticket> ticket = {};
};
struct SetAnswers {
  std::string client_id;
  AnswerSettings answers;
};
struct RequestSnapshot {
  std::string client_id;
};
struct ClaimWriter {
  std::string client_id;
  async::Sender<bool> reply;
  /// Optional: a claim its asker gave up on takes nothing.
  std::shared_ptr<Ticket> ticket = {};
};
struct Detach {
  std::string client_id;
};
struct Input {
  std::string client_id;
  std::vector<std::uint8_t> bytes;
};
struct ClientEvent {
  std::string client_id;
  protocol::Event event;
};
struct Viewport {
  std::string client_id;
  std::uint16_t rows = 0, cols = 0;
  bool claim = true;
};
struct Send {
  std::vector<std::uint8_t> bytes;
  /// Optional: answered true when the bytes were queued for the program,
  /// false when its input backlog is full (reply "busy") or it has gone.
  async::Sender<bool> queued;
  /// Optional: bytes whose sender gave up on them are not written.
  std::shared_ptr<Ticket> ticket = {};
};
struct SetStatus {
  protocol::control::SetStatus report;
  async::Sender<bool> reply;
};
struct Info {
  async::Sender<protocol::SessionInfo> reply;
  /// Answer once a probe of the terminal's current foreground has come
  /// back, rather than from the last periodic one.
  bool fresh_foreground = false;
};
struct Handoff {
  async::Sender<std::shared_ptr<CarriedState>> reply;
  /// Takes the writer's input once the session has let go of its terminal.
  std::shared_ptr<CarriedInput> input = {};
};
struct Kill {
  protocol::EndReason reason = protocol::EndReason::killed;
};
}  // namespace command

using SessionCommand =
    std::variant<command::Attach, command::SetAnswers, command::RequestSnapshot, command::ClaimWriter, command::Detach,
                 command::Input, command::ClientEvent, command::Viewport, command::Send, command::SetStatus,
                 command::Info, command::Handoff, command::Kill>;

struct CommandQueue {
  async::Sender<SessionCommand> sender;
};

/// Queues a command; for Kill, first records its reason in the end cell
/// unless one is recorded. False when the session task has gone.
bool send_session_command(const SessionHandle& handle, SessionCommand command);

/// Applies a command at once on the calling thread, under the session's
/// lock, while its task serves (a keystroke then reaches the program
/// without a hand-over to the task); otherwise, and for Handoff and Kill,
/// queues it as send_session_command does. A caller that uses it for one
/// attachment uses it for all of that attachment's commands, so they stay
/// in order.
bool apply_session_command(const SessionHandle& handle, SessionCommand command);
/// The same for input, whose bytes stay in `input` when it is refused.
bool apply_session_input(const SessionHandle& handle, command::Input& input);

/// Asks the session for its SessionInfo; none when it has ended.
boost::asio::awaitable<std::optional<protocol::SessionInfo>> request_session_info(const SessionHandle& handle,
                                                                                  bool fresh_foreground = false);

/// How long a request waits for a session's answer. A session can be slow
/// to answer for long (its terminal still decoding what it was given, a
/// stopped thread): past this it is described from what the daemon knows
/// of it (known_session_info), so that one session never holds a request.
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

/// One session's answer within a limit: `info` when it answered, none when
/// it has ended (`late` false) or when the limit passed first (`late`).
struct InfoAnswer {
  std::optional<protocol::SessionInfo> info;
  bool late = false;
};
boost::asio::awaitable<InfoAnswer> request_session_info_within(const SessionHandle& handle,
                                                               std::chrono::milliseconds limit,
                                                               bool fresh_foreground = false);

/// The answers of many sessions: those given in time, and the sessions that
/// gave none by then and had not ended.
struct GatheredInfos {
  std::vector<protocol::SessionInfo> answered;
  std::vector<SessionHandle> late;
};

/// Asks every session for its SessionInfo at once and gathers the answers
/// given within `limit`, oldest first (by creation time, then id); a session
/// that has ended is left out. With
/// `fresh_foreground` the probes run side by side, not one after another.
boost::asio::awaitable<GatheredInfos> request_session_infos(std::vector<SessionHandle> handles,
                                                            std::chrono::milliseconds limit,
                                                            bool fresh_foreground = false);

/// What the daemon knows of a live session without asking it: its handle
/// and its roster entry (`roster`, when there is one). Its size, clients and
/// probes are unknown: zero, none.
protocol::SessionInfo known_session_info(const SessionHandle& handle, const tombstone::TombstoneLog* roster);

/// The answers and, for the late sessions `registry` still holds, what is
/// known of them; oldest first.
std::vector<protocol::SessionInfo> answered_or_known(GatheredInfos gathered, const SessionRegistry& registry,
                                                     const tombstone::TombstoneLog* roster);

}  // namespace plaxon::session

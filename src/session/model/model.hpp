// The terminal-model thread of a session ("plaxond-vt"): it owns the
// session's vt::Terminal. The session task sends VtRequests on a blocking
// queue and receives VtReplies on an async channel; shared are the
// pending-bytes counter, the input encoders, and the terminal under the
// model's lock for a snapshot taken while the model is idle.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "protocol/payload.hpp"
#include "session/model/queue.hpp"
#include "session/status/state.hpp"
#include "vt/color.hpp"
#include "vt/input.hpp"

namespace plaxon::vt {
class Terminal;
}

namespace plaxon::session::model {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// Input encoders and the program's modes, shared with the session task.
struct SharedInputState {
  std::mutex mutex;
  vt::InputEncoders encoders;
};

/// The attached terminal's identity and colours.
struct VtAnswers {
  std::string xtversion;
  std::optional<std::vector<vt::Rgb>> palette;
  std::optional<vt::Rgb> foreground, background, cursor;
  std::uint8_t scheme = 2;  ///< 0 light, 1 dark, 2 unknown
  friend bool operator==(const VtAnswers&, const VtAnswers&) = default;
};

/// Identifies a snapshot request to its sender; returned unchanged.
struct SnapshotTicket {
  std::string client_id;
  std::uint64_t request_id = 0;
  friend bool operator==(const SnapshotTicket&, const SnapshotTicket&) = default;
};

/// What a handoff yields: the native snapshot, or why it could not be made.
using HandoffSnapshot = Result<protocol::Bytes>;

namespace request {
struct Output {
  SharedBytes bytes;
};
struct Watch {
  bool enable = false;
  bool include_text = false;
};
struct Resize {
  std::uint16_t rows = 0, cols = 0;
  bool reflow = false;
};
struct Snapshot {
  SnapshotTicket ticket;
  bool history = false;
  bool native = false;
  /// The screen's cells; without them the grid carries only the size,
  /// cursor, title and screen (a client drawing from the repaint).
  bool cells = true;
};
struct GridDiffs {
  bool on = false;
};
struct Answering {
  bool on = false;
};
struct Answers {
  VtAnswers answers;
};
struct HostAnswers {
  bool on = false;
};
struct Stop {};
struct Handoff {
  async::Sender<HandoffSnapshot> reply;
};
/// Another client holds the write token (or none does): the former
/// writer's answers stop being given.
struct WriterChanged {};
}  // namespace request

using VtRequest = std::variant<request::Output, request::Watch, request::Resize, request::Snapshot, request::GridDiffs,
                               request::Answering, request::Answers, request::HostAnswers, request::Stop,
                               request::Handoff, request::WriterChanged>;

/// The visible screen in protocol cells.
struct ScreenGrid {
  std::vector<protocol::Cell> cells;  ///< rows x cols, row by row
  std::optional<std::string> title;
  std::uint16_t rows = 0, cols = 0;
  std::uint16_t cursor_x = 0, cursor_y = 0;
  std::uint8_t active_screen = 0;  ///< 0 primary, 1 alternate
};

/// Scrollback rows of a snapshot, newest first, with the terminal's total.
struct HistoryRows {
  std::vector<std::vector<protocol::Cell>> rows;
  std::uint64_t total = 0;
};

struct VtSnapshot {
  SnapshotTicket ticket;
  /// Set when the model is unusable or the grid capture failed; then the
  /// other parts are empty.
  std::optional<std::string> error;
  ScreenGrid grid;
  /// None when not asked for; else the rows or the capture's error text.
  std::optional<std::variant<HistoryRows, std::string>> history;
  /// The VT repaint bytes, or the error text.
  std::variant<protocol::Bytes, std::string> vt;
  std::optional<protocol::Bytes> native;
};

namespace item {
struct Title {
  std::string text;
  friend bool operator==(const Title&, const Title&) = default;
};
struct Progress {
  status::Progress value;
  friend bool operator==(const Progress&, const Progress&) = default;
};
/// Aggregated program status: idle 0, working 1, done 2, blocked 3, error 4, 255 none.
struct AgentStatus {
  std::uint8_t value = 255;
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};
}  // namespace item
using ReportItem = std::variant<item::Title, item::Progress, item::AgentStatus>;

namespace reply {
struct GridDiff {
  std::vector<protocol::DirtyRow> dirty;
  std::uint32_t seq = 0;
  std::uint16_t rows = 0, cols = 0, cursor_x = 0, cursor_y = 0;
  std::uint8_t active_screen = 0;
};
struct Keyframe {
  ScreenGrid grid;
};
struct Reports {
  std::vector<ReportItem> items;
};
struct Tick {
  std::optional<std::string> text;
  std::uint64_t bytes = 0;
  bool changed = false;
};
struct FocusReporting {};
struct PtyWrite {
  std::string bytes;
};
struct Snapshot {
  VtSnapshot snapshot;
};
}  // namespace reply

using VtReply = std::variant<reply::GridDiff, reply::Keyframe, reply::Reports, reply::Tick, reply::FocusReporting,
                             reply::PtyWrite, reply::Snapshot>;

using RequestSender = QueueSender<VtRequest>;

/// Lets the pty reader wait while the model is far behind: the reader sets
/// `waiting` and the thread calls `wake` once the backlog has fallen to
/// `resume_at` (or when the thread ends).
struct FeedPace {
  std::uint64_t resume_at = 0;
  std::atomic<bool> waiting{false};
  std::function<void()> wake;

  /// From the thread: wakes a waiting reader when `pending` allows it.
  void drained(std::uint64_t pending) {
    if (pending <= resume_at && waiting.load() && waiting.exchange(false) && wake) wake();
  }
  /// From the thread as it ends.
  void release() {
    waiting.store(false);
    if (wake) wake();
  }
};

/// Where the thread sends its replies: a channel, or a function that
/// passes each one on (false once nobody takes them). The thread lets go
/// of it as it ends.
class ReplySink {
 public:
  ReplySink() = default;
  ReplySink(async::Sender<VtReply> tx)  // NOLINT: a channel is the usual sink
      : send_([tx = std::move(tx)](VtReply reply) { return tx.send(std::move(reply)); }) {}
  explicit ReplySink(std::function<bool(VtReply)> send) : send_(std::move(send)) {}
  bool send(VtReply reply) const { return send_ && send_(std::move(reply)); }

 private:
  std::function<bool(VtReply)> send_;
};

/// Everything the thread is started with.
struct ModelStart {
  std::optional<protocol::Bytes> carried_snapshot;
  std::uint16_t rows = 24, cols = 80;
  ReplySink replies;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_bytes;
  std::shared_ptr<SharedInputState> input_state;
  std::shared_ptr<FeedPace> pace;  ///< none: nobody waits on the backlog
  /// Every how many grid diffs a whole grid goes instead.
  std::uint32_t keyframe_every = 256;
};

/// A joinable operating-system thread created with an explicit stack size.
class ModelThreadHandle {
 public:
  ModelThreadHandle() = default;
  explicit ModelThreadHandle(pthread_t id) : id_(id), joinable_(true) {}
  ModelThreadHandle(ModelThreadHandle&& other) noexcept
      : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  ModelThreadHandle& operator=(ModelThreadHandle&& other) noexcept {
    if (this != &other) {
      if (joinable_) detach();
      id_ = other.id_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  ModelThreadHandle(const ModelThreadHandle&) = delete;
  ModelThreadHandle& operator=(const ModelThreadHandle&) = delete;
  /// A handle nobody joined lets its thread end on its own.
  ~ModelThreadHandle() {
    if (joinable_) detach();
  }

  bool joinable() const { return joinable_; }
  void join() {
    if (std::exchange(joinable_, false)) pthread_join(id_, nullptr);
  }
  void detach() {
    if (std::exchange(joinable_, false)) pthread_detach(id_);
  }

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

/// The model's terminal as another thread may read it. The model thread
/// holds `mutex` while it takes and handles requests and releases it only
/// with nothing taken and unhandled.
struct ModelShare {
  std::mutex mutex;
  /// The terminal while it is usable; null before, after a failure and
  /// once the thread ends. Under `mutex`.
  vt::Terminal* terminal = nullptr;
  /// Replies sent and not yet handled by the session task.
  std::atomic<std::uint64_t> replies_unserved{0};
  /// The last small snapshot without cells or native (the repaint, with
  /// the scrollback when `repaint_history`), kept until a request changes
  /// the screen. Under `mutex`.
  std::optional<VtSnapshot> repaint;
  bool repaint_history = false;
  /// Set once the session has ended: nobody will see what is still queued,
  /// and the thread ends without feeding it to the terminal.
  std::atomic<bool> abandoned{false};
};

struct ModelThread {
  RequestSender requests;
  ModelThreadHandle thread;  ///< the owner joins it (off the async runtime)
  std::shared_ptr<ModelShare> share;
};

/// Starts the thread "plaxond-vt". Error: "spawning VT sidecar thread: {}".
Result<ModelThread> spawn_model_thread(ModelStart start);

/// The snapshot built on the calling thread, as the model thread would
/// build it next, when the model is idle: its lock free at once, nothing
/// queued for it that changes what a snapshot shows (only switches such as
/// GridDiffs or HostAnswers, and other snapshots) and none of its replies
/// still on the way. None: ask through the queue.
std::optional<VtSnapshot> snapshot_at_once(ModelShare& share, const RequestSender& requests,
                                           const request::Snapshot& request);

/// Seeds the shared input state before the thread starts: from the carried
/// snapshot when it decodes (true), else from a scratch terminal fed the
/// ring (false; the caller then feeds the ring to the thread as Output and
/// drops the snapshot). Logs an undecodable snapshot.
bool seed_input_state(SharedInputState& state, const std::optional<protocol::Bytes>& snapshot,
                      std::span<const SharedBytes> ring, std::uint16_t rows, std::uint16_t cols);

/// Lowers the pending-bytes counter by `n`, stopping at 0.
void release_pending(std::atomic<std::uint64_t>& pending, std::uint64_t n);

// Pieces of the thread, exposed for tests.

/// XTVERSION text as the model answers with it: printable characters only,
/// at most 256 bytes, interned in a process-wide list of at most 64 texts
/// (empty once the list is full).
std::string intern_xtversion(std::string_view text);

/// SipHash-1-3 with zero keys.
std::uint64_t siphash13(std::string_view data);

/// Screen text of a tick: rows of `cols` code points, "\n" between rows,
/// trailing blanks dropped, zero and invalid code points as spaces.
std::string screen_text(std::span<const std::uint32_t> codepoints, std::uint16_t cols);

protocol::Cell to_protocol_cell(const vt::GridCell& cell);
ScreenGrid to_screen_grid(const vt::RenderGrid& grid);

/// Byte-wise scanner for OSC 0/2 titles and OSC 9;4 progress, state kept
/// across calls.
class OscScanner {
 public:
  void scan(std::span<const std::uint8_t> bytes, std::vector<ReportItem>& items);

 private:
  enum class State : std::uint8_t { ground, escape, osc, osc_escape };
  void finish(std::vector<ReportItem>& items);
  State state_ = State::ground;
  std::string payload_;
  bool overflow_ = false;
};

}  // namespace plaxon::session::model

// The session task's side of its terminal-model thread: the request sender
// with the pending-bytes limit, the shared input state, the thread's join
// handle, and starting the model for a session (fresh, or from a carried
// snapshot and ring).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "pty/pty.hpp"
#include "session/handle.hpp"
#include "session/model/model.hpp"
#include "session/ports.hpp"

namespace plaxon::session {

class ModelLink {
 public:
  /// Output handed over and not yet consumed may reach 16 MiB (exactly
  /// 16 MiB passes); beyond it the model is stale.
  static constexpr std::uint64_t kPendingLimit = 16 * 1024 * 1024;
  /// The pty reader waits while more than this is pending, until the model
  /// is down to kResumeAt: a busy program is paced to its terminal model
  /// instead of running it into the limit above.
  static constexpr std::uint64_t kPaceAt = 2 * 1024 * 1024;
  static constexpr std::uint64_t kResumeAt = 512 * 1024;

  ModelLink(std::string session_id, model::RequestSender requests, std::shared_ptr<std::atomic<std::uint64_t>> pending,
            std::shared_ptr<model::SharedInputState> input_state, model::ModelThreadHandle thread,
            std::shared_ptr<model::FeedPace> pace = nullptr, std::shared_ptr<model::ModelShare> share = nullptr);
  ~ModelLink();
  ModelLink(const ModelLink&) = delete;
  ModelLink& operator=(const ModelLink&) = delete;

  /// Sends one request; false once the thread has gone (logged once).
  bool send(model::VtRequest request);
  /// Hands an output chunk over as Output under the pending limit. The
  /// thread is woken by wake_fed(), so the chunk can reach the clients
  /// first.
  ModelFeed feed(const Chunk& chunk);
  /// Wakes the thread for the chunks fed since the last call.
  void wake_fed();
  /// The snapshot built here and now while the model is idle; none when it
  /// has to be asked through the queue.
  std::optional<model::VtSnapshot> snapshot_at_once(const model::request::Snapshot& request);
  /// The session task has handled one of the thread's replies.
  void reply_served();
  /// Sends Stop and drops the sender, so no further request reaches it.
  void stop();
  /// Stops it, and what it was still given is not fed to the terminal:
  /// the session has ended and nobody will see it.
  void abandon();
  bool stopped() const { return stopped_.load(); }
  /// True when the reader should wait before reading more; it then waits for
  /// the wake given at the start. Marks the reader as waiting.
  bool hold_reader();

  const std::shared_ptr<model::SharedInputState>& input_state() const { return input_state_; }
  std::uint64_t pending() const { return pending_->load(); }
  /// The join handle, for joining off the async runtime.
  model::ModelThreadHandle take_thread() { return std::move(thread_); }

 private:
  std::string session_id_;
  model::RequestSender requests_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  std::shared_ptr<model::SharedInputState> input_state_;
  model::ModelThreadHandle thread_;
  std::shared_ptr<model::FeedPace> pace_;
  std::shared_ptr<model::ModelShare> share_;
  /// Read by the pty reader without the session's lock.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> fed_unwoken_{false};
};

/// What a session's model starts from.
struct ModelSeed {
  std::string session_id;
  pty::WindowSize size;
  /// Native snapshot carried across a handoff; none for a new session.
  std::optional<protocol::Bytes> carried_snapshot;
  /// The carried replay ring, oldest first; fed to the model when no
  /// snapshot decodes.
  std::span<const Chunk> carried_ring;
  /// Called from the thread when a held reader may read again.
  std::function<void()> wake_reader;
  /// Takes the thread's replies (from the thread).
  model::ReplySink replies;
  std::uint32_t keyframe_every = model::ModelStart{}.keyframe_every;
};

struct StartedModel {
  std::shared_ptr<ModelLink> link;
};

/// Seeds the input state, starts the thread and, unless the carried
/// snapshot decoded, feeds it the carried ring. Error: "spawning VT sidecar
/// thread: {}".
Result<StartedModel> start_session_model(ModelSeed seed);

/// Joins the thread on a thread of its own and resumes when it has ended.
boost::asio::awaitable<void> join_model(std::shared_ptr<ModelLink> link);

}  // namespace plaxon::session

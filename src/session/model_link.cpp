// The session side of the terminal-model thread (see model_link.hpp).
#include "session/model_link.hpp"

#include <thread>

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "base/thread_start.hpp"
#include "log/log.hpp"

namespace plaxon::session {

// The pace and share may be null, and the methods using them check for that. The pending counter
// is dereferenced unchecked, so it must be set.
ModelLink::ModelLink(std::string session_id, model::RequestSender requests,
                     std::shared_ptr<std::atomic<std::uint64_t>> pending,
                     std::shared_ptr<model::SharedInputState> input_state, model::ModelThreadHandle thread,
                     std::shared_ptr<model::FeedPace> pace, std::shared_ptr<model::ModelShare> share)
    : session_id_(std::move(session_id)),
      requests_(std::move(requests)),
      pending_(std::move(pending)),
      input_state_(std::move(input_state)),
      thread_(std::move(thread)),
      pace_(std::move(pace)),
      share_(std::move(share)) {}

ModelLink::~ModelLink() {
  // Never block here: a thread nobody joined is told to stop and left to end.
  stop();
  if (thread_.joinable()) thread_.detach();
}

bool ModelLink::send(model::VtRequest request) {
  if (stopped_) return false;
  if (requests_.send(std::move(request))) return true;
  // Later calls return at the check above, which keeps the log to a single line.
  stopped_ = true;
  requests_.reset();
  log::print("plaxond: VT sidecar for session {} stopped\n", session_id_);
  return false;
}

ModelFeed ModelLink::feed(const Chunk& chunk) {
  if (stopped_) return ModelFeed::gone;
  const std::uint64_t n = chunk->size();
  std::uint64_t current = pending_->load();
  for (;;) {
    // The first test keeps the subtraction from wrapping. With 16777000 bytes pending, a chunk of
    // 216 reaches the limit exactly and passes, while 217 is stale.
    if (n > kPendingLimit || current > kPendingLimit - n) return ModelFeed::stale;
    // A failed exchange reloads the count, and the limit is tested again before the next try.
    if (pending_->compare_exchange_weak(current, current + n)) break;
  }
  // The bytes are counted before the chunk is queued. A release that ran ahead of the addition
  // would be clamped at zero and leave the count too high for good.
  if (!stopped_ && requests_.send_quiet(model::request::Output{chunk})) {
    // Set after queuing, so whoever clears the flag wakes the thread to a queue that already has
    // the chunk.
    fed_unwoken_ = true;
    return ModelFeed::fed;
  }
  // The queue refused the chunk, so its reservation is taken back.
  model::release_pending(*pending_, n);
  if (!stopped_) send(model::request::Stop{});  // logs the thread's end once
  return ModelFeed::gone;
}

void ModelLink::wake_fed() {
  // The exchange lets one wake cover several chunks and makes a call with nothing new cost no
  // queue lock.
  if (fed_unwoken_.exchange(false)) requests_.wake();
}

std::optional<model::VtSnapshot> ModelLink::snapshot_at_once(const model::request::Snapshot& request) {
  if (stopped_ || !share_) return std::nullopt;
  return model::snapshot_at_once(*share_, requests_, request);
}

void ModelLink::reply_served() {
  // Call it once per reply, as the count is shared with the thread.
  if (share_) --share_->replies_unserved;
}

void ModelLink::stop() {
  if (stopped_) return;
  // Goes straight to the queue, so a thread that has already ended is not logged here.
  requests_.send(model::request::Stop{});
  requests_.reset();
  stopped_ = true;
  if (pace_) pace_->release();
}

void ModelLink::abandon() {
  // Stored before Stop is queued. The queue's mutex then orders the two, so a thread that takes
  // that Stop also sees the flag despite the relaxed store.
  if (share_) share_->abandoned.store(true, std::memory_order_relaxed);
  stop();
}

bool ModelLink::hold_reader() {
  if (stopped_ || !pace_ || pending_->load() <= kPaceAt) return false;
  // Waiting is published before the count is read again; in the other order the thread could drain
  // in the gap and wake nobody. With 300 KiB left at the second read, the mark is withdrawn and
  // the reader goes on.
  pace_->waiting.store(true);
  // The thread may have drained in between: it then saw no waiter.
  if (pending_->load() > kResumeAt && !stopped_) return true;
  pace_->waiting.store(false);
  return false;
}

Result<StartedModel> start_session_model(ModelSeed seed) {
  auto input_state = std::make_shared<model::SharedInputState>();
  std::vector<model::SharedBytes> ring(seed.carried_ring.begin(), seed.carried_ring.end());
  // Runs before the thread starts, so the encoders are seeded by then, and before the snapshot is
  // moved away below.
  const bool decoded =
      model::seed_input_state(*input_state, seed.carried_snapshot, ring, seed.size.rows, seed.size.cols);
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  model::ModelStart start;
  if (decoded) start.carried_snapshot = std::move(seed.carried_snapshot);
  start.rows = seed.size.rows;
  start.cols = seed.size.cols;
  start.replies = std::move(seed.replies);
  // The link and the thread must share this one counter, since feed adds to it and consumption
  // lowers it.
  start.pending_bytes = pending;
  start.input_state = input_state;
  start.keyframe_every = seed.keyframe_every;
  std::shared_ptr<model::FeedPace> pace;
  // Without a wake callback there is no pace, and hold_reader then always answers false.
  if (seed.wake_reader) {
    pace = std::make_shared<model::FeedPace>();
    pace->resume_at = ModelLink::kResumeAt;
    pace->wake = std::move(seed.wake_reader);
    start.pace = pace;
  }
  auto thread = model::spawn_model_thread(std::move(start));
  if (!thread) return fail(std::move(thread.error()));
  auto link = std::make_shared<ModelLink>(seed.session_id, std::move(thread->requests), std::move(pending),
                                          std::move(input_state), std::move(thread->thread), std::move(pace),
                                          std::move(thread->share));
  if (!decoded)
    for (const Chunk& chunk : seed.carried_ring)
      if (chunk) link->feed(chunk);
  // The replayed chunks were queued quietly, so a single wake after the whole ring is enough.
  link->wake_fed();
  return StartedModel{std::move(link)};
}

boost::asio::awaitable<void> join_model(std::shared_ptr<ModelLink> link) {
  if (!link) co_return;
  link->stop();  // first: a join cut short by a shortage leaves the thread ending
  // Moves the handle out of the link, so a second join finds nothing to join and the destructor
  // has nothing to detach.
  model::ModelThreadHandle thread = link->take_thread();
  if (!thread.joinable()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [done_tx, done_rx] = async::OneShot<bool>::make(executor);
  // The lambda's call operator is const, and the shared_ptr still lets it join the handle it
  // holds.
  auto joiner = [thread = std::make_shared<model::ModelThreadHandle>(std::move(thread)), done = std::move(done_tx)] {
    thread->join();
    done.send(true);
  };
  if (!start_detached(joiner)) joiner();  // no thread to spare: join here
  // If the joiner ran in place, the value was sent before this receive begins.
  auto joined = done_rx.receive();
  co_await std::move(joined);
}

}  // namespace plaxon::session

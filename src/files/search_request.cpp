/*
 * Takes one search request from the root check to its final reply, with a first-come queue
 * limiting how many searches run at once. run_search validates the root, queues a ticket and loops
 * until it gets a permit, the semaphore closes, the search is canceled or the connection ends. The
 * search then runs on a blocking pool thread, which sends batches as events and its summary
 * through a channel. One doorbell serves the semaphore, the cancel token and the channel, so after
 * a wake the coroutine checks its conditions again. The permit goes back when the coroutine ends.
 */
#include "files/search_request.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "base/processors.hpp"
#include "base/shortage.hpp"
#include "files/blocking.hpp"
#include "files/search.hpp"
#include "files/workspace.hpp"

namespace plaxon::files {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using namespace std::chrono_literals;

namespace {

// The connection's end is not signalled: a search that waits for a slot or
// for its worker also looks at it this often.
constexpr auto kConnectionCheck = 1000ms;

// Waits for a ring of `wake`, at most kConnectionCheck.
asio::awaitable<void> wait_rung(async::Doorbell& wake) { co_await async::race(kConnectionCheck, wake.wait()); }

void unregister(const std::optional<std::uint64_t>& seq, subscriptions::CancelRegistry& registry) {
  if (seq) registry.remove(*seq);
}

// A place in the semaphore's queue, left when dropped unless taken (reset).
struct Queued {
  std::shared_ptr<SearchSemaphore> semaphore;
  std::uint64_t ticket;
  ~Queued() {
    if (semaphore) semaphore->leave(ticket);
  }
};

// Gives back a permit that try_acquire has already granted, so it may be created only after that
// succeeded; otherwise the count would rise above its limit.
struct Permit {
  std::shared_ptr<SearchSemaphore> semaphore;
  ~Permit() { semaphore->release(); }
};

// Fires its token when destroyed: the registry drops the signal.
struct SignalHolder {
  std::shared_ptr<CancelToken> token;
  ~SignalHolder() { token->fire(); }
};

}  // namespace

// One processor gives 2 permits, 6 give 6 and 32 give 8.
std::size_t SearchSemaphore::default_permits() { return std::clamp<std::size_t>(processors(), 2, 8); }

void CancelToken::fire() {
  // Stored before the waiter is looked up: a doorbell set too late for this ring belongs to a
  // coroutine that must read fired after set_waiter, as run_search does.
  fired.store(true);
  std::lock_guard lock(mutex_);
  if (waiter_) waiter_->ring();
}

void CancelToken::set_waiter(std::shared_ptr<async::Doorbell> wake) {
  std::lock_guard lock(mutex_);
  waiter_ = std::move(wake);
}

void SearchSemaphore::wake_head_locked() const {
  // Only the front is rung, since try_acquire refuses the others. Without this call after a permit
  // is freed or a ticket goes, the next waiter would sleep until its timed check.
  if (!waiting_.empty() && (permits_ > 0 || closed_) && waiting_.front().wake) waiting_.front().wake->ring();
}

// Does not ring, so the caller has to try for a permit itself after queueing. Tickets count up
// from 0, which keeps the queue in ticket order.
std::uint64_t SearchSemaphore::enqueue(std::shared_ptr<async::Doorbell> wake) {
  std::lock_guard lock(mutex_);
  waiting_.push_back({next_ticket_, std::move(wake)});
  return next_ticket_++;
}

bool SearchSemaphore::try_acquire(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (closed_ || permits_ == 0 || waiting_.empty() || waiting_.front().ticket != ticket) return false;
  waiting_.pop_front();
  --permits_;
  // Two releases in a row may both have rung the same front ticket. Having taken one permit, it
  // passes the ring on while permits are left.
  wake_head_locked();
  return true;
}

void SearchSemaphore::leave(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // Finds nothing when the ticket was already granted or removed, so leaving twice does no harm.
  std::erase_if(waiting_, [&](const Waiter& w) { return w.ticket == ticket; });
  wake_head_locked();
}

void SearchSemaphore::release() {
  std::lock_guard lock(mutex_);
  ++permits_;
  wake_head_locked();
}

void SearchSemaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Each waiter is rung, not just the front, because each must see closed_ and give up. Permits
  // already granted are not taken back.
  for (const auto& w : waiting_)
    if (w.wake) w.wake->ring();
}

bool SearchSemaphore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SearchSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

// Copies of the returned signal share one holder, so dropping a copy fires the token only if it
// was the last.
subscriptions::CancelRegistry::Signal make_cancel_signal(std::shared_ptr<CancelToken> token) {
  auto holder = std::make_shared<SignalHolder>();
  holder->token = std::move(token);
  return [holder] { holder->token->fire(); };
}

SearchSummary search_workspace_run(const fs::path& root, const std::string& query, std::uint64_t limit,
                                   const std::atomic<bool>& cancel, const OnBatch& on_batch) {
  return search_workspace(root, query, limit, cancel, on_batch);
}

asio::awaitable<void> run_search(ctl::FsSearch request, std::shared_ptr<CancelToken> cancel,
                                 subscriptions::CancelRegistry::Signal held_signal, Replies replies,
                                 std::shared_ptr<subscriptions::CancelRegistry> registry,
                                 std::shared_ptr<SearchSemaphore> semaphore, std::shared_ptr<OpenRoots> roots,
                                 SearchRun search) {
  const auto seq = request.seq;
  auto work = run_blocking<Result<fs::path>>([text = request.root] { return validate_workspace_root(text); });
  auto root = co_await std::move(work);
  if (!root || !*root) {
    unregister(seq, *registry);
    // A root refused, or work that could not run.
    if (!root)
      replies.control(protocol::make_error_reply(seq, protocol::ErrorCode::internal, root.error(), true));
    else
      replies.control(protocol::make_error_reply(seq, protocol::ErrorCode::denied, (*root).error().to_string(), false));
    co_return;
  }
  roots->add(**root);
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<async::Doorbell>(executor);
  cancel->set_waiter(wake);
  const std::uint64_t ticket = semaphore->enqueue(wake);
  // Left on every way out, a fault's (no memory for a timer) too: a ticket
  // left at the head would hold back every later search.
  Queued queued{semaphore, ticket};
  for (;;) {
    // Looked at before try_acquire, which returns false both when closed and when no permit is
    // free.
    if (semaphore->closed()) {
      unregister(seq, *registry);
      replies.control(protocol::make_error_reply(seq, protocol::ErrorCode::internal,
                                                 "the host is no longer accepting searches", true));
      co_return;
    }
    if (semaphore->try_acquire(ticket)) {
      queued.semaphore.reset();
      break;
    }
    // Comes after try_acquire: a canceled search that gets a permit still starts, and the loop
    // further down then sets its flag. One canceled in the queue reports 0 matches.
    if (cancel->fired.load()) {
      unregister(seq, *registry);
      replies.control(protocol::Control(ctl::FsSearched{0, false, true, seq}));
      co_return;
    }
    if (!replies.open()) {
      unregister(seq, *registry);
      co_return;
    }
    co_await wait_rung(*wake);
  }
  Permit permit{semaphore};

  // The worker watches this flag instead of the token because a closed connection has to stop the
  // search too. Shared ownership keeps it valid for as long as the worker needs it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = async::make_channel<Blocking<SearchSummary>>(executor, wake);
  const std::uint64_t number = seq.value_or(0);
  asio::post(blocking_pool(), [tx = std::move(tx), flag, root = **root, query = request.query, limit = request.limit,
                               event = replies.event, number, search = std::move(search)]() mutable {
    try {
      auto summary = search(root, query, limit, *flag, [&](std::vector<protocol::SearchMatch> batch) {
        event(protocol::Event(protocol::event::SearchResults{number, std::move(batch)}));
      });
      tx.send(Blocking<SearchSummary>(summary));
    } catch (const std::exception& e) {
      auto shortage = shortage_text(std::current_exception());
      tx.send(Blocking<SearchSummary>(std::unexpected(shortage ? *shortage : std::string(e.what()))));
    }
  });
  std::optional<Blocking<SearchSummary>> result;
  for (;;) {
    if ((result = rx.try_receive())) break;
    if (rx.finished()) break;
    // This only asks the worker to stop. The loop goes on until the result arrives, so the permit
    // stays taken while files may still be read.
    if (cancel->fired.load() || !replies.open()) flag->store(true);
    co_await wait_rung(*wake);
  }
  unregister(seq, *registry);
  if (result && *result) {
    const SearchSummary& s = **result;
    replies.control(protocol::Control(ctl::FsSearched{s.total, s.limit_hit, s.canceled, seq}));
  } else {
    const std::string why = result ? result->error() : "the search worker was cancelled";
    replies.control(protocol::make_error_reply(seq, protocol::ErrorCode::internal, "search failed: " + why, true));
  }
  (void)held_signal;
}

}  // namespace plaxon::files

/*
 * Keeps the one view behind a mutex and changes it through transactions, which hold that mutex
 * from begin() until they are destroyed. With a save path, a commit queues its view and wakes a
 * writer, whose rounds write the newest view and then publish the queued ones; a burst of commits
 * can thus share one write. Without a save path, the commit publishes directly. A commit returns
 * before its view is on disk, so code that needs it written awaits saved() or calls
 * flush_writes().
 */
#include "arrangement/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "arrangement/ids.hpp"
#include "paths/fsutil.hpp"

namespace plaxon::arrangement {

namespace fs = std::filesystem;

Failure busy_view() {
  return Failure{protocol::ErrorCode::busy, "the view is being handed to a new daemon; reconnect and ask again", true};
}

Failure failure(protocol::ErrorCode code, const Error& error) { return Failure{code, error.to_string(), false}; }

Status write_view(const fs::path& path, const protocol::View& view) {
  return paths::write_file_atomic(path, protocol::view_file_text(view));
}

ViewStore::ViewStore(protocol::View view, std::optional<fs::path> save_path,
                     std::shared_ptr<subscriptions::ResourceRegistry> resources, LogSink log)
    : view_(std::move(view)), save_path_(std::move(save_path)), resources_(std::move(resources)), log_(std::move(log)) {
  if (save_path_) writes_ = std::make_unique<async::GroupCommit>([this] { write_round(); }, [this] { settle_round(); });
}

protocol::View ViewStore::current() const {
  std::lock_guard lock(mutex_);
  return view_;
}

bool ViewStore::frozen() const {
  std::lock_guard lock(mutex_);
  return frozen_;
}

// begin() and commit() do not look at the flag; the request handlers have to test tx.frozen()
// themselves before they change anything.
void ViewStore::set_frozen(bool frozen) {
  std::lock_guard lock(mutex_);
  frozen_ = frozen;
}

// Setting the flag and copying the view under one lock leaves no gap in which a commit could be
// missing from the copy.
protocol::View ViewStore::freeze() {
  std::lock_guard lock(mutex_);
  frozen_ = true;
  return view_;
}

ViewStore::Transaction ViewStore::begin() { return Transaction(*this, false); }

ViewStore::Transaction ViewStore::begin_in_place() { return Transaction(*this, true); }

ViewStore::~ViewStore() { flush_writes(); }

// One round of the writer thread: writes the current view, then publishes
// every commit it includes, in order. Only this thread publishes while the
// store has a save path, so events keep revision order.
void ViewStore::write_round() {
  protocol::View view;
  std::vector<protocol::View> written;
  {
    std::lock_guard lock(mutex_);
    // The view and the queue are taken under the same lock, so the view includes every commit in
    // `written`. The file is written without the lock, and commits made meanwhile wait for another
    // round.
    view = view_;
    written = std::exchange(unpublished_, {});
  }
  std::optional<protocol::View> reseeded;
  // A daemon that dies keeps the replaced file; the disk is waited for once
  // the round's waiters are told.
  Status saved = paths::replace_file(*save_path_, protocol::view_file_text(view));
  unsynced_ = static_cast<bool>(saved);
  if (!saved) {
    log_(fmt::format("plaxond: the view was not saved to {}: {}", save_path_->string(), saved.error().to_string()));
    // The seed on disk is not the one in memory any more.
    std::lock_guard lock(mutex_);
    // A seed that changed during the write is left alone. Otherwise the commits still queued get
    // the new seed as well, and only when there are none must the reseeded view be published
    // separately, after this round's commits.
    if (view_.seeded && view_.seed == view.seed) {
      view_.seed = new_view_id(view_, "seed");
      for (auto& later : unpublished_) later.seed = view_.seed;
      if (unpublished_.empty()) reseeded = view_;
    }
  }
  if (!resources_) return;
  for (const auto& committed : written) resources_->publish_view(committed);
  if (reseeded) resources_->publish_view(*reseeded);
}

void ViewStore::settle_round() {
  // Nothing is synced after a failed replacement, and clearing the flag keeps one round's file
  // from being synced twice.
  if (!std::exchange(unsynced_, false)) return;
  if (Status synced = paths::sync_file(*save_path_); !synced)
    log_(fmt::format("plaxond: the view was not saved to {}: {}", save_path_->string(), synced.error().to_string()));
}

void ViewStore::flush_writes() {
  if (writes_) writes_->flush();
}

boost::asio::awaitable<void> ViewStore::saved() {
  if (!writes_) co_return;
  co_await writes_->done(writes_->last_ticket());
}

// By default the work is done on a copy, so a transaction dropped without a commit leaves the
// store as it was. In place, edits hit the stored view at once and cannot be dropped.
ViewStore::Transaction::Transaction(ViewStore& store, bool in_place) : lock_(store.mutex_), store_(&store) {
  if (!in_place) copy_ = store.view_;
  work_ = in_place ? &store.view_ : &copy_;
}

std::uint64_t ViewStore::Transaction::commit() {
  ViewStore& s = *store_;
  if (work_ == &s.view_) {
    ++s.view_.revision;
  } else {
    // The new revision counts on from the stored view, 7 to 8, whatever the copy holds. The copy
    // is then moved away, so the transaction's view must not be used after commit().
    copy_.revision = s.view_.revision + 1;
    s.view_ = std::move(copy_);
  }
  if (s.writes_) {
    if (s.resources_) s.unpublished_.push_back(s.view_);
    s.writes_->request();
  } else if (s.resources_) {
    s.resources_->publish_view(s.view_);
  }
  return s.view_.revision;
}

}  // namespace plaxon::arrangement
